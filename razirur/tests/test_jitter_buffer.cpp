// The jitter buffer replayed with tables of arrivals and pulls: times are RTP units (8 kHz),
// so 800 units are 100 ms and a start delay of 4,000 is 500 ms.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "velk_jitter_buffer.h"

namespace {

const uint64_t T0 = 1000000; // an arbitrary "now" of the first arrival
// Two distinct packet sources. get() expects A unless told otherwise, so the tables name a source
// there only when it is B or 0.
const uint32_t A = 0xA0A0A0A0;
const uint32_t B = 0x0B0B0B0B;

// One line of a scenario table. replay() reads the fields according to op: a put uses them as its
// arguments, a get uses now as its argument and the rest as expected results, and a reset reads
// none of them.
struct Step {
    char op;        // 'P' put, 'G' get, 'R' reset
    uint64_t now;
    uint32_t ssrc;  // put: the packet's; get: the one expected with a packet
    uint32_t timestamp;
    uint16_t sequence;
    int expected;   // put: 1 accepted, 0 refused; get: the result
};

Step put(uint64_t now, uint32_t ssrc, uint32_t timestamp, uint16_t sequence, bool accepted = true)
{
    return {'P', now, ssrc, timestamp, sequence, accepted ? 1 : 0};
}

// The timestamp and ssrc count only when the result delivers a packet. For an empty, waiting or
// lost result replay() expects zeros from the buffer, whatever this step holds, so the defaults
// can stay.
Step get(uint64_t now, int result, uint32_t timestamp = 0, uint32_t ssrc = A)
{
    return {'G', now, ssrc, timestamp, 0, result};
}

Step reset()
{
    return {'R', 0, 0, 0, 0, 0};
}

// delay is the start delay in RTP units. The packet duration is not part of the table: replay()
// fixes it at 800, so timestamps 800 apart are consecutive packets.
struct Scenario {
    const char* name;
    uint32_t delay;
    std::vector<Step> steps;
};

// Runs the steps in order against one new buffer, so each step depends on the state the earlier
// ones left. A mismatch does not stop the replay, and one wrong step can make later ones fail too:
// read the first failure first.
void replay(const Scenario& scenario)
{
    velk_jitter_buffer_t* jb = velk_jitter_buffer_new(scenario.delay, 800);
    ASSERT_NE(jb, nullptr);
    int index = 0;
    for (const Step& step : scenario.steps) {
        // Adds the scenario name and the step's index, counted from 0, to any failure message
        // below, since all steps share the same source lines.
        SCOPED_TRACE(std::string(scenario.name) + ", step " + std::to_string(index++));
        if (step.op == 'P') {
            // On the heap because the buffer keeps the pointer and a later get hands it back to be
            // released with free().
            uint8_t* payload = static_cast<uint8_t*>(malloc(4));
            // Marks the payload with bits 8 to 15 of its timestamp, so that a get can tell whether
            // data and timestamp still belong together: 800 is 0x0320 and gives 3, 1600 is 0x0640
            // and gives 6.
            payload[0] = static_cast<uint8_t>(step.timestamp >> 8);
            EXPECT_EQ(velk_jitter_buffer_put(jb, step.now, step.ssrc, step.timestamp, step.sequence, payload, 4),
                      step.expected == 1);
        } else if (step.op == 'G') {
            // The outputs start as non-zero junk, so the zeros expected without a packet show that
            // the buffer really cleared them and did not just leave them alone.
            uint32_t timestamp = 1, ssrc = 1;
            uint8_t* payload = reinterpret_cast<uint8_t*>(1);
            size_t size = 1;
            int result = velk_jitter_buffer_get(jb, step.now, &timestamp, &ssrc, &payload, &size);
            EXPECT_EQ(result, step.expected);
            // A change of source is reported along with a packet, not instead of one, so both
            // results must fill in all outputs.
            bool packet = result == VELK_JITTER_PACKET || result == VELK_JITTER_SSRC_CHANGED;
            EXPECT_EQ(timestamp, packet ? step.timestamp : 0u);
            EXPECT_EQ(ssrc, packet ? step.ssrc : 0u);
            EXPECT_EQ(size, packet ? 4u : 0u);
            if (packet && payload)
                EXPECT_EQ(payload[0], static_cast<uint8_t>(step.timestamp >> 8));
            else
                EXPECT_EQ(payload, nullptr);
            // A delivered payload belongs to the caller. In the other cases this frees a null
            // pointer, which does nothing.
            free(packet ? payload : nullptr);
        } else {
            velk_jitter_buffer_reset(jb);
        }
    }
    // Scenarios may end with packets still queued, as the first one below does with three of its
    // five; freeing the buffer releases those too.
    velk_jitter_buffer_free(jb);
}

// Either condition ends the wait. At T0 + 2500 four packets make 3200 units, short of 4000, and
// too little time has passed; the fifth packet completes 4000 units, so playback starts at T0 +
// 3300, before the delay is over. With a single packet the clock decides, counted from its
// arrival: 3999 units still wait, 4000 play. Before any packet came the result is empty, not
// waiting.
TEST(JitterBuffer, HoldsPlaybackBackUntilEnoughAudioOrTheDelayPassed)
{
    const std::vector<Scenario> scenarios = {
        {"five packets fill a 500 ms delay", 4000,
         {
             get(T0, VELK_JITTER_EMPTY),
             put(T0, A, 800, 1), get(T0 + 100, VELK_JITTER_INITIAL_WAIT),
             put(T0 + 800, A, 1600, 2), put(T0 + 1600, A, 2400, 3), put(T0 + 2400, A, 3200, 4),
             get(T0 + 2500, VELK_JITTER_INITIAL_WAIT),
             put(T0 + 3200, A, 4000, 5),
             get(T0 + 3300, VELK_JITTER_PACKET, 800), get(T0 + 3300, VELK_JITTER_PACKET, 1600),
         }},
        {"500 ms pass with one packet", 4000,
         {
             put(T0, A, 800, 1),
             get(T0 + 3999, VELK_JITTER_INITIAL_WAIT),
             get(T0 + 4000, VELK_JITTER_PACKET, 800),
             get(T0 + 4000, VELK_JITTER_EMPTY), // PLAY does not go back to WAIT when empty
             put(T0 + 4100, A, 1600, 2), get(T0 + 4100, VELK_JITTER_PACKET, 1600),
         }},
        {"no delay plays at once", 0, {put(T0, A, 800, 1), get(T0, VELK_JITTER_PACKET, 800)}},
    };
    for (const Scenario& s : scenarios)
        replay(s);
}

// The timestamp decides the order and the sequence number only breaks ties. Lateness goes by
// timestamp alone: after 800 was played, another packet at 800 is refused even with the higher
// sequence number 9.
TEST(JitterBuffer, OrdersByTimestampAndRefusesDuplicatesAndLatePackets)
{
    const std::vector<Scenario> scenarios = {
        {"reordered arrivals", 2400,
         {
             put(T0, A, 1600, 2), put(T0 + 10, A, 800, 1), put(T0 + 20, A, 2400, 3),
             get(T0 + 30, VELK_JITTER_PACKET, 800), get(T0 + 30, VELK_JITTER_PACKET, 1600),
             get(T0 + 30, VELK_JITTER_PACKET, 2400), get(T0 + 30, VELK_JITTER_EMPTY),
         }},
        {"duplicates and late packets", 0,
         {
             put(T0, A, 800, 1), put(T0, A, 1600, 2),
             put(T0 + 1, A, 1600, 2, false),              // a second copy
             put(T0 + 1, A, 1600, 3),                      // same time, higher sequence: kept after it
             get(T0 + 2, VELK_JITTER_PACKET, 800),
             put(T0 + 3, A, 800, 9, false),                // at the last one played
             put(T0 + 3, A, 400, 0, false),                // below it
             get(T0 + 4, VELK_JITTER_PACKET, 1600), get(T0 + 4, VELK_JITTER_PACKET, 1600),
         }},
    };
    for (const Scenario& s : scenarios)
        replay(s);
}

TEST(JitterBuffer, TimestampsCrossTwoToTheThirtyTwo)
{
    // Unsigned arithmetic makes this 4294964096, which is 3200 below two to the thirty-two; W +
    // 3200 is therefore 0 and W + 4000 is 800.
    const uint32_t W = 0u - 4 * 800; // the fifth packet's timestamp wraps to 0
    // A plain comparison would sort 0 before W and take it for late. In the second scenario ten
    // packets of 800 fill the delay of 8000 exactly, so all gets can happen at T0. In the third, W
    // + 2400 is followed by 800, so the packet at 0 is the one missing.
    const std::vector<Scenario> scenarios = {
        {"each packet played as it comes", 0,
         {
             put(T0, A, W, 1), get(T0, VELK_JITTER_PACKET, W),
             put(T0, A, W + 800, 2), get(T0, VELK_JITTER_PACKET, W + 800),
             put(T0, A, W + 1600, 3), get(T0, VELK_JITTER_PACKET, W + 1600),
             put(T0, A, W + 2400, 4), get(T0, VELK_JITTER_PACKET, W + 2400),
             put(T0, A, W + 3200, 5), get(T0, VELK_JITTER_PACKET, 0),
             put(T0, A, W + 4000, 6), get(T0, VELK_JITTER_PACKET, 800),
             put(T0, A, W + 2400, 4, false), // late, from before the wrap
         }},
        {"all buffered, then played in order", 8000,
         {
             put(T0, A, W + 800, 2), put(T0, A, W + 4000, 6), put(T0, A, W, 1), put(T0, A, W + 3200, 5),
             put(T0, A, W + 1600, 3), put(T0, A, W + 2400, 4), put(T0, A, W + 4800, 7), put(T0, A, W + 5600, 8),
             put(T0, A, W + 6400, 9), put(T0, A, W + 7200, 10),
             get(T0, VELK_JITTER_PACKET, W), get(T0, VELK_JITTER_PACKET, W + 800),
             get(T0, VELK_JITTER_PACKET, W + 1600), get(T0, VELK_JITTER_PACKET, W + 2400),
             get(T0, VELK_JITTER_PACKET, 0), get(T0, VELK_JITTER_PACKET, 800), get(T0, VELK_JITTER_PACKET, 1600),
             get(T0, VELK_JITTER_PACKET, 2400), get(T0, VELK_JITTER_PACKET, 3200), get(T0, VELK_JITTER_PACKET, 4000),
             get(T0, VELK_JITTER_EMPTY),
         }},
        {"a loss across the wrap", 0,
         {
             put(T0, A, W + 2400, 4), get(T0, VELK_JITTER_PACKET, W + 2400),
             put(T0, A, 800, 6), get(T0, VELK_JITTER_LOST), get(T0, VELK_JITTER_PACKET, 800),
         }},
    };
    for (const Scenario& s : scenarios)
        replay(s);
}

TEST(JitterBuffer, HoldsTenSecondsBeyondTheDelayAndDropsTheRest)
{
    LogCapture log;
    velk_jitter_buffer_t* jb = velk_jitter_buffer_new(4000, 800);
    // 84000 / 800 = 105 packets; the 80000 units are the ten seconds, on top of the delay of 4000.
    const size_t capacity = (4000 + 80000) / 800;
    EXPECT_EQ(velk_jitter_buffer_capacity(jb), capacity);
    uint16_t seq = 1;
    // The sequence number advances even after a refusal, so every try is a new, later packet. A
    // refusal here thus means a full buffer, not a duplicate or a late arrival.
    auto putNext = [&] {
        bool ok = velk_jitter_buffer_put(jb, T0, A, seq * 800u, seq, static_cast<uint8_t*>(malloc(1)), 1);
        ++seq;
        return ok;
    };
    for (size_t i = 0; i < capacity; ++i)
        ASSERT_TRUE(putNext()) << i;
    EXPECT_FALSE(log.contains("Buffer full"));
    EXPECT_FALSE(putNext());
    EXPECT_FALSE(putNext());
    EXPECT_TRUE(log.contains("Buffer full (105 packets)"));
    EXPECT_EQ(velk_jitter_buffer_count(jb), capacity);
    // Playing one makes room for one.
    uint32_t timestamp, ssrc;
    uint8_t* payload;
    size_t size;
    // No time has passed since the first put; playback may start because far more than the delay
    // of 4000 units is buffered.
    ASSERT_EQ(velk_jitter_buffer_get(jb, T0, &timestamp, &ssrc, &payload, &size), VELK_JITTER_PACKET);
    free(payload);
    EXPECT_TRUE(putNext());
    EXPECT_FALSE(putNext());
    velk_jitter_buffer_free(jb);
}

// A gap gives one lost result however wide it is: from 800 to 2400 one packet is missing, from 800
// to 4000 three. The lost result consumes nothing, and the next get delivers the packet after the
// gap.
TEST(JitterBuffer, ReportsOneLossPerGapThenPlaysOn)
{
    const std::vector<Scenario> scenarios = {
        {"one packet missing", 0,
         {
             put(T0, A, 800, 1), put(T0 + 1600, A, 2400, 3),
             get(T0 + 1600, VELK_JITTER_PACKET, 800), get(T0 + 1600, VELK_JITTER_LOST),
             get(T0 + 1600, VELK_JITTER_PACKET, 2400),
         }},
        {"three packets missing", 0,
         {
             put(T0, A, 800, 1), put(T0 + 3200, A, 4000, 5),
             get(T0 + 3200, VELK_JITTER_PACKET, 800), get(T0 + 3200, VELK_JITTER_LOST),
             get(T0 + 3200, VELK_JITTER_PACKET, 4000),
         }},
        {"no loss reported while still waiting", 0,
         {
             // A source 0 looks like the zeroed history of a new buffer.
             put(T0, 0, 4000, 5), get(T0, VELK_JITTER_PACKET, 4000, 0),
             put(T0, 0, 5600, 7), get(T0, VELK_JITTER_LOST), get(T0, VELK_JITTER_PACKET, 5600, 0),
         }},
    };
    for (const Scenario& s : scenarios)
        replay(s);
}

// The change is announced with the last packet of the old source, while the new source's packet is
// next in the queue. Timestamps of different sources are not compared: the step from 1600 to 96000
// is no loss, and A's 2400 is accepted after B's 96000, whereas B's own 95200 is late.
TEST(JitterBuffer, TellsWhenTheSourceChanges)
{
    const std::vector<Scenario> scenarios = {
        {"a second talker after the first", 0,
         {
             put(T0, A, 800, 1), put(T0 + 10, A, 1600, 2), put(T0 + 20, B, 96000, 700),
             get(T0 + 30, VELK_JITTER_PACKET, 800),
             get(T0 + 30, VELK_JITTER_SSRC_CHANGED, 1600),
             get(T0 + 30, VELK_JITTER_PACKET, 96000, B),
             put(T0 + 40, B, 95200, 699, false), // late for the new source
             put(T0 + 40, A, 2400, 3),           // the old source again is a change of source
             get(T0 + 50, VELK_JITTER_PACKET, 2400),
         }},
    };
    for (const Scenario& s : scenarios)
        replay(s);
}

// A reset keeps the queued packets but forgets what was played. In the first scenario four packets
// remain, and the one put again at 800 brings them to 4000 units, a full delay. In the second
// nothing remains, so the wait starts over from the arrival at T0 + 10000 and ends at T0 + 14000;
// the step from 800 to 8000 is not reported as a loss.
TEST(JitterBuffer, ResetWaitsAgainButPlaysWhatIsLeftAtOnce)
{
    const std::vector<Scenario> scenarios = {
        {"packets left from before the reset", 4000,
         {
             put(T0, A, 800, 1), put(T0, A, 1600, 2), put(T0, A, 2400, 3), put(T0, A, 3200, 4), put(T0, A, 4000, 5),
             get(T0, VELK_JITTER_PACKET, 800),
             reset(),
             put(T0, A, 800, 1), // the played history is forgotten: no longer late
             get(T0, VELK_JITTER_PACKET, 800), get(T0, VELK_JITTER_PACKET, 1600),
         }},
        {"an empty buffer at the reset waits for its next first packet", 4000,
         {
             put(T0, A, 800, 1), get(T0 + 4000, VELK_JITTER_PACKET, 800),
             reset(),
             put(T0 + 10000, A, 8000, 10),
             get(T0 + 10001, VELK_JITTER_INITIAL_WAIT),
             get(T0 + 14000, VELK_JITTER_PACKET, 8000),
         }},
    };
    for (const Scenario& s : scenarios)
        replay(s);
}

TEST(JitterBuffer, APacketAfterATimestampJumpStillPlays)
{
    // Sequence 10 at 8000, then 11 at 12000: the receive path takes the jump out of the
    // timestamps it hands on, less one packet.
    const uint32_t offset = velk_jitter_buffer_jump_offset(12000 - 8000, 800);
    // The jump of 4000 less one packet of 800. Taking 3200 off 12000 gives 8800, exactly one
    // packet after 8000, so the replay below sees neither a loss nor a late packet.
    EXPECT_EQ(offset, 3200u);
    replay({"jump after the first packet was played", 0,
            {
                put(T0, A, 8000, 10), get(T0, VELK_JITTER_PACKET, 8000),
                put(T0 + 800, A, 12000 - offset, 11), get(T0 + 800, VELK_JITTER_PACKET, 8800),
                put(T0 + 1600, A, 12800 - offset, 12), get(T0 + 1600, VELK_JITTER_PACKET, 9600),
            }});
    // A step shorter than one packet gives no offset, instead of wrapping below zero.
    EXPECT_EQ(velk_jitter_buffer_jump_offset(500, 800), 0u);
}

TEST(JitterBuffer, ResetCountsThePacketsStillBuffered)
{
    velk_jitter_buffer_t* jb = velk_jitter_buffer_new(4000, 800);
    for (uint16_t i = 1; i <= 4; ++i)
        velk_jitter_buffer_put(jb, T0, A, i * 800, i, static_cast<uint8_t*>(malloc(1)), 1);
    uint32_t timestamp, ssrc;
    uint8_t* payload;
    size_t size;
    // Four packets are only 3200 units, so the get has to come a full delay after the first put to
    // be given one.
    ASSERT_EQ(velk_jitter_buffer_get(jb, T0 + 4000, &timestamp, &ssrc, &payload, &size), VELK_JITTER_PACKET);
    free(payload);
    velk_jitter_buffer_reset(jb);
    // Three packets of 800 are left. The reset must count them again rather than clear the total,
    // because the buffered amount helps decide when the wait ends.
    EXPECT_EQ(jb->buffered, 2400u);
    EXPECT_EQ(jb->first_time, 0u);
    EXPECT_EQ(jb->state, VELK_JITTER_WAIT);
    EXPECT_EQ(velk_jitter_buffer_last_ssrc(jb), 0u);
    EXPECT_EQ(velk_jitter_buffer_count(jb), 3u);
    velk_jitter_buffer_free(jb);
}

TEST(JitterBuffer, NoPlaceForTheResultIsAnError)
{
    LogCapture log;
    velk_jitter_buffer_t* jb = velk_jitter_buffer_new(0, 800);
    velk_jitter_buffer_put(jb, T0, A, 800, 1, static_cast<uint8_t*>(malloc(1)), 1);
    uint32_t timestamp, ssrc;
    size_t size;
    EXPECT_EQ(velk_jitter_buffer_get(jb, T0, &timestamp, &ssrc, nullptr, &size), VELK_JITTER_ERROR);
    // The failed get must leave the packet in the queue, as the caller never received it.
    EXPECT_EQ(velk_jitter_buffer_count(jb), 1u);
    EXPECT_FALSE(velk_jitter_buffer_put(nullptr, T0, A, 800, 1, static_cast<uint8_t*>(malloc(1)), 1));
    velk_jitter_buffer_free(jb); // frees the packet still held
    EXPECT_TRUE(log.contains("Assumption"));
}

} // namespace
