#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velk_net_tcp.h"
#include "velk_utils.h"

namespace {

const std::string kInvite =
    "INVITE sip:bob@poc.test SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
    "Call-ID: a1@127.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 10\r\n"
    "\r\n"
    "v=0\r\no=-\r\n";
const std::string kOk =
    "SIP/2.0 200 OK\r\n"
    "Call-ID: a1@127.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
const std::string kNoLength =
    "OPTIONS sip:bob@poc.test SIP/2.0\r\n"
    "Call-ID: o1@127.0.0.1\r\n"
    "\r\n";

/* Mimics a TCP connection's receive state: bytes arrive at the buffer's end. */
struct Stream : VelkSipStream {
    void receive(const std::string& bytes) { append(bytes.data(), static_cast<int>(bytes.size())); }

    /* Cuts every complete message now in the buffer. */
    std::vector<std::string> drain(int* lastResult = nullptr)
    {
        std::vector<std::string> out;
        for (;;) {
            char* msg = nullptr;
            int result = velk_utils_sip_stream_chop(*this, &msg);
            if (lastResult)
                *lastResult = result;
            if (result != VELK_STREAM_MESSAGE)
                return out;
            out.emplace_back(msg);
            free(msg);
        }
    }
};

TEST(StreamChop, EverySplitPointYieldsTheSameMessages)
{
    const std::string wire = kInvite + kOk + kNoLength;
    const std::vector<std::string> expected = {kInvite, kOk, kNoLength};
    for (size_t split = 0; split <= wire.size(); ++split) {
        Stream stream;
        stream.receive(wire.substr(0, split));
        auto got = stream.drain();
        stream.receive(wire.substr(split));
        auto rest = stream.drain();
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got, expected) << "split at " << split;
        EXPECT_EQ(stream.cursor, 0);
        EXPECT_EQ(stream.size, 0);
    }
}

/* The cut messages' bytes are dropped lazily, never left to pile up: while a long burst is
 * cut, and while more arrives between cuts, the consumed bytes never outnumber the valid ones. */
TEST(StreamChop, ConsumedBytesStayFewerThanTheValidOnes)
{
    Stream stream;
    std::string burst;
    for (int i = 0; i < 200; ++i)
        burst += (i % 3 == 0 ? "\r\n" : "") + kInvite + kOk;
    stream.receive(burst);
    size_t cut = 0;
    for (int round = 0; round < 400; ++round) {
        char* msg = nullptr;
        ASSERT_EQ(VELK_STREAM_MESSAGE, velk_utils_sip_stream_chop(stream, &msg));
        EXPECT_EQ(round % 2 == 0 ? kInvite : kOk, std::string(msg)) << round;
        free(msg);
        ++cut;
        ASSERT_LE(stream.buffer.size() - stream.cursor, stream.cursor) << "after message " << cut;
        if (round == 100)
            stream.receive(kOk); // arrives behind the burst
    }
    EXPECT_EQ(stream.drain(), std::vector<std::string>{kOk});
    EXPECT_EQ(0, stream.cursor);
    EXPECT_EQ(0, stream.buffer.size());
}

TEST(StreamChop, ByteByByteDelivery)
{
    const std::string wire = kOk + kInvite;
    Stream stream;
    std::vector<std::string> got;
    for (char c : wire) {
        stream.receive(std::string(1, c));
        auto part = stream.drain();
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, (std::vector<std::string>{kOk, kInvite}));
}

TEST(StreamChop, KeepalivesAreSkipped)
{
    Stream onlyKeepalive;
    onlyKeepalive.receive("\r\n");
    EXPECT_TRUE(onlyKeepalive.drain().empty());
    EXPECT_EQ(onlyKeepalive.cursor, 0);

    Stream beforeRequest;
    beforeRequest.receive("\r\n\r\n" + kOk);
    EXPECT_EQ(beforeRequest.drain(), std::vector<std::string>{kOk});

    Stream afterKeepaliveOnly; // the skipped CR LF must not corrupt what follows
    afterKeepaliveOnly.receive("\r\n");
    afterKeepaliveOnly.drain();
    afterKeepaliveOnly.receive(kOk);
    EXPECT_EQ(afterKeepaliveOnly.drain(), std::vector<std::string>{kOk});
}

TEST(StreamChop, BodyShortOfItsLengthWaits)
{
    Stream stream;
    stream.receive(kInvite.substr(0, kInvite.size() - 10));
    int result = 0;
    EXPECT_TRUE(stream.drain(&result).empty());
    EXPECT_EQ(result, VELK_STREAM_INCOMPLETE);
    EXPECT_EQ(stream.size, static_cast<int>(kInvite.size())); // known, not scanned again
    stream.receive(kInvite.substr(kInvite.size() - 10));
    EXPECT_EQ(stream.drain(), std::vector<std::string>{kInvite});
}

/* Header names are case-insensitive, "l" is the compact form, and white space may stand on
 * either side of the colon, a folded line break included. Whatever is no Content-Length header
 * leaves the message ending at its blank line. */
TEST(StreamChop, ContentLengthInEverySpellingFramesTheBody)
{
    struct Case {
        const char* header;
        bool framesTheBody;
    };
    const Case cases[] = {
        {"Content-Length: 4\r\n", true},
        {"content-length: 4\r\n", true},
        {"CONTENT-LENGTH: 4\r\n", true},
        {"l: 4\r\n", true},
        {"L:4\r\n", true},
        {"Content-Length:4\r\n", true},
        {"Content-Length :4\r\n", true},
        {"Content-Length\t:\t 4\r\n", true},
        {"Content-Length:\r\n  4\r\n", true},
        {"Via: SIP/2.0/TCP h\r\nl:   4\r\n", true},
        {"X-Content-Length: 4\r\n", false},
        {"Content-Lengths: 4\r\n", false},
        {"X-Note: a\r\n l: 4\r\n", false}, // a continuation of the line before
        {"ll: 4\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string head = std::string("SIP/2.0 200 OK\r\n") + c.header + "\r\n";
        Stream stream;
        stream.receive(head + "abcd" + kOk);
        const auto got = stream.drain();
        if (c.framesTheBody) {
            EXPECT_EQ(got, (std::vector<std::string>{head + "abcd", kOk}));
        } else {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0], head);
        }
    }
}

/* The bytes searched in vain for a header's end are not searched again when more arrive: a
 * long header in small pieces costs time linear in its length. Bytes changed behind the search
 * show it; every split point of a real stream still cuts the same messages (above). */
TEST(StreamChop, HeaderSearchGoesOnWhereItStopped)
{
    std::string wire = "SIP/2.0 200 OK\r\nX-Filler: " + std::string(200, 'f');
    Stream stream;
    stream.receive(wire);
    EXPECT_TRUE(stream.drain().empty());
    char* valid = stream.buffer.data() + (stream.buffer.size() - stream.cursor);
    memcpy(valid + 50, "\r\n\r\n", 4); // a blank line where the search has been already
    wire.replace(50, 4, "\r\n\r\n");
    for (const std::string piece : {"ff", "ff", "\r\nContent-Length: 0\r", "\n\r", "\n"}) {
        EXPECT_TRUE(stream.drain().empty());
        stream.receive(piece);
        wire += piece;
    }
    EXPECT_EQ(stream.drain(), std::vector<std::string>{wire});
}

TEST(StreamChop, ContentLengthInBodyIsIgnored)
{
    std::string body = "x\r\nContent-Length: 99\r\n";
    std::string msg = "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Stream stream;
    stream.receive(msg + kOk);
    EXPECT_EQ(stream.drain(), (std::vector<std::string>{msg, kOk}));
}

TEST(StreamChop, BadLengthsBreakTheStream)
{
    const char* lengths[] = {"-5", "abc", "1048577", "99999999999999999999999", "+3", ""};
    for (const char* length : lengths) {
        Stream stream;
        stream.receive(std::string("SIP/2.0 200 OK\r\nContent-Length: ") + length + "\r\n\r\nbody");
        int result = 0;
        EXPECT_TRUE(stream.drain(&result).empty()) << length;
        EXPECT_EQ(result, VELK_STREAM_BROKEN) << length;
        EXPECT_EQ(stream.size, VELK_STREAM_BROKEN) << length;
        stream.receive(kOk); // a broken stream stays broken
        EXPECT_TRUE(stream.drain(&result).empty()) << length;
        EXPECT_EQ(result, VELK_STREAM_BROKEN);
    }
}

/* A message of exactly the bound passes; one byte more breaks the stream. */
TEST(StreamChop, MessageSizeBound)
{
    const std::string prefix = "SIP/2.0 200 OK\r\nContent-Length: ";
    for (int extra : {0, 1}) {
        size_t headLength = prefix.size() + 7 + 4; // the length has seven digits here
        size_t bodyLength = VELK_SIP_MAX_MESSAGE_SIZE - headLength + extra;
        std::string length = std::to_string(bodyLength);
        ASSERT_EQ(length.size(), 7u);
        std::string msg = prefix + length + "\r\n\r\n" + std::string(bodyLength, 'b');
        Stream stream;
        stream.receive(msg);
        int result = 0;
        auto got = stream.drain(&result);
        if (extra == 0) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].size(), static_cast<size_t>(VELK_SIP_MAX_MESSAGE_SIZE));
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(result, VELK_STREAM_BROKEN);
        }
    }
}

TEST(StreamChop, HeaderWithoutEndBeyondTheBoundBreaksTheStream)
{
    Stream stream;
    stream.receive("SIP/2.0 200 OK\r\nX: " + std::string(VELK_SIP_MAX_MESSAGE_SIZE, 'a'));
    int result = 0;
    stream.drain(&result);
    EXPECT_EQ(result, VELK_STREAM_BROKEN);
}

TEST(StreamChop, MissingMessagePlaceIsAnAssumption)
{
    Stream stream;
    stream.receive("x");
    EXPECT_EQ(velk_utils_sip_stream_chop(stream, nullptr), VELK_STREAM_INCOMPLETE);
    EXPECT_EQ(stream.cursor, 1);
}

} // namespace
