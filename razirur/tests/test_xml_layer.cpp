/*
 * Tests the wrapper around libxml2 that the parsers build on: first parsing and refusal of
 * documents, then XPath queries over them. A Document is made from bytes and reports whether it is
 * valid; an XPath is made from a Document, needs its prefixes registered before a query can use
 * them, and returns node sets. Failures show as invalid objects or null values, not as exceptions.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_xml_support.h"
#include "velk_xml.h"

namespace {

TEST(VelkXmlDocument, RefusesEveryHostileDocumentWithALogLine)
{
    for (const HostileDocument& hostile : hostileDocuments()) {
        LogCapture log;
        VelkXml::Document doc(hostile.text.data(), hostile.text.size());
        EXPECT_FALSE(doc.isValid()) << hostile.name;
        EXPECT_FALSE(doc.error().isEmpty()) << hostile.name;
        EXPECT_TRUE(log.contains("[xml]: Document refused: ")) << hostile.name;
    }
}

TEST(VelkXmlDocument, ModerateNestingAndPredefinedEntitiesStillParse)
{
    // Goes with the refusal test above: 200 levels must still be accepted, so a depth limit may
    // not be set below that.
    std::string nested = deeplyNested(200);
    VelkXml::Document deep(nested.data(), nested.size());
    EXPECT_TRUE(deep.isValid()) << deep.error().constData();

    VelkXml::Document doc("<a x='1 &amp; 2'>&lt;b&gt; &#65;<![CDATA[<c>]]></a>");
    ASSERT_TRUE(doc.isValid());
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(VelkXml::attribute(root, "x"), QByteArray("1 & 2"));
    // Entities, the character reference and CDATA join into one text: "<b> ", then "A" from &#65;,
    // then "<c>" taken literally.
    EXPECT_EQ(VelkXml::text(root), QByteArray("<b> A<c>"));
    EXPECT_TRUE(VelkXml::attribute(root, "missing").isNull());
}

TEST(VelkXmlDocument, ParsesOnlyTheGivenBytes)
{
    const char text[] = "<a>1</a><b>garbage after the given length";
    // The 8 bytes are exactly <a>1</a>, so the parser must stop there; read to its end, the same
    // text has a second root and is refused.
    VelkXml::Document doc(text, 8);
    EXPECT_TRUE(doc.isValid());
    VelkXml::Document whole(text);
    EXPECT_FALSE(whole.isValid());
}

TEST(VelkXmlXPath, PrefixesRelativeQueriesAndBadExpressions)
{
    VelkXml::Document doc("<r xmlns='urn:x'><e n='1'><v>one</v></e><e n='2'><v>two</v></e></r>");
    ASSERT_TRUE(doc.isValid());
    VelkXml::XPath xpath(doc);
    ASSERT_TRUE(xpath.isValid());
    EXPECT_EQ(xpath.query("//e").size(), 0) << "elements in a namespace need a prefix";
    ASSERT_TRUE(xpath.registerNamespace("x", "urn:x"));
    VelkXml::NodeSet entries = xpath.query("//x:r/x:e");
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(xpath.firstText("x:v", entries.at(1)), QByteArray("two"));
    EXPECT_EQ(xpath.firstText("//x:v"), QByteArray("one")) << "absolute again after a relative query";
    EXPECT_TRUE(xpath.firstText("x:none", entries.at(0)).isNull());
    // Indexes start at 0, so 2 is one past the last of the two entries and gives null.
    EXPECT_EQ(entries.at(2), nullptr);

    VelkXml::NodeSet broken = xpath.query("//x:e[");
    EXPECT_FALSE(broken.isValid());
    EXPECT_FALSE(xpath.query("count(//x:e)").isValid()) << "only node sets are results";
    EXPECT_FALSE(xpath.query("//y:e").isValid()) << "unregistered prefix";
}

TEST(VelkXmlXPath, InvalidDocumentGivesAnInvalidContext)
{
    // The root is not closed, so there is no document to query and every call on the context has
    // to fail quietly.
    VelkXml::Document doc("<a>");
    VelkXml::XPath xpath(doc);
    EXPECT_FALSE(xpath.isValid());
    EXPECT_FALSE(xpath.registerNamespace("a", "urn:a"));
    EXPECT_FALSE(xpath.query("//a").isValid());
}

} // namespace
