// Message values, their kinds, and their SIP MESSAGE wire forms in both directions.
#include <gtest/gtest.h>

#include <string>

#include <osipparser2/osip_port.h>

#include "log_capture.h"
#include "test_sip_support.h"
#include "velk_im_core.h"
#include "velk_message.h"
#include "velk_sip_message.h"

namespace {

// Runs during static initialisation, before gtest starts a test, because building and parsing
// requests below rely on osip's parser tables. The first test asserts that the result was 0.
const int kParserReady = parser_init();
// The kinds' SIP forms are registered by the IM layer, as velk_new does.
const bool kFormsReady = (velk_message_register_sip_forms(), true);

/* Records which visit a message reached. */
class KindVisitor : public VelkMessageVisitor {
public:
    void visit(const VelkTextMessage& m) override { seen = "text:" + std::string(m.text()); }
    void visit(const VelkGroupAdvert& m) override { seen = "advert:" + std::string(m.group().uri()); }
    void visit(const VelkCallbackRequest& m) override { seen = "callback:" + std::string(m.peer().uri()); }
    void visit(const VelkMediaMessage& m) override { seen = "media:" + std::string(m.localUrl()); }
    std::string seen;
};

/* A MESSAGE as velk_sip_new_request_message makes it: own From, fresh Call-ID, no To. */
osip_message_t* newMessageRequest(const char* requestUri)
{
    osip_message_t* request = nullptr;
    const int built = velk_message_new_request(&request, "MESSAGE", requestUri, "sip:alice@poc.test", "Alice",
                                               "FRESH@10.0.0.1", 3, VELK_SIP_USER_AGENT_PRODUCT, "dev",
                                               "10.0.0.1", 5070, VELK_TRANSPORT_TCP, false);
    return built ? request : nullptr;
}

// Returns null when osip rejects the text, after freeing the half-filled message; otherwise the
// caller owns the result and must free it.
osip_message_t* parsed(const std::string& text)
{
    osip_message_t* message = nullptr;
    osip_message_init(&message);
    if (osip_message_parse(message, text.data(), text.size()) != OSIP_SUCCESS) {
        osip_message_free(message);
        return nullptr;
    }
    return message;
}

/* A received MESSAGE with the given From and extra header lines and body. */
std::string receivedText(const std::string& from, const std::string& headers, const std::string& body)
{
    // The body is added after sipText has returned, so Content-Length counts the very bytes that
    // follow, whatever that helper does to the header text. Extra headers are spliced in directly
    // before Content-Length, so a non-empty value has to end with its own newline.
    return sipText("MESSAGE sip:alice@poc.test SIP/2.0\n"
                   "Via: SIP/2.0/TCP 10.0.0.2:5060;branch=z9hG4bK-1\n"
                   "From: " + from + ";tag=1\n"
                   "To: \"Alice\" <sip:alice@poc.test>\n"
                   "Call-ID: 1234ABCD@10.0.0.2\n"
                   "CSeq: 1 MESSAGE\n" + headers +
                   "Content-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

// Gives the message Alice as local party and the flags 1 | 2 = 3, outgoing and pending. The handle
// is copied but its data is shared, so a message passed in by name is changed as well.
VelkMessage outgoing(VelkMessage message)
{
    message.setLocalParty(VelkContact("sip:alice@poc.test", "Alice"));
    message.setFlags(VELK_MESSAGE_FLAG_OUTGOING | VELK_MESSAGE_FLAG_PENDING);
    return message;
}

} // namespace

TEST(VelkMessageValue, NullMessageIsNeutralAndIgnoresChanges)
{
    ASSERT_EQ(kParserReady, 0);
    VelkMessage null;
    // The setters come before the getter checks, so a setter that quietly gave the null handle
    // some data would be caught below.
    null.setCallId("X@h");
    null.setDate("Jan 1, 1:00:00");
    null.setFlag(VELK_MESSAGE_FLAG_OUTGOING);
    null.setContext(VELK_MESSAGE_CONTEXT_USER);
    null.setPeer(VelkContact("sip:b@x", "B"));
    KindVisitor visitor;
    null.accept(visitor);
    osip_message_t* request = newMessageRequest("sip:bob@poc.test");
    ASSERT_NE(request, nullptr);
    const std::string before = printed(request);
    null.fillRequest(request);
    EXPECT_EQ(printed(request), before);
    osip_message_free(request);

    EXPECT_TRUE(null.isNull());
    EXPECT_STREQ(null.callId(), "");
    EXPECT_STREQ(null.date(), "");
    EXPECT_EQ(null.type(), 0);
    EXPECT_EQ(null.context(), 0);
    EXPECT_EQ(null.flags(), 0u);
    EXPECT_TRUE(null.isIncoming());
    EXPECT_FALSE(null.isOutgoing() || null.isPending() || null.isFailed());
    EXPECT_TRUE(null.sender().isNull());
    EXPECT_TRUE(null.recipient().isNull());
    EXPECT_TRUE(null.peer().isNull());
    EXPECT_TRUE(visitor.seen.empty());
}

// The expected types and contexts are plain numbers: types 1 text, 2 callback, 3 advert and 5
// media, contexts 0 none, 1 user, 2 group and 3 service. The message store writes the same numbers
// into its rows, so renumbering one would change the meaning of saved messages.
TEST(VelkMessageValue, ConstructorsGiveKindContextAndFields)
{
    const VelkContact bob("sip:bob@poc.test", "Bob");
    const VelkGroup team("sip:team@poc.test", "Team");
    struct Case {
        const char* name;
        VelkMessage message;
        int type;
        int context;
        bool hasPeer;
        bool hasGroup;
    } cases[] = {
        {"text", VelkTextMessage(), 1, 0, false, false},
        {"text to user", VelkTextMessage(bob, "hi"), 1, 1, true, false},
        {"text to group", VelkTextMessage(team, team, "hi"), 1, 2, true, true},
        {"media", VelkMediaMessage(), 0, 0, false, false},
        {"media to user", VelkMediaMessage(bob, "/tmp/a.jpg", "image/jpeg"), 5, 1, true, false},
        {"media to group", VelkMediaMessage(team, "/tmp/a.jpg", "image/jpeg"), 5, 2, false, true},
        {"advert", VelkGroupAdvert(), 3, 0, false, false},
        {"advert from service", VelkGroupAdvert(team), 3, 3, false, false},
        {"advert from user", VelkGroupAdvert(bob, team), 3, 1, true, false},
        {"callback", VelkCallbackRequest(), 2, 0, false, false},
        {"callback from user", VelkCallbackRequest(bob), 2, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message.type(), c.type);
        EXPECT_EQ(c.message.context(), c.context);
        EXPECT_EQ(c.message.peer().isNull(), !c.hasPeer);
        EXPECT_EQ(c.message.group().isNull(), !c.hasGroup);
        EXPECT_EQ(c.message.flags(), 0u);
        EXPECT_STREQ(c.message.callId(), "");
    }
    // A default media message is a null handle with type 0, while the default text, advert and
    // callback messages already carry their type.
    EXPECT_TRUE(VelkMediaMessage().isNull());
    // The advert's own group() is the group being advertised. The base class group() checked in
    // the table above is the conversation's group, which is null for the same message.
    EXPECT_STREQ(VelkGroupAdvert(bob, team).group().uri(), "sip:team@poc.test");
    EXPECT_STREQ(VelkGroupAdvert().group().uri(), "");
    VelkMediaMessage media(bob, "/tmp/a.jpg", "image/jpeg");
    EXPECT_STREQ(media.localUrl(), "/tmp/a.jpg");
    EXPECT_STREQ(media.mimeType(), "image/jpeg");
}

TEST(VelkMessageValue, HandlesShareOneDataAndKindViewsNeedTheirKind)
{
    VelkTextMessage text(VelkContact("sip:bob@poc.test", "Bob"), "hello");
    VelkMessage copy = text;
    // copy and text are two handles on one data object, so changes made through one from here on
    // are read back through the other.
    copy.setFlag(VELK_MESSAGE_FLAG_OUTGOING);
    copy.setFlag(VELK_MESSAGE_FLAG_PENDING);
    copy.setCallId("77@h");
    copy.setDate("Mar 3, 9:05:07");
    EXPECT_EQ(text.flags(), 3u);
    EXPECT_TRUE(text.hasFlag(VELK_MESSAGE_FLAG_OUTGOING | VELK_MESSAGE_FLAG_PENDING));
    // hasFlag asks for the whole mask: with flags 3, outgoing and pending (3) passes while
    // outgoing and failed (5) does not, although one bit matches.
    EXPECT_FALSE(text.hasFlag(VELK_MESSAGE_FLAG_OUTGOING | VELK_MESSAGE_FLAG_FAILED));
    EXPECT_STREQ(text.callId(), "77@h");
    EXPECT_STREQ(text.date(), "Mar 3, 9:05:07");
    // setFlags overwrites the whole value where setFlag adds a bit, so 3 becomes 8 and not 11.
    copy.setFlags(VELK_MESSAGE_FLAG_UNREAD);
    EXPECT_EQ(text.flags(), 8u);

    VelkTextMessage view(copy);
    view.setText("changed");
    EXPECT_STREQ(text.text(), "changed");
    EXPECT_EQ(view.data(), text.data());
    // A view of the wrong kind becomes a null handle instead of reinterpreting the data, so its
    // getters fall back to empty strings.
    EXPECT_TRUE(VelkMediaMessage(copy).isNull());
    EXPECT_TRUE(VelkGroupAdvert(copy).isNull());
    EXPECT_STREQ(VelkMediaMessage(copy).remoteUrl(), "");

    struct Case {
        VelkMessage message;
        const char* seen;
    } cases[] = {
        {text, "text:changed"},
        {VelkGroupAdvert(VelkGroup("sip:g@x", "G")), "advert:sip:g@x"},
        {VelkCallbackRequest(VelkContact("sip:c@x", "C")), "callback:sip:c@x"},
        {VelkMediaMessage(VelkContact("sip:c@x", "C"), "/f", "image/png"), "media:/f"},
    };
    for (const Case& c : cases) {
        KindVisitor visitor;
        c.message.accept(visitor);
        EXPECT_EQ(visitor.seen, c.seen);
    }
}

TEST(VelkMessageValue, SenderAndRecipientFollowDirectionAndContext)
{
    const VelkContact me("sip:alice@poc.test", "Alice");
    const VelkContact bob("sip:bob@poc.test", "Bob");
    const VelkGroup team("sip:team@poc.test", "Team");

    VelkMessage toBob = outgoing(VelkTextMessage(bob, "x"));
    EXPECT_STREQ(toBob.sender().uri(), me.uri());
    EXPECT_STREQ(toBob.recipient().uri(), bob.uri());

    // Group media has no peer, so recipient() makes its contact from the group's URI and name.
    VelkMessage toGroup = outgoing(VelkMediaMessage(team, "/f", "image/png"));
    EXPECT_TRUE(toGroup.peer().isNull());
    EXPECT_STREQ(toGroup.recipient().uri(), "sip:team@poc.test");
    EXPECT_STREQ(toGroup.recipient().name(), "Team");

    VelkMessage fromBob = VelkTextMessage(bob, "x");
    fromBob.setLocalParty(me);
    EXPECT_STREQ(fromBob.sender().uri(), bob.uri());
    EXPECT_STREQ(fromBob.recipient().uri(), me.uri());

    LogCapture log;
    // An advert built from a group alone has context 3, for which there is no outgoing recipient,
    // so the result is a null contact and a log line. The LogCapture has to exist before
    // recipient() is called.
    VelkMessage toService = outgoing(VelkGroupAdvert(team));
    EXPECT_TRUE(toService.recipient().isNull());
    EXPECT_TRUE(log.contains("[message]: const VelkContact VelkMessageImpl::outgoingRecipient() const: "
                             "Unexpected message context: 3"));
}

/* ---- outgoing wire forms ---- */

struct WireCase {
    const char* name;
    VelkMessage message;
    const char* requestUri;
    std::vector<std::string> present;
    // For the callback this rules out a Content-Type header, and that absence is what the
    // receiving side recognises a callback by.
    std::vector<std::string> absent;
};

TEST(VelkMessageWire, EachKindFillsItsRequest)
{
    const VelkContact bob("sip:bob@poc.test", "Bob");
    const VelkGroup team("sip:team@poc.test", "Team");
    VelkMessage withCallId = outgoing(VelkTextMessage(bob, "hello"));
    withCallId.setCallId("CAFE@10.0.0.1");
    VelkMediaMessage media(bob, "/tmp/a.jpg", "image/jpeg");
    // The remote URL is what travels in the request's Content-Type, so it is set before
    // fillRequest; the MIME type goes into the body as a content-type line.
    media.setRemoteUrl("http://content.test/f?id=1");
    VelkGroup dialedIn("sip:chat@poc.test", "Chat & <more>");
    // Type 0 is written as "dialed-in" in the advert's XML, and the name has to come out with its
    // ampersand and angle brackets as entities.
    dialedIn.setType(0);

    const WireCase cases[] = {
        {"text", withCallId, "sip:bob@poc.test",
         {"To: \"Bob\" <sip:bob@poc.test>", "From: \"Alice\" <sip:alice@poc.test>;tag=", "Call-ID: CAFE@10.0.0.1",
          "Content-Type: text/plain; charset=utf-8", "\r\n\r\nhello"},
         {"FRESH@10.0.0.1"}},
        {"group text", outgoing(VelkTextMessage(team, team, "all")), "sip:team@poc.test",
         {"To: \"Team\" <sip:team@poc.test>", "Call-ID: FRESH@10.0.0.1", "\r\n\r\nall"},
         {}},
        {"callback", outgoing(VelkCallbackRequest(bob)), "sip:bob@poc.test",
         {"To: \"Bob\" <sip:bob@poc.test>"},
         {"Content-Type", "Content-Length: 1"}},
        {"advert", outgoing(VelkGroupAdvert(bob, dialedIn)), "sip:bob@poc.test",
         {"Content-Type: application/vnd.poc.group-advertisement+xml", "<uri>sip:chat@poc.test</uri>",
          "Chat &amp; &lt;more&gt;", "type=\"dialed-in\""},
         {}},
        {"media", outgoing(media), "sip:bob@poc.test",
         {"Content-Type: message/external-body", "URL=\"http://content.test/f?id=1\"",
          "\r\n\r\ncontent-type: image/jpeg\r\n\r\n\r\n"},
         {}},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        osip_message_t* request = newMessageRequest(c.requestUri);
        ASSERT_NE(request, nullptr);
        c.message.fillRequest(request);
        const std::string text = printed(request);
        for (const std::string& fragment : c.present)
            EXPECT_NE(text.find(fragment), std::string::npos) << fragment << "\n" << text;
        for (const std::string& fragment : c.absent)
            EXPECT_EQ(text.find(fragment), std::string::npos) << fragment << "\n" << text;
        osip_message_free(request);
    }
}

/* Names and URLs come from other users: none may end its header or add one. */
TEST(VelkMessageWire, HostileNameAndUrlStayInsideTheirHeader)
{
    // The quote would close the quoted display name, and the line end would begin a new header, if
    // either were copied as it is.
    VelkMediaMessage media(VelkContact("sip:bob@poc.test", "Bob\"\r\nX-Evil: 1"), "/f", "image/png");
    media.setRemoteUrl("http://h/a\"b\\c\r\nX-Injected: yes");
    VelkMessage message = outgoing(media);
    osip_message_t* request = newMessageRequest("sip:bob@poc.test");
    ASSERT_NE(request, nullptr);
    message.fillRequest(request);
    const std::string text = printed(request);
    EXPECT_EQ(text.find("\r\nX-Evil"), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\nX-Injected"), std::string::npos) << text;

    // What the peer reads back is the URL, quoting undone and line ends as spaces.
    osip_message_t* received = parsed(text);
    ASSERT_NE(received, nullptr) << text;
    VelkMediaMessage read = VelkMediaMessage::fromRequest(received);
    // Escaping is undone, so the quote and the single backslash return, while CR and LF have each
    // become one space, which gives the two spaces before X-Injected.
    EXPECT_STREQ(read.remoteUrl(), "http://h/a\"b\\c  X-Injected: yes");
    EXPECT_STREQ(read.mimeType(), "image/png");
    osip_message_free(received);
    osip_message_free(request);
}

/* ---- incoming ---- */

TEST(VelkMessageWire, ContentTypeAloneTellsTheKind)
{
    // The comparison is exact in case, so TEXT/PLAIN gives no kind, while parameters after the
    // type are ignored. For adverts the subtype decides, so "other/" in front of it still counts.
    // A request without the header is a callback, even though the body used here is not empty.
    struct Case {
        const char* header; // "" for none
        int kind;
    } cases[] = {
        {"", VELK_MESSAGE_TYPE_CALLBACK_REQUEST},
        {"Content-Type: text/plain\n", VELK_MESSAGE_TYPE_TEXT},
        {"Content-Type: text/plain;charset=utf-8\n", VELK_MESSAGE_TYPE_TEXT},
        {"Content-Type: TEXT/PLAIN\n", VELK_MESSAGE_TYPE_NONE},
        {"Content-Type: application/vnd.poc.group-advertisement+xml\n", VELK_MESSAGE_TYPE_GROUP_ADVERT},
        {"Content-Type: other/vnd.poc.group-advertisement+xml\n", VELK_MESSAGE_TYPE_GROUP_ADVERT},
        {"Content-Type: message/external-body;URL=\"http://x/1\"\n", VELK_MESSAGE_TYPE_MEDIA},
        {"Content-Type: application/sdp\n", VELK_MESSAGE_TYPE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        osip_message_t* request = parsed(receivedText("\"Bob\" <sip:bob@poc.test>", c.header, "x"));
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(velk_message_kind_of_request(request), c.kind);
        osip_message_free(request);
    }
}

TEST(VelkMessageWire, ReceivedMediaMessageKeepsTheSendersIdentity)
{
    struct Case {
        const char* from;
        const char* headers;
        const char* body;
        // Context is 2 when From carries a non-empty group-uri parameter and 1 otherwise;
        // "group-uri=" with nothing after it counts as no group.
        int context;
        const char* group;
        const char* url;
        // Taken from the Content-Type line inside the body, not from the SIP header, which says
        // message/external-body.
        const char* mime;
        const char* warning; // null: none
    } cases[] = {
        {"\"Bob B\" <sip:bob@poc.test;user=phone>", "Content-Type: message/external-body;URL=\"http://c/1\"\n",
         "Content-Type: image/jpeg\r\n\r\n\r\n", 1, "", "http://c/1", "image/jpeg", nullptr},
        {"\"Bob B\" <sip:bob@poc.test;group-uri=sip:team@poc.test>",
         "Content-Type: message/external-body;URL=\"http://c/2\"\n", "Content-Type: image/png\r\n\r\n\r\n", 2,
         "sip:team@poc.test", "http://c/2", "image/png", nullptr},
        {"\"Bob B\" <sip:bob@poc.test;group-uri=>", "Content-Type: message/external-body;URL=\"http://c/3\"\n",
         "Content-Type: image/png\r\n\r\n\r\n", 1, "", "http://c/3", "image/png", nullptr},
        {"\"Bob B\" <sip:bob@poc.test>", "Content-Type: message/external-body\n", "Content-Type: image/png\r\n\r\n\r\n",
         1, "", "", "image/png", "[MediaMessage]: Cannot get external URL from SIP MESSAGE"},
        {"\"Bob B\" <sip:bob@poc.test>", "Content-Type: message/external-body;URL=\"http://c/5\"\n", "\r\n\r\n", 1,
         "", "http://c/5", "", "[MediaMessage]: Cannot get mime type from SIP MESSAGE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + std::string(c.headers));
        LogCapture log;
        osip_message_t* request = parsed(receivedText(c.from, c.headers, c.body));
        ASSERT_NE(request, nullptr);
        VelkMediaMessage message = VelkMediaMessage::fromRequest(request);
        // The request is freed before the checks, so the message must hold its own copies; a
        // pointer into the request would dangle from here on.
        osip_message_free(request);
        EXPECT_EQ(message.type(), VELK_MESSAGE_TYPE_MEDIA);
        EXPECT_STREQ(message.callId(), "1234ABCD@10.0.0.2");
        // The parameters user=phone and group-uri are left out of the peer's URI, so the same
        // person has one URI in a private and in a group message.
        EXPECT_STREQ(message.peer().uri(), "sip:bob@poc.test");
        EXPECT_STREQ(message.peer().name(), "Bob B");
        EXPECT_STREQ(message.localParty().uri(), "sip:alice@poc.test");
        EXPECT_EQ(message.context(), c.context);
        EXPECT_STREQ(message.group().uri(), c.group);
        // Only the group's URI arrives in From, so its name stays empty.
        EXPECT_STREQ(message.group().name(), "");
        if (c.context == 2) {
            EXPECT_EQ(message.group().type(), 2);
        }
        EXPECT_STREQ(message.remoteUrl(), c.url);
        EXPECT_STREQ(message.mimeType(), c.mime);
        EXPECT_EQ(message.flags(), 0u);
        // A missing URL or MIME type is logged and leaves that field empty; the message still
        // comes back with its kind, peer and context.
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning));
        }
    }
}
