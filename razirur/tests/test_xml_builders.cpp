#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "velk_xml_builders.h"

namespace {

std::string take(char* text)
{
    EXPECT_NE(text, nullptr);
    std::string copy = text ? text : "";
    free(text);
    return copy;
}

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

unsigned long long entityOf(const std::string& document)
{
    size_t at = document.find("<entity id=\"");
    EXPECT_NE(at, std::string::npos);
    return std::stoull(document.substr(at + 12));
}

// The entity counter is process-wide, so the first-document and the byte checks share one test.
TEST(VelkXmlBuildPocSettings, ClockStartedEntityIdsCountUpAndBytesAreExact)
{
    unsigned long long before = static_cast<unsigned long long>(time(nullptr));
    std::string first = take(velk_xml_build_poc_settings(false, false, false, false));
    unsigned long long after = static_cast<unsigned long long>(time(nullptr));
    unsigned long long id = entityOf(first);
    EXPECT_GE(id, before);
    EXPECT_LE(id, after);
    EXPECT_EQ(first, pocSettings(id, "false", "manual", "false", "false"));

    EXPECT_EQ(take(velk_xml_build_poc_settings(true, true, true, true)),
              pocSettings(id + 1, "true", "auto", "true", "true"));
    EXPECT_EQ(take(velk_xml_build_poc_settings(true, false, false, true)),
              pocSettings(id + 2, "true", "manual", "false", "true"));
    EXPECT_EQ(take(velk_xml_build_poc_settings(false, true, true, false)),
              pocSettings(id + 3, "false", "auto", "true", "false"));
}

TEST(VelkXmlEscape, ReplacesReservedCharactersOnly)
{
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
    EXPECT_EQ(velk_xml_escape(nullptr), nullptr);
}

TEST(VelkXmlEscape, LogsInputAndResultAtDebugLevel)
{
    LogCapture log;
    free(velk_xml_escape("a<b"));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].text, "[xml]: Escaping: a<b\n");
    EXPECT_EQ(log.lines()[1].text, "[xml]: Result: a&lt;b\n");
    EXPECT_EQ(log.lines()[0].level, 0);
}

} // namespace
