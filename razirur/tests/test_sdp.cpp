/*
 * Checks the text that the SDP builder writes and what the SDP parser reads back from it or from
 * hand-written bodies. Offers go through parsing, the choice of a codec and the building of an
 * answer; the results are compared line by line or searched for fragments. Tests that build text
 * or choose codecs run between codec init and deinit in the fixture, while the parse tests at the
 * end do without it. Parsed messages and codecs sit in owning pointers, so a failed ASSERT that
 * leaves a test early still frees them.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <osipparser2/osip_port.h>

#include "log_capture.h"
#include "velk_codec.h"
#include "velk_codec_opus.h"
#include "velk_sdp.h"

namespace {

// A message from osip has its own free function, so plain delete will not do. unique_ptr skips the
// deleter for null, so a failed parse can be held and tested like any other result.
struct SdpFree {
    void operator()(sdp_message_t* sdp) const { sdp_message_free(sdp); }
};
using SdpPtr = std::unique_ptr<sdp_message_t, SdpFree>;

struct CodecFree {
    void operator()(velk_codec_t* codec) const { velk_codec_free(codec); }
};
using CodecPtr = std::unique_ptr<velk_codec_t, CodecFree>;

// Takes over a string allocated by osip: the copy is made first, then the original is freed, so
// the caller must not use the pointer again. Null becomes an empty string, which turns a failed
// build into a failed comparison.
std::string take(char* text)
{
    std::string copy = text ? text : "";
    osip_free(text);
    return copy;
}

// Cuts at CRLF and drops the terminator. Text that ends in CRLF gives no empty last element, while
// an empty line in the middle is kept: "a\r\n\r\nb" gives "a", "" and "b". A lone CR or LF stays
// inside its line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            result.push_back(text.substr(start));
            break;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return result;
}

// Sets what an offer needs and leaves the other fields at their defaults. The first test depends
// on those defaults: ptime 100, maxptime 400, sendrecv, no chosen codec and no media lines from a
// peer.
VelkSdpLocal localSide(const char* ip = "192.0.2.10")
{
    VelkSdpLocal local;
    local.own_address = "sip:alice@poc.example";
    local.local_ip = ip;
    local.rtp_port = 40000;
    return local;
}

class Sdp : public ::testing::Test {
protected:
    void SetUp() override { velk_codec_init(); }
    void TearDown() override { velk_codec_deinit(); }
};

TEST_F(Sdp, FirstOfferListsTheCodecTableAndTheTbcpLineInOrder)
{
    // With no codec set, the builder offers the whole table under its own numbers, here 96, 97 and
    // 98.
    const std::string text = take(velk_sdp_build(localSide()));
    const std::vector<std::string> expected = {
        "v=0",
        "o=sip:alice@poc.example 63405481606399625 63405481606399625 IN IP4 192.0.2.10",
        "s=-",
        "c=IN IP4 192.0.2.10",
        "t=0 0",
        "m=audio 40000 RTP/AVP 96 97 98",
        "a=ptime:100",
        "a=maxptime:400",
        "a=sendrecv",
        "a=curr:qos local sendrecv",
        "a=curr:qos remote none",
        "a=des:qos mandatory local sendrecv",
        "a=des:qos none remote sendrecv",
    };
    const std::vector<std::string> got = lines(text);
    // Stops the test before the loop could index past the end of got. Only this opening part is
    // compared exactly and in order; the lines after it are searched for, so their order is left
    // open.
    ASSERT_GE(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << "line " << i;

    EXPECT_NE(text.find("a=rtpmap:96 AMR/8000/1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=rtpmap:97 opus/48000/"), std::string::npos) << text;
    EXPECT_NE(text.find("a=rtpmap:98 speex/8000"), std::string::npos) << text;
    EXPECT_NE(text.find("a=fmtp:96 "), std::string::npos) << text;
    // The TBCP port is the RTP port plus one, 40000 + 1. Both lines are searched for as one string
    // because the fmtp line must directly follow its m-line to belong to it.
    EXPECT_NE(text.find("m=application 40001 udp TBCP\r\n"
                        "a=fmtp:TBCP queuing=0; tb_priority=3; timestamp=0; tb_granted=0; "
                        "poc_sess_priority=0; poc_lock=0\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(Sdp, AddressTypeFollowsTheLocalAddressInOriginAndConnection)
{
    struct Case {
        const char* ip;
        const char* type;
    } cases[] = {{"10.1.2.3", "IP4"}, {"2001:db8::7", "IP6"}, {"::1", "IP6"}};
    for (const Case& c : cases) {
        // A round trip through the parser. The temporary string from take lives until the end of
        // the whole expression, so the pointer from c_str() holds during the parse.
        SdpPtr sdp(velk_sdp_parse(take(velk_sdp_build(localSide(c.ip))).c_str()));
        ASSERT_TRUE(sdp) << c.ip;
        EXPECT_STREQ(sdp_message_o_addrtype_get(sdp.get()), c.type) << c.ip;
        EXPECT_STREQ(sdp_message_o_addr_get(sdp.get()), c.ip);
        // Position -1 asks osip for the connection line at session level and not for one under a
        // media line.
        EXPECT_STREQ(sdp_message_c_addrtype_get(sdp.get(), -1, 0), c.type) << c.ip;
        EXPECT_STREQ(sdp_message_c_addr_get(sdp.get(), -1, 0), c.ip);
    }
}

TEST_F(Sdp, SendOnlyTimingAndTbcpValuesReachTheirLines)
{
    VelkSdpLocal local = localSide();
    local.direction = VELK_SDP_SENDONLY;
    local.ptime = 20;
    local.maxptime = 200;
    // The highest RTP port that leaves room for the TBCP line: 65534 + 1 = 65535, the largest
    // value a port can have.
    local.rtp_port = 65534;
    local.tbcp.tb_priority = 2;
    local.tbcp.queuing = true;
    local.tbcp.poc_lock = true;
    const std::string text = take(velk_sdp_build(local));
    EXPECT_NE(text.find("a=sendonly\r\n"), std::string::npos);
    EXPECT_EQ(text.find("a=sendrecv\r\n"), std::string::npos);
    // Searching for both lines as one string also pins their order and that nothing stands between
    // them.
    EXPECT_NE(text.find("a=ptime:20\r\na=maxptime:200\r\n"), std::string::npos);
    EXPECT_NE(text.find("m=application 65535 udp TBCP\r\n"), std::string::npos);
    EXPECT_NE(text.find("TBCP queuing=1; tb_priority=2; timestamp=0; tb_granted=0; poc_sess_priority=0; poc_lock=1"),
              std::string::npos);
}

/* Our answer to an offer: the chosen codec alone, under the offer's number for it, in the
 * offer's m-lines and their order. */
std::string answerTo(const char* offer)
{
    SdpPtr sdp(velk_sdp_parse(offer));
    // The ASSERT macros need a function that returns void, so this helper reports failure as text.
    // That text has no m-lines, so it fails the caller's comparison and shows up in its message.
    if (!sdp)
        return "(offer does not parse)";
    // Opus is a preference and not a demand: an offer of AMR and Opus yields Opus, but one that
    // holds just Speex still yields Speex.
    CodecPtr codec(velk_codec_new_from_media(sdp.get(), "audio", &velk_payload_type_opus));
    if (!codec)
        return "(no codec)";
    VelkSdpLocal local = localSide();
    // The raw pointer is borrowed. The codec and the parsed offer are both declared before local
    // and outlive the build below.
    local.codec = codec.get();
    // The number comes from the offer because the peer tells codecs apart by its own numbering:
    // Speex offered as 110 is answered as 110, though our table has it at 98.
    local.payload_number = velk_sdp_payload_number(sdp.get(), codec.get());
    local.media_lines = velk_sdp_read_media_lines(sdp.get());
    return take(velk_sdp_build(local));
}

// Keeps the order of the lines, so comparing the result with a list checks number, order and
// content at once.
std::vector<std::string> mediaLines(const std::string& text)
{
    std::vector<std::string> result;
    for (const std::string& line : lines(text))
        if (line.compare(0, 2, "m=") == 0)
            result.push_back(line);
    return result;
}

TEST_F(Sdp, AnswerKeepsTheOffersMediaLinesAndPayloadNumbers)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n";
    // The media list must match in full, while present and absent hold fragments looked for
    // anywhere in the answer. An absent fragment must therefore not occur by chance elsewhere,
    // which is why " 98" begins with a space.
    struct Case {
        const char* name;
        std::string offer;
        std::vector<std::string> media;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"speex under another number, with TBCP",
         head + "m=audio 30000 RTP/AVP 110\r\na=rtpmap:110 speex/8000\r\nm=application 30001 udp TBCP\r\n",
         {"m=audio 40000 RTP/AVP 110", "m=application 40001 udp TBCP"},
         {"a=rtpmap:110 speex/8000\r\n", "a=fmtp:TBCP queuing=0;"},
         {"AMR", "opus", " 98"}},
        {"a plain audio offer whose 97 is AMR",
         head + "m=audio 30000 RTP/AVP 97 111\r\na=rtpmap:97 AMR/8000\r\na=rtpmap:111 opus/48000/2\r\n",
         {"m=audio 40000 RTP/AVP 111"},
         {"a=rtpmap:111 opus/48000/2\r\n"},
         {"TBCP", "rtpmap:97", "AMR"}},
        {"lines we do not take are refused in their place",
         head + "m=video 30004 RTP/AVP 31\r\nm=audio 30000 RTP/AVP 98\r\na=rtpmap:98 speex/8000\r\n"
                "m=application 30001 udp TBCP\r\nm=audio 30006 RTP/AVP 0\r\n",
         {"m=video 0 RTP/AVP 31", "m=audio 40000 RTP/AVP 98", "m=application 40001 udp TBCP", "m=audio 0 RTP/AVP 0"},
         {"a=rtpmap:98 speex/8000\r\n"},
         {}},
        {"a refused TBCP line stays refused",
         head + "m=audio 30000 RTP/AVP 96\r\na=rtpmap:96 AMR/8000/1\r\nm=application 0 udp TBCP\r\n",
         {"m=audio 40000 RTP/AVP 96", "m=application 0 udp TBCP"},
         {"a=rtpmap:96 AMR/8000/1\r\n"},
         {"a=fmtp:TBCP"}},
    };
    // An answer pairs with its offer by position, so a line that is not taken keeps its place and
    // formats and gets port 0. In the third case the four offered lines come back with ports 0,
    // 40000, 40001 and 0: the second audio line is refused because the first one was taken.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = answerTo(c.offer.c_str());
        EXPECT_EQ(mediaLines(text), c.media) << text;
        for (const std::string& line : c.present)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        for (const std::string& line : c.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
        EXPECT_TRUE(SdpPtr(velk_sdp_parse(text.c_str()))) << text;
    }
}

/* An offer of one audio line with the given attribute lines, at session level before it. */
std::string offerWith(const std::string& sessionAttributes, const std::string& audio)
{
    // Position decides the scope: attributes before the m-line hold for the session, those after
    // it for the audio line. Both arguments must bring their own CRLF at the end of each line.
    return "v=0\r\no=- 1 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n" + sessionAttributes +
        "m=audio 30000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n" + audio;
}

TEST_F(Sdp, AnswerRepliesToThePeersDirectionAndHoldStopsOurVoice)
{
    // read is the direction as the peer states it, answered is ours in reply, and weSend tells
    // whether the peer is willing to hear us. "sendonly" thus pairs with "a=recvonly" and false.
    struct Case {
        const char* name;
        std::string offer;
        VelkSdpDirection read;
        const char* answered;
        bool weSend;
    } cases[] = {
        {"nothing said", offerWith("", ""), VELK_SDP_SENDRECV, "a=sendrecv", true},
        {"held with sendonly", offerWith("", "a=sendonly\r\n"), VELK_SDP_SENDONLY, "a=recvonly", false},
        {"held with inactive", offerWith("", "a=inactive\r\n"), VELK_SDP_INACTIVE, "a=inactive", false},
        {"listening only", offerWith("", "a=recvonly\r\n"), VELK_SDP_RECVONLY, "a=sendonly", true},
        {"resumed", offerWith("", "a=sendrecv\r\n"), VELK_SDP_SENDRECV, "a=sendrecv", true},
        {"said for the session", offerWith("a=sendonly\r\n", ""), VELK_SDP_SENDONLY, "a=recvonly", false},
        {"the audio line overrides the session", offerWith("a=inactive\r\n", "a=sendrecv\r\n"), VELK_SDP_SENDRECV,
         "a=sendrecv", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdpPtr sdp(velk_sdp_parse(c.offer.c_str()));
        ASSERT_TRUE(sdp);
        const VelkSdpDirection read = velk_sdp_read_remote(sdp.get()).direction;
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(velk_sdp_direction_receives(read), c.weSend);
        VelkSdpLocal local = localSide();
        // The first argument is what we want, the second what the peer stated. Each way stays open
        // only if one end sends and the other receives, so sendrecv against a peer's sendonly
        // leaves us recvonly.
        local.direction = velk_sdp_answer_direction(VELK_SDP_SENDRECV, read);
        const std::string text = take(velk_sdp_build(local));
        // The leading CRLF makes the attribute start its line.
        EXPECT_NE(text.find(std::string("\r\n") + c.answered + "\r\n"), std::string::npos) << text;
        // One direction attribute: the audio line's.
        int directions = 0;
        // Whole lines are compared, so the qos lines that end in "sendrecv" do not count. Each
        // comparison adds 0 or 1.
        for (const std::string& line : lines(text))
            directions += line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive";
        EXPECT_EQ(directions, 1) << text;
    }
    // Asked to send only, we still take nothing a peer does not send, and send nothing it holds.
    EXPECT_EQ(velk_sdp_answer_direction(VELK_SDP_SENDONLY, VELK_SDP_SENDRECV), VELK_SDP_SENDONLY);
    // Both ends would send and neither would receive, so nothing is left in either way.
    EXPECT_EQ(velk_sdp_answer_direction(VELK_SDP_SENDONLY, VELK_SDP_SENDONLY), VELK_SDP_INACTIVE);
}

TEST_F(Sdp, AnswerStatesOurFormatParametersNotTheOffers)
{
    // ours is a full line with the offer's payload number; theirs are fragments that must be
    // missing. "stereo" also covers "sprop-stereo", and "mode-set=7" does not match our own list,
    // since that goes on with 0 after the equals sign.
    struct Case {
        const char* name;
        std::string audio;
        std::string ours;
        std::vector<std::string> theirs;
    } cases[] = {
        {"Opus asking for stereo with DTX",
         "m=audio 30000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 stereo=1;sprop-stereo=1;usedtx=1\r\n",
         "a=fmtp:111 maxplaybackrate=8000; sprop-maxcapturerate=8000; useinbandfec=1\r\n",
         {"stereo", "usedtx"}},
        {"AMR octet-aligned with a mode set",
         "m=audio 30000 RTP/AVP 100\r\na=rtpmap:100 AMR/8000\r\na=fmtp:100 octet-align=1;mode-set=7\r\n",
         "a=fmtp:100 mode-set=0,1,2,3,4,5,6,7; octet-align=1\r\n",
         {"mode-set=7"}},
        {"Speex without parameters", "m=audio 30000 RTP/AVP 110\r\na=rtpmap:110 speex/8000\r\n",
         "a=fmtp:110 mode=\"4,any\";cng=on;vbr=vad\r\n", {}},
    };
    const std::string head = "v=0\r\no=- 1 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = answerTo((head + c.audio).c_str());
        EXPECT_NE(text.find(c.ours), std::string::npos) << text;
        for (const std::string& word : c.theirs)
            EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
        // These offers have no TBCP line, so the answer has no fmtp for one, and the single fmtp
        // left is the audio codec's.
        int fmtps = 0;
        for (const std::string& line : lines(text))
            fmtps += line.compare(0, 7, "a=fmtp:") == 0;
        EXPECT_EQ(fmtps, 1) << text;
    }
}

TEST_F(Sdp, AnswerWithoutThePeersNumberUsesOurTable)
{
    const char* offer = "v=0\r\no=- 1 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n"
                        "m=audio 30000 RTP/AVP 110\r\na=rtpmap:110 speex/8000\r\n";
    SdpPtr sdp(velk_sdp_parse(offer));
    ASSERT_TRUE(sdp);
    CodecPtr codec(velk_codec_new_from_media(sdp.get(), "audio", &velk_payload_type_opus));
    ASSERT_TRUE(codec);
    // Neither the payload number nor the media lines are copied from the offer. Speex then falls
    // back to our 98 although the peer called it 110, and the TBCP line appears although the offer
    // had none.
    VelkSdpLocal local = localSide();
    local.codec = codec.get();
    const std::string text = take(velk_sdp_build(local));
    EXPECT_NE(text.find("m=audio 40000 RTP/AVP 98\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=application 40001 udp TBCP\r\n"), std::string::npos) << text;
}

TEST(SdpRemote, ReadsAddressPortsAndAudioTiming)
{
    // Zero stands for a value that is missing or unusable. The RTCP port comes from the TBCP line
    // if its port is not 0, then from the audio line's a=rtcp, and then from RTP + 1. With an RTP
    // port of 70000, above 65535, there is nothing to count from, so RTCP stays 0 and does not
    // become 1. The address comes from a c= line, not from o=: the second case has different
    // addresses in them.
    struct Case {
        const char* name;
        const char* body;
        const char* address;
        int rtp, rtcp, ptime, maxptime;
    } cases[] = {
        {"offer with both lines",
         "v=0\r\no=- 1 1 IN IP4 203.0.113.1\r\ns=-\r\nc=IN IP4 203.0.113.1\r\nt=0 0\r\n"
         "m=audio 5000 RTP/AVP 97\r\na=ptime:20\r\na=maxptime:100\r\nm=application 5001 udp TBCP\r\n",
         "203.0.113.1", 5000, 5001, 20, 100},
        {"no application line: RTCP above RTP",
         "v=0\r\no=- 1 1 IN IP4 203.0.113.1\r\ns=-\r\nc=IN IP4 203.0.113.2\r\nt=0 0\r\n"
         "m=audio 5000 RTP/AVP 97\r\n",
         "203.0.113.2", 5000, 5001, 0, 0},
        {"no application line: the audio line's a=rtcp",
         "v=0\r\no=- 1 1 IN IP4 203.0.113.1\r\ns=-\r\nc=IN IP4 203.0.113.1\r\nt=0 0\r\n"
         "m=audio 5000 RTP/AVP 97\r\na=rtcp:5011 IN IP4 203.0.113.1\r\n",
         "203.0.113.1", 5000, 5011, 0, 0},
        {"a refused TBCP line: RTCP above RTP",
         "v=0\r\no=- 1 1 IN IP4 203.0.113.1\r\ns=-\r\nc=IN IP4 203.0.113.1\r\nt=0 0\r\n"
         "m=audio 5000 RTP/AVP 97\r\nm=application 0 udp TBCP\r\n",
         "203.0.113.1", 5000, 5001, 0, 0},
        {"ports by media type whatever the order",
         "v=0\r\no=- 1 1 IN IP4 203.0.113.1\r\ns=-\r\nc=IN IP4 203.0.113.1\r\nt=0 0\r\n"
         "m=application 6001 udp TBCP\r\nm=audio 6000 RTP/AVP 97\r\na=ptime:40\r\n",
         "203.0.113.1", 6000, 6001, 40, 0},
        {"port out of range or not a number",
         "v=0\r\no=- 1 1 IN IP4 203.0.113.1\r\ns=-\r\nc=IN IP4 203.0.113.1\r\nt=0 0\r\n"
         "m=audio 70000 RTP/AVP 97\r\na=ptime:x\r\nm=application abc udp TBCP\r\n",
         "203.0.113.1", 0, 0, 0, 0},
        {"connection only on the audio line",
         "v=0\r\no=- 1 1 IN IP4 203.0.113.1\r\ns=-\r\nt=0 0\r\n"
         "m=audio 5000 RTP/AVP 97\r\nc=IN IP4 203.0.113.9\r\nm=application 5001 udp TBCP\r\n",
         "203.0.113.9", 5000, 5001, 0, 0},
    };
    for (const Case& c : cases) {
        SdpPtr sdp(velk_sdp_parse(c.body));
        ASSERT_TRUE(sdp) << c.name;
        VelkSdpRemote remote = velk_sdp_read_remote(sdp.get());
        EXPECT_EQ(remote.address, QByteArray(c.address)) << c.name;
        EXPECT_EQ(remote.rtp_port, c.rtp) << c.name;
        EXPECT_EQ(remote.rtcp_port, c.rtcp) << c.name;
        EXPECT_EQ(remote.ptime, c.ptime) << c.name;
        EXPECT_EQ(remote.maxptime, c.maxptime) << c.name;
    }
}

TEST(SdpRemote, NonSdpBodiesDoNotParse)
{
    for (const char* body : {"", "hello", "<xml/>"})
        EXPECT_EQ(velk_sdp_parse(body), nullptr) << body;
    // A null pointer is accepted and answered like text that is not SDP.
    EXPECT_EQ(velk_sdp_parse(nullptr), nullptr);
}

// The SDP parser of the SIP library reads past a text that ends in a lone CR (the address
// checker shows it); such a body is read as if its last line were whole.
TEST(SdpRemote, BodyEndingInALoneCarriageReturnIsReadWithinItself)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    // The second text runs a "v=0" into the media name and lacks the format list, so the line is
    // malformed as well as cut short.
    for (const std::string last : {"m=audio 30000 RTP/AVP 96\r", "m=audiov=0 30000 RTP\r"}) {
        SCOPED_TRACE(last);
        const std::string body = head + last;
        SdpPtr sdp(velk_sdp_parse(body.c_str()));
        // Differs from body by the final LF alone. The test asks for the same outcome from both,
        // and does not say whether that is a message or null.
        SdpPtr whole(velk_sdp_parse((body + "\n").c_str()));
        EXPECT_EQ(sdp != nullptr, whole != nullptr);
    }
}

} // namespace
