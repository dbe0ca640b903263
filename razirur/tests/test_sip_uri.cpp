/*
 * Exercises VelkSipUri in both its forms: built from a text that is parsed on first use, and built
 * from components that are printed on first use. Two tables run many inputs through validate(),
 * the accessors and toString(), and the smaller tests fix the order of calls to show which of them
 * triggers the work. Some tests read the shared data object `d` directly, since its accessors show
 * what is stored without causing a parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "velk_sip_uri.h"

namespace {

struct TextCase {
    const char* text;
    VelkSipUri::Result result;
    const char* user;
    const char* host;
    const char* port;
    const char* transport;
};

// Expected values show what parsing changes: surrounding white space goes, "[::1]" loses its
// brackets and "%20" becomes a space. A tel URI is valid although user and host stay empty, while
// "sip:" and "sip:@" have a scheme and are still invalid.
const TextCase kTextCases[] = {
    {"sip:alice@example.com", VelkSipUri::URI_OK, "alice", "example.com", "", ""},
    {" \t\r\n sip:alice@example.com \v\f ", VelkSipUri::URI_OK, "alice", "example.com", "", ""},
    {"sip:proxy.example.com:5060;transport=tcp", VelkSipUri::URI_OK, "", "proxy.example.com", "5060", "tcp"},
    {"sip:127.0.0.1:5080;transport=udp;lr", VelkSipUri::URI_OK, "", "127.0.0.1", "5080", "udp"},
    {"sips:bob@[::1]:5061", VelkSipUri::URI_OK, "bob", "::1", "5061", ""},
    {"sip:group%20one@poc.example.com", VelkSipUri::URI_OK, "group one", "poc.example.com", "", ""},
    {"sip:carol@example.com;transport", VelkSipUri::URI_OK, "carol", "example.com", "", ""},
    {"tel:+15551234", VelkSipUri::URI_OK, "", "", "", ""},
    {"alice@example.com", VelkSipUri::URI_INVALID, "", "", "", ""},
    {"example.com", VelkSipUri::URI_INVALID, "", "", "", ""},
    {"", VelkSipUri::URI_INVALID, "", "", "", ""},
    {"   ", VelkSipUri::URI_INVALID, "", "", "", ""},
    {":", VelkSipUri::URI_INVALID, "", "", "", ""},
    {"sip:", VelkSipUri::URI_INVALID, "", "", "", ""},
    {"sip:@", VelkSipUri::URI_INVALID, "", "", "", ""},
};

TEST(SipUriText, ParsesComponentsAndValidates)
{
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.text);
        VelkSipUri uri(c.text);
        EXPECT_EQ(c.result, uri.validate());
        EXPECT_STREQ(c.user, uri.user());
        EXPECT_STREQ(c.host, uri.host());
        EXPECT_STREQ(c.port, uri.port());
        EXPECT_STREQ(c.transport, uri.param("transport"));
        // EXPECT_STREQ tells an empty string from null, so an absent parameter has to come back as
        // "". A parameter without a value, as in ";transport", reads the same way.
        EXPECT_STREQ("", uri.param("maddr"));
    }
}

// host() comes first on purpose: it has to trigger the parse by itself, and validate() at the end
// must agree with the components already read.
TEST(SipUriText, AccessorsParseWithoutValidate)
{
    VelkSipUri uri("  sip:alice@example.com:5070;transport=tcp  ");
    EXPECT_STREQ("example.com", uri.host());
    EXPECT_STREQ("5070", uri.port());
    EXPECT_STREQ("tcp", uri.param("transport"));
    EXPECT_STREQ("sip:alice@example.com:5070;transport=tcp", uri.toString());
    EXPECT_EQ(VelkSipUri::URI_OK, uri.validate());
}

// Failure empties the components but not the text: toString() still returns the input, trimmed of
// its outer spaces.
TEST(SipUriText, InvalidTextStillPrintsAsGiven)
{
    VelkSipUri uri(" no colon here ");
    EXPECT_EQ(VelkSipUri::URI_INVALID, uri.validate());
    EXPECT_EQ(VelkSipUri::URI_INVALID, uri.validate()) << "a failed parse must not leave components behind";
    EXPECT_STREQ("", uri.host());
    EXPECT_STREQ("no colon here", uri.toString());
}

struct ComponentCase {
    const char* name;
    VelkSipUri uri;
    VelkSipUri::Result result;
    const char* text;
    // The condition the log must name as failed; null means that the log is not examined for this
    // case.
    const char* assumption;
};

TEST(SipUriComponents, RequiredComponentsAndPrinting)
{
    // Components are checked in the order user, host, scheme, and the first one missing decides
    // the result, so an empty host with an empty scheme reports the host. The user is required
    // only by the constructors that take one. All three empty gives URI_INVALID instead of
    // URI_MISSING_USER, and port 0 counts as a port and is printed as ":0".
    const ComponentCase cases[] = {
        {"user host scheme", VelkSipUri("alice", "example.com", "sip"), VelkSipUri::URI_OK, "sip:alice@example.com", nullptr},
        {"trimmed user and host", VelkSipUri(" alice\t", "\nexample.com ", "sip"), VelkSipUri::URI_OK, "sip:alice@example.com", nullptr},
        {"host port scheme", VelkSipUri("proxy.example.com", 5060, "sip"), VelkSipUri::URI_OK, "sip:proxy.example.com:5060", nullptr},
        {"all four", VelkSipUri("bob", "10.0.0.1", 5080, "sips"), VelkSipUri::URI_OK, "sips:bob@10.0.0.1:5080", nullptr},
        {"port zero", VelkSipUri("10.0.0.1", 0, "sip"), VelkSipUri::URI_OK, "sip:10.0.0.1:0", nullptr},
        {"empty user", VelkSipUri("", "example.com", "sip"), VelkSipUri::URI_MISSING_USER, "", "!velk_str_is_empty(user())"},
        {"blank user", VelkSipUri("  ", "example.com", "sip"), VelkSipUri::URI_MISSING_USER, "", "!velk_str_is_empty(user())"},
        {"null user", VelkSipUri(nullptr, "example.com", "sip"), VelkSipUri::URI_MISSING_USER, "", "!velk_str_is_empty(user())"},
        {"empty host", VelkSipUri("alice", "", "sip"), VelkSipUri::URI_MISSING_HOST, "", "!velk_str_is_empty(host())"},
        {"empty scheme", VelkSipUri("alice", "example.com", ""), VelkSipUri::URI_MISSING_SCHEME, "", "!velk_str_is_empty(scheme())"},
        {"null scheme", VelkSipUri("example.com", 5060, nullptr), VelkSipUri::URI_MISSING_SCHEME, "", "!velk_str_is_empty(scheme())"},
        {"neither host nor scheme", VelkSipUri("alice", "", ""), VelkSipUri::URI_MISSING_HOST, "", "!velk_str_is_empty(host())"},
        {"nothing at all", VelkSipUri("", "", ""), VelkSipUri::URI_INVALID, "", nullptr},
    };
    for (const ComponentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The URIs in the table were built before this capture began, so a line found here comes
        // from validate() or toString() and not from a constructor.
        LogCapture log;
        EXPECT_EQ(c.result, c.uri.validate());
        EXPECT_STREQ(c.text, c.uri.toString());
        if (c.assumption) {
            EXPECT_TRUE(log.contains(std::string("Assumption '") + c.assumption + "' failed in buildUriFromComponents"));
        }
    }
}

TEST(SipUriComponents, ToStringPrintsWithoutValidate)
{
    VelkSipUri uri("alice", "example.com", "sip");
    EXPECT_STREQ("sip:alice@example.com", uri.toString());
    EXPECT_STREQ("alice", uri.user());
    EXPECT_STREQ("", uri.port());
}

// The port goes in as the number 5062 and must come back from the printed text as the string
// "5062".
TEST(SipUriComponents, PrintedTextParsesBack)
{
    VelkSipUri composed("dave", "poc.example.org", 5062, "sip");
    VelkSipUri reparsed(composed.toString());
    EXPECT_EQ(VelkSipUri::URI_OK, reparsed.validate());
    EXPECT_STREQ("dave", reparsed.user());
    EXPECT_STREQ("poc.example.org", reparsed.host());
    EXPECT_STREQ("5062", reparsed.port());
}

TEST(SipUriData, ComponentIsSetOnce)
{
    LogCapture log;
    VelkSipUri uri("alice", "example.com", "sip");
    uri.d->setUser("mallory");
    uri.d->setHost("evil.example.com");
    // The constructor used here takes no port, so "1" is the first value and is kept; "2" is
    // refused like the second user, host and scheme.
    uri.d->setPort("1");
    uri.d->setPort("2");
    uri.d->setScheme("sips");
    EXPECT_STREQ("alice", uri.user());
    EXPECT_STREQ("example.com", uri.host());
    EXPECT_STREQ("1", uri.port());
    EXPECT_STREQ("sip", uri.d->scheme());
    EXPECT_TRUE(log.contains("[VelkSipUri]: Username already set!\n"));
    EXPECT_TRUE(log.contains("[VelkSipUri]: Host already set!\n"));
    EXPECT_TRUE(log.contains("[VelkSipUri]: Port already set!\n"));
    EXPECT_TRUE(log.contains("[VelkSipUri]: Scheme already set!\n"));
}

// A parse triggered by one accessor fills in all the components: after uri.host() the scheme is
// there too, though nobody asked for it.
TEST(SipUriData, DataAccessorsDoNotParse)
{
    VelkSipUri uri("sip:alice@example.com");
    EXPECT_STREQ("", uri.d->host());
    EXPECT_STREQ("", uri.d->scheme());
    EXPECT_STREQ("example.com", uri.host());
    EXPECT_STREQ("sip", uri.d->scheme());
}

TEST(SipUriEmpty, EveryAccessorIsEmpty)
{
    VelkSipUri uri;
    EXPECT_EQ(VelkSipUri::URI_INVALID, uri.validate());
    EXPECT_STREQ("", uri.toString());
    EXPECT_STREQ("", uri.user());
    EXPECT_STREQ("", uri.host());
    EXPECT_STREQ("", uri.port());
    EXPECT_STREQ("", uri.param("transport"));
}

TEST(SipUriSharing, CopiesSeeParsedComponentsBothWays)
{
    VelkSipUri first("sip:alice@example.com:5060");
    VelkSipUri copy(first);
    // Must be read before first.user(), since that call parses for both objects: the copy shares
    // `d` with the original.
    EXPECT_STREQ("", copy.d->user());
    EXPECT_STREQ("alice", first.user());
    EXPECT_STREQ("alice", copy.d->user());

    VelkSipUri other("sip:bob@example.org");
    VelkSipUri assigned;
    assigned = other;
    // Here the parse is triggered through the assigned object and has to show in the source.
    EXPECT_STREQ("example.org", assigned.host());
    EXPECT_STREQ("example.org", other.d->host());

    // Self-assignment must neither release nor replace the shared data, which `other` still uses.
    assigned = assigned;
    EXPECT_EQ(other.d.data(), assigned.d.data());
}

} // namespace
