/*
 * Builds SIP requests, responses, Contact values and digest headers through the velk functions,
 * then prints them or inspects their libosip2 fields against fixed expectations. Text that goes
 * the other way is parsed with libosip2 first and handed to the engine's checks and readers, so a
 * failure there comes from the engine's own rules. Tables of cases drive most tests, with the case
 * named by SCOPED_TRACE. Nearly everything works on bare messages that the test itself frees; the
 * test of the core's own builders starts a SipHarness and does its work inside onLoop. Parsing
 * needs the libosip2 tables, so kParserReady is initialised before any test runs.
 */
#include <gtest/gtest.h>

#include <string>

#include <osipparser2/osip_port.h>

#include "test_sip_support.h"
#include "velk_sip.h"
#include "velk_sip_auth.h"
#include "velk_sip_message.h"

namespace {

// The parser's tables are set up by the stack; these tests parse without one.
const int kParserReady = parser_init();

// Returns null when the builder refuses, otherwise a message the caller must release with
// osip_message_free. The fixed arguments are what the expected fragments in the test below are
// written against, so a change here has to be made there too.
osip_message_t* buildRequest(const char* nickname, velk_transport_t transport, bool nat)
{
    osip_message_t* request = nullptr;
    const int built = velk_message_new_request(&request, "OPTIONS", "sip:poc.test", "sip:alice@poc.test", nickname,
                                               "ABC@10.0.0.1", 7, VELK_SIP_USER_AGENT_PRODUCT, "dev-1",
                                               "10.0.0.1", 5070, transport, nat);
    return built ? request : nullptr;
}

// A fragment in present has to occur somewhere in the printed request and one in absent nowhere,
// so the order of the headers doesn't matter.
struct HeaderCase {
    const char* name;
    const char* nickname;
    velk_transport_t transport;
    bool nat;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST(SipRequestBuilder, HeadersFollowTransportNatAndNickname)
{
    // The three inputs act on different places. nat adds rport to the Via; the transport sets the
    // Contact's transport parameter, or leaves it out for automatic, while the Via reads UDP even
    // in the TCP case; the nickname is quoted in Contact and From, with an inner quote escaped.
    // The branch and the From tag are matched up to their fixed beginnings because what follows is
    // generated.
    const HeaderCase cases[] = {
        {"nat on, tcp", "Alice", VELK_TRANSPORT_TCP, true,
         {"Via: SIP/2.0/UDP 10.0.0.1:5070;rport;branch=z9hG4bK",
          "Contact: \"Alice\" <sip:alice@10.0.0.1:5070;transport=TCP>;+g.poc.talkburst;+g.poc.groupad;q=0.8",
          "CSeq: 7 OPTIONS", "Call-ID: ABC@10.0.0.1", "Max-Forwards: 70",
          "User-Agent: PoC-client/OMA1.0 Quorin-VELK/v3.2 dev-1", "Allow: INVITE,ACK,CANCEL,BYE,NOTIFY,REFER,MESSAGE",
          "Require: pref,recipient-list-invite,multiple-refer,norefersub", "Supported: timer",
          "Accept-Contact: *;+g.poc.talkburst;require;explicit", "From: \"Alice\" <sip:alice@poc.test>;tag="},
         {}},
        {"nat off, udp", "Alice", VELK_TRANSPORT_UDP, false,
         {"Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK", "<sip:alice@10.0.0.1:5070;transport=UDP>"},
         {"rport"}},
        {"automatic", "Alice", VELK_TRANSPORT_AUTOMATIC, false, {"<sip:alice@10.0.0.1:5070>;+g.poc"}, {"transport="}},
        {"quote in nickname", "Al\"ice", VELK_TRANSPORT_AUTOMATIC, false, {"From: \"Al\\\"ice\" <sip:alice@poc.test>"}, {}},
        {"empty nickname", "", VELK_TRANSPORT_AUTOMATIC, false, {"From: \"\" <sip:alice@poc.test>"}, {}},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        osip_message_t* request = buildRequest(c.nickname, c.transport, c.nat);
        // A fatal check, since printing and freeing below need a message.
        ASSERT_NE(nullptr, request);
        const std::string text = printed(request);
        for (const std::string& fragment : c.present)
            EXPECT_NE(std::string::npos, text.find(fragment)) << fragment << "\n" << text;
        for (const std::string& fragment : c.absent)
            EXPECT_EQ(std::string::npos, text.find(fragment)) << fragment << "\n" << text;
        EXPECT_EQ(std::string::npos, text.find("To:")) << "callers set To themselves";
        osip_message_free(request);
    }
}

// Gives the first Contact as text, or an empty string when the message has none or it can't be
// printed. The empty string is what the test below compares with for a value that was refused.
std::string contactOf(osip_message_t* message)
{
    osip_contact_t* contact = nullptr;
    char* text = nullptr;
    if (osip_message_get_contact(message, 0, &contact) < 0 || !contact || osip_contact_to_str(contact, &text) != 0)
        return std::string();
    // The printed text belongs to libosip2's allocator, so it is copied before osip_free releases
    // it.
    std::string value(text);
    osip_free(text);
    return value;
}

/* Each Contact follows the values of its own call, also when only one of them changed since
 * the call before, and a value that fails its check adds no Contact at all. */
TEST(SipHeaderUtilities, ContactFollowsEveryChangeFromOneMessageToTheNext)
{
    // The order of the rows is part of the test. The second repeats the first, then the address,
    // port, transport, nickname and URI change one at a time, so a value kept from the call before
    // would show up in the next row. The refused URI comes before the last row to show that a
    // failure neither reuses the earlier Contact nor spoils the following one.
    struct ContactCase {
        const char* uri;
        const char* nickname;
        const char* ip;
        unsigned port;
        velk_transport_t transport;
        const char* expected; // before the feature tags; none: no Contact
    } cases[] = {
        {"sip:alice@poc.test", "Alice", "10.0.0.1", 5070, VELK_TRANSPORT_TCP, "\"Alice\" <sip:alice@10.0.0.1:5070;transport=TCP>"},
        {"sip:alice@poc.test", "Alice", "10.0.0.1", 5070, VELK_TRANSPORT_TCP, "\"Alice\" <sip:alice@10.0.0.1:5070;transport=TCP>"},
        {"sip:alice@poc.test", "Alice", "192.0.2.7", 5070, VELK_TRANSPORT_TCP, "\"Alice\" <sip:alice@192.0.2.7:5070;transport=TCP>"},
        {"sip:alice@poc.test", "Alice", "192.0.2.7", 40000, VELK_TRANSPORT_TCP, "\"Alice\" <sip:alice@192.0.2.7:40000;transport=TCP>"},
        {"sip:alice@poc.test", "Alice", "192.0.2.7", 40000, VELK_TRANSPORT_UDP, "\"Alice\" <sip:alice@192.0.2.7:40000;transport=UDP>"},
        {"sip:alice@poc.test", "Ally", "192.0.2.7", 40000, VELK_TRANSPORT_UDP, "\"Ally\" <sip:alice@192.0.2.7:40000;transport=UDP>"},
        {"sip:bob@poc.test", "Ally", "192.0.2.7", 40000, VELK_TRANSPORT_UDP, "\"Ally\" <sip:bob@192.0.2.7:40000;transport=UDP>"},
        {"not a uri", "Ally", "192.0.2.7", 40000, VELK_TRANSPORT_UDP, nullptr},
        {"sip:bob@poc.test", "Ally", "192.0.2.7", 40000, VELK_TRANSPORT_AUTOMATIC, "\"Ally\" <sip:bob@192.0.2.7:40000>"},
    };
    for (const ContactCase& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + c.ip + ":" + std::to_string(c.port));
        osip_message_t* message = nullptr;
        // A new message per row keeps position 0, which contactOf reads, for the Contact added in
        // this row.
        ASSERT_EQ(0, osip_message_init(&message));
        velk_sip_message_set_contact(message, c.uri, c.nickname, c.ip, c.port, c.transport);
        // The feature tags are appended inside the first branch of the conditional, so a null
        // expectation compares with a plain empty string.
        EXPECT_EQ(c.expected ? std::string(c.expected) + ";+g.poc.talkburst;+g.poc.groupad;q=0.8" : std::string(),
                  contactOf(message));
        osip_message_free(message);
    }
}

// Three calls that each spoil one argument of an otherwise usable request: the request URI, the
// method, and the port, where 70000 is beyond the largest port, 65535.
TEST(SipRequestBuilder, RefusesWhatCannotBeARequest)
{
    // Shared by the three calls, so the single check at the end shows that none of them left a
    // message behind to be freed.
    osip_message_t* request = nullptr;
    EXPECT_EQ(0, velk_message_new_request(&request, "OPTIONS", "not a uri", "sip:alice@poc.test", "", "A@h", 1,
                                          "p", "i", "10.0.0.1", 5070, 0, false));
    EXPECT_EQ(0, velk_message_new_request(&request, "", "sip:poc.test", "sip:alice@poc.test", "", "A@h", 1, "p",
                                          "i", "10.0.0.1", 5070, 0, false));
    EXPECT_EQ(0, velk_message_new_request(&request, "OPTIONS", "sip:poc.test", "sip:alice@poc.test", "", "A@h", 1,
                                          "p", "i", "10.0.0.1", 70000, 0, false));
    EXPECT_EQ(nullptr, request);
}

TEST(SipCoreBuilders, CSeqAdvancesAndResponsesKeepOrAddToTags)
{
    SipHarness sip;
    sip.configure("alice", "poc.test", "pw", "sip:127.0.0.1:5999;transport=tcp", VELK_TRANSPORT_TCP);
    // A failed ASSERT in here returns from the lambda, not from the test body.
    sip.onLoop([&] {
        sip.core->net->setNattedIp("10.0.0.1"); // what a connect would have stored
        osip_message_t* first = nullptr;
        osip_message_t* second = nullptr;
        ASSERT_EQ(1, velk_sip_new_request_message(sip.core, &first, "MESSAGE", "sip:bob@poc.test"));
        // The refused URI still consumes a CSeq number: if first got 41, this call used 42 and the
        // next request carries 43. The comparison below is cut to 16 bits, so after 65534 the
        // number two further on is 0.
        ASSERT_EQ(0, velk_sip_new_request_message(sip.core, &second, "MESSAGE", "::bad::"));
        ASSERT_EQ(1, velk_sip_new_request_message(sip.core, &second, "OPTIONS", "sip:bob@poc.test"));
        // A request that failed still used up its number.
        EXPECT_EQ(static_cast<uint16_t>(atoi(first->cseq->number) + 2), atoi(second->cseq->number));
        // Two requests from one core must not share a Call-ID, or their answers could be mixed up.
        EXPECT_STRNE(first->call_id->number, second->call_id->number);

        // The response takes its To from the request, and the request builder leaves To out, so
        // one without a tag is set here first.
        velk_sip_message_set_to(first, "sip:bob@poc.test", nullptr);
        osip_message_t* response = nullptr;
        ASSERT_EQ(1, velk_sip_new_response_message(sip.core, first, 200, "OK", &response));
        osip_generic_param_t* tag = nullptr;
        // The To had no tag, so the response builder must have added one.
        EXPECT_EQ(OSIP_SUCCESS, osip_to_get_tag(response->to, &tag));
        osip_message_free(response);

        // For the next check the tag has to land on the To of first, which is where it goes as
        // long as second has none. The message takes over the string and releases it with
        // libosip2's allocator, hence osip_strdup.
        osip_to_set_tag(second->to ? second->to : first->to, osip_strdup("peer-tag"));
        // Now that the request's To carries a tag, the response has to repeat it instead of making
        // a new one.
        ASSERT_EQ(1, velk_sip_new_response_message(sip.core, first, 481, "Gone", &response));
        ASSERT_EQ(OSIP_SUCCESS, osip_to_get_tag(response->to, &tag));
        EXPECT_STREQ("peer-tag", tag->gvalue);
        // Max-Forwards belongs to requests and must not be carried over into a response.
        EXPECT_EQ(std::string::npos, printed(response).find("Max-Forwards"));
        osip_message_free(response);

        // A refused value reports -2 and leaves the message fit for the valid call that follows.
        EXPECT_EQ(-2, velk_sip_message_set_call_id(first, ""));
        EXPECT_EQ(0, velk_sip_message_set_call_id(first, "new@1.2.3.4"));
        // libosip2 stores a Call-ID in two parts, split at the @, so number holds "new" and the
        // host is kept apart.
        EXPECT_STREQ("new", first->call_id->number);
        osip_message_free(first);
        osip_message_free(second);
    });
}

/* The RFC 2617 example, and the same request without qop. */
TEST(SipDigest, ResponsesMatchKnownValues)
{
    EXPECT_EQ("6629fae49393a05397450978507c4ef1",
              velk_sip_auth_response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                     "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth")
                  .toStdString());
    // Without qop the hash leaves out the nonce count, the client nonce and the qop, so the same
    // credentials and nonce give a different result from the one above.
    EXPECT_EQ("670fd8c2df070c60b045671b8b24ff02",
              velk_sip_auth_response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                     "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", "", "")
                  .toStdString());
}

// built tells whether a header can be made from the challenge at all; qop tells whether that
// header must carry the qop with its client nonce and nonce count.
struct ChallengeCase {
    const char* name;
    const char* header;
    bool built;
    bool qop;
};

TEST(SipDigest, HeaderFollowsTheChallengesQop)
{
    // A challenge offering just auth-int is still answered with a qop. An unknown qop is refused
    // outright; it does not fall back to the form without one.
    const ChallengeCase cases[] = {
        {"qop auth", "Digest realm=\"poc.test\", nonce=\"abc\", qop=\"auth\"", true, true},
        {"auth-int only", "Digest realm=\"poc.test\", nonce=\"abc\", qop=\"auth-int\"", true, true},
        {"no qop", "Digest realm=\"poc.test\", nonce=\"abc\", opaque=\"op\"", true, false},
        {"unknown qop", "Digest realm=\"poc.test\", nonce=\"abc\", qop=\"other\"", false, false},
    };
    for (const ChallengeCase& c : cases) {
        SCOPED_TRACE(c.name);
        osip_www_authenticate_t* challenge = nullptr;
        osip_www_authenticate_init(&challenge);
        ASSERT_EQ(OSIP_SUCCESS, osip_www_authenticate_parse(challenge, c.header));
        osip_authorization_t* first = nullptr;
        osip_authorization_t* second = nullptr;
        const int built = velk_sip_auth_digest(nullptr, challenge, "sip:alice@poc.test", "pw", "REGISTER",
                                               "sip:poc.test", &first);
        ASSERT_EQ(c.built ? 1 : 0, built);
        if (built) {
            // A second header from the same challenge and credentials, to tell what varies between
            // calls from what is fixed.
            ASSERT_EQ(1, velk_sip_auth_digest(nullptr, challenge, "sip:alice@poc.test", "pw", "REGISTER",
                                              "sip:poc.test", &second));
            EXPECT_EQ(c.qop, first->message_qop != nullptr);
            EXPECT_EQ(c.qop, first->cnonce != nullptr);
            if (c.qop) {
                EXPECT_STREQ("00000001", first->nonce_count);
                EXPECT_STRNE(first->cnonce, second->cnonce) << "each header has a client nonce of its own";
            } else {
                EXPECT_EQ(nullptr, first->nonce_count);
                // With no client nonce in the hash nothing varies, so equal inputs must give an
                // equal response.
                EXPECT_STREQ(first->response, second->response);
            }
            // Copied before the header is described, so that the comparison after it would notice
            // a response changed or blanked in place. The description itself must not contain the
            // response.
            const std::string response = first->response;
            const std::string described = velk_sip_auth_describe(first).toStdString();
            EXPECT_EQ(std::string::npos, described.find(response)) << described;
            EXPECT_EQ(response, first->response) << "describing leaves the header as it was";
            osip_authorization_free(first);
            osip_authorization_free(second);
        }
        osip_www_authenticate_free(challenge);
    }
}

struct CheckCase {
    const char* name;
    const char* header; // replaces the marked line of the template
    int result;
};

/* The parser takes these; the engine's bounds must not. */
TEST(SipMessageCheck, BoundsWhatTheParserAccepts)
{
    // The huge CSeq is 2 to the power 65, which becomes 0 when cut to 64 or 32 bits, so a
    // conversion that wraps would let it pass. Likewise 4294967296 would wrap to a harmless
    // Expires of 0, while 4294967295, one less, is the largest that has to be accepted. For CSeq
    // the refusals begin at 2147483648.
    const CheckCase cases[] = {
        {"plain", "Subject: hi", VELK_SIP_CHECK_OK},
        {"negative Content-Length", "Content-Length: -999", VELK_SIP_CHECK_CONTENT_LENGTH},
        {"huge Content-Length", "Content-Length: 99999999999", VELK_SIP_CHECK_CONTENT_LENGTH},
        {"huge CSeq", "CSeq: 36893488147419103232 OPTIONS", VELK_SIP_CHECK_CSEQ},
        {"CSeq of 2^31", "CSeq: 2147483648 OPTIONS", VELK_SIP_CHECK_CSEQ},
        {"Expires beyond 2^32", "Expires: 4294967296", VELK_SIP_CHECK_EXPIRES},
        {"Expires negative", "Expires: -1", VELK_SIP_CHECK_EXPIRES},
        {"Max-Forwards 256", "Max-Forwards: 256", VELK_SIP_CHECK_MAX_FORWARDS},
        {"Max-Forwards text", "Max-Forwards: ten", VELK_SIP_CHECK_MAX_FORWARDS},
        {"largest valid", "Expires: 4294967295", VELK_SIP_CHECK_OK},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = sipText(
            "OPTIONS sip:alice@poc.test SIP/2.0\n"
            "Via: SIP/2.0/TCP 10.0.0.9:5060;branch=z9hG4bKcheck\n"
            "From: <sip:bob@poc.test>;tag=1\n"
            "To: <sip:alice@poc.test>\n"
            "Call-ID: check@10.0.0.9\n"
            "CSeq: 1 OPTIONS\n"
            "Max-Forwards: 70\n"
            "MARK\n"
            "\n");
        std::string header(c.header);
        // The template already has a CSeq, so this case overwrites that line, 15 characters long,
        // instead of adding a second one. The comma keeps both assignments under the if; the
        // marked line then gets a harmless Subject.
        if (header.rfind("CSeq:", 0) == 0)
            text.replace(text.find("CSeq: 1 OPTIONS"), 15, header), header = "Subject: x";
        // The same for the 16 characters of the template's Max-Forwards line. After a CSeq case
        // the header has become the Subject, so this doesn't match.
        if (header.rfind("Max-Forwards:", 0) == 0)
            text.replace(text.find("Max-Forwards: 70"), 16, header), header = "Subject: x";
        text.replace(text.find("MARK"), 4, header);
        osip_message_t* message = nullptr;
        osip_message_init(&message);
        // Parsing has to succeed, otherwise the case would say nothing about the engine's own
        // check.
        ASSERT_EQ(OSIP_SUCCESS, osip_message_parse(message, text.data(), text.size())) << text;
        EXPECT_EQ(c.result, velk_sip_message_check(message)) << text;
        osip_message_free(message);
    }
}

TEST(SipMessageReaders, CallerComesFromAssertedIdentityElseFrom)
{
    // From and P-Asserted-Identity name different users, so the result shows which one was read.
    // The asserted one also has escaped quotes in its name and a URI parameter, to test how both
    // are reduced.
    const std::string withPai = sipText(
        "MESSAGE sip:alice@poc.test SIP/2.0\n"
        "Via: SIP/2.0/TCP 10.0.0.9:5060;branch=z9hG4bKr\n"
        "From: \"Forged\" <sip:mallory@poc.test>;tag=1\n"
        "To: <sip:alice@poc.test>\n"
        "P-Asserted-Identity: \"Bob \\\"B\\\"\" <sip:bob@poc.test;user=phone>\n"
        "Call-ID: r@10.0.0.9\n"
        "CSeq: 1 MESSAGE\n"
        "Content-Type: message/external-body;URL=\"http://x/y.jpg\"\n"
        "Content-Length: 0\n\n");
    osip_message_t* message = nullptr;
    osip_message_init(&message);
    ASSERT_EQ(OSIP_SUCCESS, osip_message_parse(message, withPai.data(), withPai.size()));
    VelkUser caller = velk_sip_message_get_caller(message);
    // The user=phone parameter is dropped from the URI, and the name below comes back without its
    // outer quotes and backslashes.
    EXPECT_STREQ("sip:bob@poc.test", caller.uri());
    EXPECT_STREQ("Bob \"B\"", caller.name());
    EXPECT_EQ("http://x/y.jpg", velk_sip_message_get_content_type_param(message, "URL").toStdString());
    // With null as the last argument the main type alone decides, so message/external-body matches
    // "message".
    EXPECT_TRUE(velk_sip_message_content_type_is(message, "message", nullptr));
    EXPECT_FALSE(velk_sip_message_content_type_is(message, "text", nullptr));
    osip_header_t* pai = nullptr;
    const int position = osip_message_header_get_byname(message, "P-Asserted-Identity", 0, &pai);
    ASSERT_GE(position, 0);
    // Removing takes the header out of the list without freeing it, so it is freed separately.
    // Freed while still in the list, it would be freed again with the message.
    osip_list_remove(&message->headers, position);
    osip_header_free(pai);
    // Without the asserted identity the same message falls back to From.
    EXPECT_STREQ("sip:mallory@poc.test", velk_sip_message_get_caller(message).uri());
    osip_message_free(message);
}

TEST(SipMessageReaders, InnerTypeOfAnExternalBodyIsReadOnlyFromAPartThatNamesItOnce)
{
    // A part naming its type twice is refused before libosip2 reads it: libosip2 drops the
    // first type it read without freeing it, which a peer could repeat at every message.
    struct InnerCase {
        const char* name;
        const char* part;
        // Empty when no type may be taken from the part.
        const char* type;
    };
    // The second row spells the repeated name in different case, so the comparison has to ignore
    // case. The third has just longer names that begin like Content-Type, and these give no type
    // either.
    const InnerCase cases[] = {
        {"one type", "Content-Type: image/png\r\nContent-ID: <a@b>\r\n\r\n\r\n", "image/png"},
        {"two types", "Content-Type: image/png\r\ncontent-type: image/jpeg\r\n\r\n\r\n", ""},
        {"a longer name twice", "Content-Typex: image/png\r\nCONTENT-TYPE-2: image/gif\r\n\r\n\r\n", ""},
        {"no type", "Content-ID: <a@b>\r\n\r\n\r\n", ""},
    };
    for (const InnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string part(c.part);
        // The part is appended as it stands, with its own line ends, after the head has gone
        // through sipText, so that Content-Length matches its exact size: the last row's part is
        // 17 characters plus three line ends of two, 23 in all.
        std::string text = sipText("MESSAGE sip:alice@poc.test SIP/2.0\n"
                                   "Via: SIP/2.0/TCP 10.0.0.9:5060;branch=z9hG4bKin\n"
                                   "From: <sip:bob@poc.test>;tag=1\n"
                                   "To: <sip:alice@poc.test>\n"
                                   "Call-ID: inner@10.0.0.9\n"
                                   "CSeq: 1 MESSAGE\n"
                                   "Content-Type: message/external-body;URL=\"http://x/y.png\"\n"
                                   "Content-Length: ") +
                           std::to_string(part.size()) + "\r\n\r\n" + part;
        osip_message_t* message = nullptr;
        osip_message_init(&message);
        ASSERT_EQ(OSIP_SUCCESS, osip_message_parse(message, text.data(), text.size())) << text;
        EXPECT_EQ(c.type, velk_sip_message_get_inner_mime_type(message).toStdString());
        osip_message_free(message);
    }
}

} // namespace
