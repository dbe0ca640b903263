/*
 * Checks the XML writers for PoC settings, escaping, resource lists and group advertisements
 * against exact expected bytes. Each builder hands back a malloc'd string, which the helper take
 * copies and frees, while helpers in the same file spell out the expected document. Resource lists
 * and advertisements are also fed to the matching parsers, so that escaping is proved by what
 * comes back and not by the text alone. Some tests also capture the log, since its lines are part
 * of what is checked.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include <memory>

#include "log_capture.h"
#include "velk_group.h"
#include "velk_user.h"
#include "velk_user_factory.h"
#include "velk_xml_builders.h"
#include "velk_xml_sip.h"
#include "velk_xml_xdm.h"

namespace {

// Takes over the builder's string and frees it, so the caller must not use the pointer again. A
// null is recorded as a failure but read as "", which lets the test go on; free accepts the null.
std::string take(char* text)
{
    EXPECT_NE(text, nullptr);
    std::string copy = text ? text : "";
    free(text);
    return copy;
}

// The expected settings document. The flags come in as the words they are written as, "true" or
// "false", except mode, which is "auto" or "manual".
std::string pocSettings(unsigned long long entity, const char* isb, const char* mode, const char* ipab, const char* sss)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<poc-settings xmlns=\"urn:oma:params:xml:ns:poc:poc-settings\""
                       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                       " xsi:schemaLocation=\"urn:oma:params:xml:ns:poc:poc-settings\">"
                       "<entity id=\"") + std::to_string(entity) + "\">"
        "<isb-settings><incoming-session-barring active=\"" + isb + "\"/></isb-settings>"
        "<am-settings><answer-mode>" + mode + "</answer-mode></am-settings>"
        "<ipab-settings><incoming-personal-alert-barring active=\"" + ipab + "\"/></ipab-settings>"
        "<sss-settings><simultaneous-sessions-support active=\"" + sss + "\"/></sss-settings>"
        "</entity></poc-settings>";
}

// The 12 skips the characters of <entity id=" and stoull then stops at the closing quote, so
// <entity id="1700"> gives 1700.
unsigned long long entityOf(const std::string& document)
{
    size_t at = document.find("<entity id=\"");
    EXPECT_NE(at, std::string::npos);
    return std::stoull(document.substr(at + 12));
}

// The entity counter is process-wide, so the first-document and the byte checks share one test.
TEST(VelkXmlBuildPocSettings, ClockStartedEntityIdsCountUpAndBytesAreExact)
{
    // Reading the clock on both sides of the first call brackets the id even if the second changes
    // in between. This holds only while no earlier test in the process builds a settings document,
    // because the counter would then already have moved on from its start.
    unsigned long long before = static_cast<unsigned long long>(time(nullptr));
    std::string first = take(velk_xml_build_poc_settings(false, false, false, false));
    unsigned long long after = static_cast<unsigned long long>(time(nullptr));
    unsigned long long id = entityOf(first);
    EXPECT_GE(id, before);
    EXPECT_LE(id, after);
    EXPECT_EQ(first, pocSettings(id, "false", "manual", "false", "false"));

    // From here the ids follow from the first: id + 1, id + 2, id + 3, in call order. The two
    // mixed calls after this one tell the outer flags from the middle two, which equal flags could
    // not.
    EXPECT_EQ(take(velk_xml_build_poc_settings(true, true, true, true)),
              pocSettings(id + 1, "true", "auto", "true", "true"));
    EXPECT_EQ(take(velk_xml_build_poc_settings(true, false, false, true)),
              pocSettings(id + 2, "true", "manual", "false", "true"));
    EXPECT_EQ(take(velk_xml_build_poc_settings(false, true, true, false)),
              pocSettings(id + 3, "false", "auto", "true", "false"));
}

TEST(VelkXmlEscape, ReplacesReservedCharactersOnly)
{
    // Input is taken as plain text, so "&amp;" is escaped once more to "&amp;amp;". The apostrophe
    // can stay because the builders quote attributes with double quotes. A carriage return needs a
    // character reference, as an XML parser turns a raw one into a line feed.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain sip:alice@example.net", "plain sip:alice@example.net"},
        {"a&b", "a&amp;b"},
        {"<Team> \"A\"", "&lt;Team&gt; &quot;A&quot;"},
        {"it's", "it's"},
        {"cr\rlf\n", "cr&#13;lf\n"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"&amp;", "&amp;amp;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(velk_xml_escape(c.in)), c.out) << c.in;
    // Null in gives null out, so this case cannot go through take, which counts a null as a
    // failure.
    EXPECT_EQ(velk_xml_escape(nullptr), nullptr);
}

TEST(VelkXmlEscape, LogsInputAndResultAtDebugLevel)
{
    LogCapture log;
    free(velk_xml_escape("a<b"));
    // Stops the test if the count is off, since the lines below index into the list.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].text, "[xml]: Escaping: a<b\n");
    EXPECT_EQ(log.lines()[1].text, "[xml]: Result: a&lt;b\n");
    EXPECT_EQ(log.lines()[0].level, 0);
}

const char kResourceListHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                 "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\""
                                 " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><list>";
const char kResourceListTail[] = "</list></resource-lists>";

TEST(VelkXmlBuildResourceList, OneEntryPerUserInListOrder)
{
    VelkList<VelkUser> users;
    // An empty list of users still gives a complete document, with nothing between the list tags.
    EXPECT_EQ(take(velk_xml_build_resource_list(users)), std::string(kResourceListHead) + kResourceListTail);
    users.append(VelkUser("sip:alice@poc.test", "Alice"));
    users.append(VelkUser("sip:bob@poc.test", "Bob"));
    // Capture starts after the empty call, so the count of 2 below belongs to the call with Alice
    // and Bob.
    LogCapture log;
    EXPECT_EQ(take(velk_xml_build_resource_list(users)),
              std::string(kResourceListHead) + "<entry uri=\"sip:alice@poc.test\" /><entry uri=\"sip:bob@poc.test\" />" +
                  kResourceListTail);
    EXPECT_TRUE(log.contains("[xml]: Resource list for 2 contacts\n"));
    EXPECT_TRUE(log.contains("[xml]: Resource list contact: sip:bob@poc.test\n"));
    EXPECT_TRUE(log.contains("[xml]: Resource list returnning\n"));
}

// A URI from a directory document or a message must not add invitees to an ad-hoc call.
TEST(VelkXmlBuildResourceList, UriCannotBreakOutOfItsAttribute)
{
    VelkList<VelkUser> users;
    users.append(VelkUser("sip:a@poc.test?x=1&y=2", ""));
    // Written raw, this URI would close its own attribute and entry and open another, and the
    // document would read back as three entries instead of two.
    users.append(VelkUser("sip:b@poc.test\" /><entry uri=\"sip:intruder@evil.test", ""));
    std::string text = take(velk_xml_build_resource_list(users));
    EXPECT_NE(text.find("<entry uri=\"sip:a@poc.test?x=1&amp;y=2\" />"), std::string::npos) << text;

    // Read back with the engine's own reader: two entries, the URIs intact.
    VelkUserFactory factory;
    std::string asBuddyList = text;
    // The builder writes its list without a name, so the buddy list's name is put in before the
    // buddy list parser reads it. The 6 is the length of <list>.
    asBuddyList.replace(asBuddyList.find("<list>"), 6, "<list name=\"oma_pocbuddylist\">");
    VelkList<VelkUser> parsed;
    velk_xml_parse_buddy_list(parsed, asBuddyList.c_str(), &factory);
    ASSERT_EQ(parsed.size(), 2);
    EXPECT_STREQ(parsed.at(0).uri(), "sip:a@poc.test?x=1&y=2");
    EXPECT_STREQ(parsed.at(1).uri(), "sip:b@poc.test\" /><entry uri=\"sip:intruder@evil.test");
}

// The expected advertisement, white space included: every line but the first starts with twelve
// spaces, and the text ends in a line feed. Name and URI go in as given, so callers pass them
// already escaped.
std::string groupAdvertisement(const char* type, const char* name, const char* uri)
{
    const std::string pad = "            ";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
        pad + "<group-advertisement\n" +
        pad + "xmlns=\"urn:oma:xml:poc:group-advertisement\"\n" +
        pad + "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n" +
        pad + "xsi:schemaLocation=\"urn:oma:xml:poc:group-advertisement\">\n" +
        pad + "<note></note>\n" +
        pad + "<group type=\"" + type + "\">\n" +
        pad + "<display-name>" + name + "</display-name>\n" +
        pad + "<uri>" + uri + "</uri>\n" +
        pad + "</group>\n" +
        pad + "</group-advertisement>\n";
}

TEST(VelkXmlBuildGroupAdvertisement, ExactBytesForEachType)
{
    // Types 1 and 2 share the word "dialed-out", so the document does not tell them apart; the log
    // line checked below does, as it carries the number.
    const struct {
        int type;
        const char* word;
    } cases[] = {{0, "dialed-in"}, {1, "dialed-out"}, {2, "dialed-out"}};
    for (const auto& c : cases) {
        VelkGroup group("sip:team@poc.test", "Team");
        group.setType(c.type);
        LogCapture log;
        EXPECT_EQ(take(velk_xml_build_group_advertisement(group)), groupAdvertisement(c.word, "Team", "sip:team@poc.test"));
        EXPECT_TRUE(log.contains("[xml]: GA payload: group type: " + std::to_string(c.type) + " (chat:0)\n"));
    }
}

TEST(VelkXmlBuildGroupAdvertisement, EscapesNameAndUriAndParsesBack)
{
    VelkGroup group("sip:r&d@poc.test", "<R&D> \"core\"");
    group.setType(0);
    std::string text = take(velk_xml_build_group_advertisement(group));
    EXPECT_EQ(text, groupAdvertisement("dialed-in", "&lt;R&amp;D&gt; &quot;core&quot;", "sip:r&amp;d@poc.test"));

    // The parser returns a group that the caller owns, hence the unique_ptr.
    std::unique_ptr<VelkGroup> parsed(velk_xml_parse_group_advertisement(text.c_str()));
    ASSERT_TRUE(parsed);
    EXPECT_STREQ(parsed->uri(), group.uri());
    EXPECT_STREQ(parsed->name(), group.name());
    EXPECT_EQ(parsed->type(), 0);

    group.setType(1);
    // The string from take is a temporary that lives to the end of the whole statement, so its
    // c_str() stays valid while the parser runs.
    parsed.reset(velk_xml_parse_group_advertisement(take(velk_xml_build_group_advertisement(group)).c_str()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type(), 1);
}

TEST(VelkXmlBuildGroupAdvertisement, EmptyNameAndUriAreWrittenEmpty)
{
    VelkGroup group("", "");
    // Type 0 is set here so that "dialed-in" can come only from the group; the null group below
    // has no type set and is written as "dialed-out".
    group.setType(0);
    EXPECT_EQ(take(velk_xml_build_group_advertisement(group)), groupAdvertisement("dialed-in", "", ""));
    EXPECT_EQ(take(velk_xml_build_group_advertisement(VelkGroup())), groupAdvertisement("dialed-out", "", ""))
        << "a null group reads as type 2";
}

} // namespace
