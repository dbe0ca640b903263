// The codec registry, the codec choice from a peer's SDP, and the SDP offer built from it.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include "log_capture.h"
#include "velk_codec.h"
#include "velk_codec_amr.h"
#include "velk_codec_opus.h"

namespace {

// The registry is global state, so it is built anew for each test and removed afterwards. Numbers
// that one test registers therefore don't shift the dynamic numbers expected in the next, and
// plain TESTs find no registry left over from this fixture.
class CodecRegistry : public ::testing::Test {
protected:
    void SetUp() override { velk_codec_init(); }
    void TearDown() override { velk_codec_deinit(); }
};

/* An SDP of one audio media carrying the given payload numbers and attributes. */
sdp_message_t* parse_sdp(const std::string& numbers, const std::vector<std::string>& attributes)
{
    // The audio media comes first, so its index is 0. A second media follows it, so whatever is
    // added to the audio media has to go in by index and not simply at the end of the message.
    std::string text = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=audio 40000 RTP/AVP " + numbers + "\r\n";
    for (const std::string& attribute : attributes)
        text += "a=" + attribute + "\r\n";
    text += "m=application 40001 udp TBCP\r\n";
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    // A null return means the text did not parse, and the message has been freed already.
    // Otherwise the caller owns the message and must call sdp_message_free.
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

// Gives a payload record one comparable form, with "none" for null. The channel count is printed
// as stored, so an rtpmap without channels reads "AMR/8000/0", not "/1".
std::string payload_text(const PayloadType* payload)
{
    if (!payload)
        return "none";
    return std::string(payload->mime_type) + "/" + std::to_string(payload->clock_rate) + "/" +
           std::to_string(payload->channels);
}

std::vector<std::string> attributes_of(sdp_message_t* sdp, int media)
{
    std::vector<std::string> attributes;
    // osip returns null past the last attribute, which ends the loop. The value is appended as a C
    // string, so the media's attributes must all have the name:value form.
    for (int pos = 0; char* field = sdp_message_a_att_field_get(sdp, media, pos); ++pos)
        attributes.push_back(std::string(field) + ":" + sdp_message_a_att_value_get(sdp, media, pos));
    return attributes;
}

TEST_F(CodecRegistry, HoldsTheThreeCodecsAndOffersThemWithTheirFmtp)
{
    RtpProfile* profile = velk_codec_get_profile();
    ASSERT_NE(profile, nullptr);
    std::vector<std::string> held;
    // Walks the whole table instead of looking up three numbers, so an unexpected fourth entry
    // would fail the comparison too.
    for (int number = 0; number < RTP_PROFILE_MAX_PAYLOADS; ++number)
        if (PayloadType* payload = rtp_profile_get_payload(profile, number))
            held.push_back(std::to_string(number) + " " + payload_text(payload));
    EXPECT_EQ(held, (std::vector<std::string>{"96 AMR/8000/1", "97 opus/48000/2", "98 speex/8000/1"}));

    // Payload number 0 is in the SDP before the profile is added. It must stay first in the number
    // list, with 96, 97 and 98 appended after it, and it gains no rtpmap line.
    sdp_message_t* sdp = parse_sdp("0", {});
    ASSERT_NE(sdp, nullptr);
    int media = velk_sdp_find_media(sdp, "audio");
    ASSERT_EQ(media, 0);
    velk_sdp_message_add_rtp_profile(sdp, media, profile);
    EXPECT_EQ(attributes_of(sdp, media), (std::vector<std::string>{
                                             "rtpmap:96 AMR/8000/1",
                                             "fmtp:96 mode-set=0,1,2,3,4,5,6,7; octet-align=1",
                                             "rtpmap:97 opus/48000/2",
                                             "fmtp:97 maxplaybackrate=8000; sprop-maxcapturerate=8000; useinbandfec=1",
                                             "rtpmap:98 speex/8000/1",
                                             "fmtp:98 mode=\"4,any\";cng=on;vbr=vad",
                                         }));
    std::vector<std::string> numbers;
    for (int pos = 0; char* number = sdp_message_m_payload_get(sdp, media, pos); ++pos)
        numbers.push_back(number);
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "96", "97", "98"}));
    sdp_message_free(sdp);
}

// Separates two things that can differ: the payload record keeps the peer's spelling and channels,
// while the number is the one in our own registry. For "rtpmap:111 opus/48000/2" they are
// "opus/48000/2" and 97.
struct ChoiceCase {
    const char* name;
    std::string numbers;
    std::vector<std::string> attributes;
    std::string chosen;   // the codec's payload record, "none" without a codec
    int registry_number;  // velk_codec_get_payload_number of the codec
};

TEST_F(CodecRegistry, ChoosesOpusFirstThenTheLowestSupportedNumber)
{
    // The cases set order against preference. Opus at 101 wins over speex at 100 although its
    // number is higher, and "98 96" picks AMR at 96 although 98 is listed first. A codec with the
    // wrong rate or channel count counts as unsupported: AMR/16000 is passed over, and AMR/8000/2
    // gives way to speex at 98.
    const std::vector<ChoiceCase> cases = {
        {"standard opus", "96 111", {"rtpmap:96 AMR/8000/1", "rtpmap:111 opus/48000/2"}, "opus/48000/2", 97},
        {"opus with one channel", "97", {"rtpmap:97 opus/48000/1"}, "opus/48000/1", 97},
        {"opus without channels, upper case", "100 101", {"rtpmap:100 speex/8000", "rtpmap:101 OPUS/48000"},
         "OPUS/48000/0", 97},
        {"no opus: lowest number", "98 96", {"rtpmap:98 speex/8000", "rtpmap:96 AMR/8000"}, "AMR/8000/0", 96},
        {"amr under another number", "101", {"rtpmap:101 AMR/8000"}, "AMR/8000/0", 96},
        {"only unknown codecs", "0 9 120", {"rtpmap:0 PCMU/8000", "rtpmap:9 G722/8000", "rtpmap:120 AMR/16000"},
         "none", -1},
        {"amr with two channels", "96 98", {"rtpmap:96 AMR/8000/2", "rtpmap:98 speex/8000/1"}, "speex/8000/1", 98},
        {"no rtpmap at all", "96", {}, "none", -1},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        sdp_message_t* sdp = parse_sdp(c.numbers, c.attributes);
        ASSERT_NE(sdp, nullptr);
        velk_codec_t* codec = velk_codec_new_from_media(sdp, "audio", &velk_payload_type_opus);
        // Without a usable codec the function returns null, which the table writes as "none" and
        // -1. The getters are therefore called on a real codec only.
        EXPECT_EQ(payload_text(codec ? velk_codec_get_payload(codec) : nullptr), c.chosen);
        EXPECT_EQ(codec ? velk_codec_get_payload_number(codec) : -1, c.registry_number);
        if (codec)
            velk_codec_free(codec);
        sdp_message_free(sdp);
    }
}

TEST_F(CodecRegistry, CodecCarriesThePeersFmtpAsItsSendFmtp)
{
    // The fmtp line may come before its rtpmap line.
    sdp_message_t* sdp = parse_sdp("96", {"fmtp:96 mode-set=0,2,5; octet-align=1", "rtpmap:96 AMR/8000/1"});
    ASSERT_NE(sdp, nullptr);
    velk_codec_t* codec = velk_codec_new_from_media(sdp, "audio", &velk_payload_type_opus);
    ASSERT_NE(codec, nullptr);
    // The peer's fmtp states what it can receive, so it governs what we send. The highest mode in
    // its set 0,2,5 becomes the encoder's mode, hence 5 below.
    EXPECT_STREQ(velk_codec_get_payload(codec)->send_fmtp, "mode-set=0,2,5; octet-align=1");
    EXPECT_EQ(velk_amr_mode(codec), 5);
    velk_codec_free(codec);
    sdp_message_free(sdp);
}

// Runs without the registry fixture, as parsing an rtpmap needs no registered codec. Failing cases
// are malformed in one place: a MIME name too long, no clock rate, no number, or nothing at all.
TEST(CodecRtpmap, ParsesNumberMimeRateAndOptionalChannels)
{
    struct Case {
        const char* rtpmap;
        int number;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"96 AMR/8000/1", 96, "AMR/8000/1"},
        {"96 AMR/8000", 96, "AMR/8000/0"},
        {"111 opus/48000/2", 111, "opus/48000/2"},
        {"97 averyveryverylongname/8000", -1, "none"}, // a MIME of more than 15 characters
        {"96 AMR", -1, "none"},
        {"AMR/8000", -1, "none"},
        {"", -1, "none"},
    };
    // One capture spans the loop, because the message checked at the end is logged while the "96
    // AMR" case runs.
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtpmap);
        int number = -1;
        PayloadType* payload = velk_rtp_payload_type_from_rtpmap(c.rtpmap, &number);
        EXPECT_EQ(payload_text(payload), c.payload);
        // The number counts only when a payload was returned. On failure -1 is compared instead,
        // so the test does not pin down what the function leaves in its output argument.
        EXPECT_EQ(payload ? number : -1, c.number);
        if (payload)
            payload_type_destroy(payload);
    }
    EXPECT_TRUE(log.contains("[codec]: Failed to parse rtpmap: 96 AMR (error 2)"));
}

// The rtpmap for 200 stands before the one for 96, so refusing it must not stop the parsing: 96
// still has to arrive. The fmtp for 200 then refers to a payload that was never stored and must be
// ignored.
TEST(CodecRtpmap, ProfileFromSdpRefusesNumbersOutsideTheTable)
{
    sdp_message_t* sdp = parse_sdp("96 200", {"rtpmap:200 AMR/8000/1", "rtpmap:96 speex/8000/1", "fmtp:200 x=1"});
    ASSERT_NE(sdp, nullptr);
    RtpProfile* profile = velk_rtp_profile_new_from_sdp(sdp, 0);
    ASSERT_NE(profile, nullptr);
    int held = 0;
    for (int number = 0; number < RTP_PROFILE_MAX_PAYLOADS; ++number)
        held += rtp_profile_get_payload(profile, number) != nullptr;
    EXPECT_EQ(held, 1);
    EXPECT_EQ(payload_text(velk_rtp_profile_get_payload(profile, 96)), "speex/8000/1");
    // The lookup must also refuse a number past the end of the table instead of indexing with it.
    EXPECT_EQ(velk_rtp_profile_get_payload(profile, 200), nullptr);
    rtp_profile_destroy(profile);
    sdp_message_free(sdp);
}

// Number 5 fits the table and is kept. Number 200 does not, so that codec takes the next dynamic
// number, 99, after the 96 to 98 of the built-in codecs. Entry 100 stays empty, which shows that a
// single number was taken.
TEST_F(CodecRegistry, RegisteringKeepsStaticNumbersAndNumbersOthersDynamically)
{
    PayloadType* extra = payload_type_clone(&payload_type_amr);
    velk_codec_register_wrapper(extra, 5, &velk_amr_wrapper);
    velk_codec_register_wrapper(extra, 200, &velk_amr_wrapper);
    // The clone is destroyed before the profile is read, so the registry's entries must not depend
    // on the caller's record staying alive.
    payload_type_destroy(extra);
    RtpProfile* profile = velk_codec_get_profile();
    EXPECT_EQ(payload_text(rtp_profile_get_payload(profile, 5)), "AMR/8000/1");
    EXPECT_EQ(payload_text(rtp_profile_get_payload(profile, 99)), "AMR/8000/1");
    EXPECT_EQ(rtp_profile_get_payload(profile, 100), nullptr);
}

// Null arguments must give an error value and a log line, not a crash. Reset and free return
// nothing, so for them reaching the next line is the check.
TEST(CodecDispatch, RefusesMissingArgumentsWithTheAssumption)
{
    LogCapture log;
    int16_t samples[800] = {0};
    uint8_t* payload = nullptr;
    EXPECT_EQ(velk_codec_decode(nullptr, nullptr, 0, nullptr), -1);
    EXPECT_EQ(velk_codec_encode(nullptr, samples, 800, &payload), -1);
    EXPECT_EQ(velk_codec_new(nullptr), nullptr);
    EXPECT_EQ(velk_codec_get_payload_number(nullptr), -1);
    velk_codec_reset(nullptr);
    velk_codec_free(nullptr);
    EXPECT_TRUE(log.contains("Assumption 'codec != NULL' failed"));
    EXPECT_TRUE(log.contains("Assumption 'payload != NULL' failed"));
}

// Depends on running with no registry, hence TEST and not TEST_F: with the fixture, opus would be
// supported and both checks would fail.
TEST(CodecDispatch, NoCodecBeforeTheRegistryExists)
{
    EXPECT_EQ(velk_codec_new(&velk_payload_type_opus), nullptr);
    EXPECT_FALSE(velk_codec_is_supported(&velk_payload_type_opus));
}

} // namespace
