#ifndef VELK_TEST_XML_SUPPORT_H
#define VELK_TEST_XML_SUPPORT_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

/* Reads a document of razirur/tests/fixtures/xml/; fails the test when it is missing. */
inline std::string xmlFixture(const std::string& name)
{
    const char* root = getenv("VELK_SOURCE_DIR");
    std::string path = std::string(root ? root : ".") + "/razirur/tests/fixtures/xml/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << path;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

/* Documents that every parser must refuse without crashing, hanging or reading a file. */
struct HostileDocument {
    const char* name;
    std::string text;
};

inline std::string deeplyNested(int depth)
{
    std::string text = "<?xml version=\"1.0\"?>";
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

inline std::vector<HostileDocument> hostileDocuments()
{
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
    for (int i = 2; i <= 9; ++i) {
        std::string prev = "&lol" + std::to_string(i - 1) + ";";
        std::string body;
        for (int k = 0; k < 10; ++k)
            body += prev;
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + body + "\">";
    }
    laughs += "]><lolz>&lol9;</lolz>";
    return {
        {"empty", ""},
        {"not xml", "this is not a document"},
        {"truncated", "<?xml version=\"1.0\"?><reginfo xmlns=\"urn:ietf:params:xml:ns:reginfo\"><registration state=\"act"},
        {"unclosed", "<?xml version=\"1.0\"?><a><b></a>"},
        {"entity expansion", laughs},
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>"},
        {"external dtd", "<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"http://127.0.0.1:1/evil.dtd\"><a/>"},
        {"deep nesting", deeplyNested(20000)},
        {"oversized", "<?xml version=\"1.0\"?><a>" + std::string(9 * 1024 * 1024, 'x') + "</a>"},
        {"binary", std::string("\x00\x01\x02<\xff\xfe", 6)},
    };
}

#endif
