// The buddy list read from its cached file as a stream gives what the tree parser gives for
// the file's text, whatever the document.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_xml_support.h"
#include "velk_user.h"
#include "velk_user_factory.h"
#include "velk_xml.h"
#include "velk_xml_buddy_stream.h"
#include "velk_xml_xdm.h"

namespace {

// Two reads are equal when URIs and names match index for index, so a lost, extra or reordered
// user makes them differ, and so does a name attached to the wrong entry.
struct Read {
    std::vector<std::string> uris, names;
    bool operator==(const Read& o) const { return uris == o.uris && names == o.names; }
};

// Copies the text into std::string, so that the comparison is of characters and not of pointers
// into two separate sets of users.
Read readOf(const VelkList<VelkUser>& users)
{
    Read read;
    for (const VelkUser& user : users.elements()) {
        read.uris.push_back(user.uri());
        read.names.push_back(user.name());
    }
    return read;
}

std::vector<std::pair<std::string, std::string>> documents()
{
    const std::string ns = "urn:ietf:params:xml:ns:resource-lists";
    // One list holding the spots where a streaming reader could part from the tree: a name broken
    // up by a comment and a foreign element, a second name for the same entry, an escaped URI, a
    // foreign attribute and a foreign entry, an empty URI, CDATA, and an entry inside an entry.
    const std::string entries = "<list name=\"oma_pocbuddylist\"><entry uri=\"sip:eve@poc.test\"><display-name> Eve"
                                "<!-- note --> <b xmlns=\"urn:x\">A</b>dams </display-name><display-name>Second"
                                "</display-name></entry><entry uri=\"sip:frank@poc.test\"><other xmlns=\"urn:x\">x"
                                "</other></entry><entry uri=\"sip:gina&amp;co@poc.test\" x:uri=\"sip:ignored@x\" "
                                "xmlns:x=\"urn:x\"/><x:entry xmlns:x=\"urn:x\" uri=\"sip:foreign@poc.test\"/>"
                                "<entry uri=\"\"><display-name>nobody</display-name></entry><entry "
                                "uri=\"sip:cdata@poc.test\"><display-name><![CDATA[C & D]]></display-name></entry>"
                                "<entry><entry uri=\"sip:nested@poc.test\"/></entry></list>";
    // The "at the root" document has the buddy list three times, the second inside a list of
    // another name. The "too large" one pads with MAX_DOCUMENT_SIZE spaces, so the markup around
    // them takes it over that limit.
    std::vector<std::pair<std::string, std::string>> docs = {
        {"fixture", xmlFixture("buddy-list.xml")},
        {"at the root", "<resource-lists xmlns=\"" + ns + "\">" + entries + "<list name=\"other\">" + entries +
                            "</list>" + entries + "</resource-lists>"},
        {"prefixed", "<rl:resource-lists xmlns:rl=\"" + ns + "\"><rl:list name='oma_pocbuddylist'><rl:entry "
                     "uri='sip:p@poc.test'><rl:display-name>P</rl:display-name></rl:entry></rl:list></rl:resource-lists>"},
        {"below another root", "<wrap><resource-lists xmlns=\"" + ns + "\">" + entries + "</resource-lists></wrap>"},
        {"another namespace", "<resource-lists xmlns=\"urn:x\">" + entries + "</resource-lists>"},
        {"cut short", "<resource-lists xmlns=\"" + ns + "\">" + entries},
        {"document type", "<!DOCTYPE r [<!ENTITY e 'x'>]><resource-lists xmlns=\"" + ns + "\">" + entries +
                              "</resource-lists>"},
        {"empty", ""},
        {"too large", "<resource-lists xmlns=\"" + ns + "\"><list name=\"oma_pocbuddylist\"><entry uri=\"sip:a@b\"/>" +
                          std::string(VelkXml::MAX_DOCUMENT_SIZE, ' ') + "</list></resource-lists>"},
    };
    for (const HostileDocument& hostile : hostileDocuments())
        docs.push_back({hostile.name, hostile.text});
    return docs;
}

TEST(VelkXmlBuddyStream, EveryDocumentReadsAsTheTreeParserReadsIt)
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/velk-buddy-stream-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/index";
    for (const auto& doc : documents()) {
        SCOPED_TRACE(doc.first);
        // As the cache keeps it: the text, a zero byte, and nothing after it counts.
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(doc.second.data(), 1, doc.second.size(), file);
        // The length is given as 8, one zero byte and the seven of <junk/>, because a string
        // function would stop at the zero and write nothing.
        fwrite("\0<junk/>", 1, 8, file);
        fclose(file);
        // A factory for each reader keeps users interned by the tree parser from lending their
        // names to the stream reader's result.
        VelkUserFactory treeFactory, streamFactory;
        VelkList<VelkUser> tree, stream;
        velk_xml_parse_buddy_list(tree, doc.second.c_str(), &treeFactory);
        velk_xml_read_buddy_list_file(stream, path.c_str(), &streamFactory);
        // Two empty lists are equal too, which is how a document refused by both readers passes.
        EXPECT_TRUE(readOf(stream) == readOf(tree)) << stream.size() << " users, the tree gives " << tree.size();
    }
    VelkUserFactory factory;
    VelkList<VelkUser> none;
    velk_xml_read_buddy_list_file(none, (path + ".missing").c_str(), &factory);
    EXPECT_TRUE(none.isEmpty());
    // The file goes first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
