/*
 * Tests the readers for RCS file transfer answers, which take a QByteArray body and pull out the
 * end of the uploaded range, the upload URL or the first download URL. What is missing reads as 0,
 * null or an empty array. The URL readers differ in ownership: the resume URL is a malloc'd string
 * for the caller to free, the file info URL is written into the caller's array.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_xml_support.h"
#include "velk_xml_rcs.h"

namespace {

// An end of 0 together with a null url is what a body without resume information is expected to
// give.
struct ResumeCase {
    const char* fixture;
    int64_t end;
    const char* url; // null: none
};

TEST(VelkXmlRcs, ResumeAnswersReadAlikeInAnyNamespace)
{
    const ResumeCase cases[] = {
        {"rcs-resume.xml", 1048576, "https://content.example.net/upload/tid-42"},
        {"rcs-resume-no-namespace.xml", 1048576, "https://content.example.net/upload/tid-42"},
        {"rcs-resume-prefixed.xml", 1048576, "https://content.example.net/upload/tid-42"},
        {"rcs-resume-empty.xml", 0, nullptr},
        {"rcs-file-info.xml", 0, nullptr},
    };
    for (const ResumeCase& c : cases) {
        QByteArray body = QByteArray::fromStdString(xmlFixture(c.fixture));
        EXPECT_EQ(velk_xml_file_resume_end(body), c.end) << c.fixture;
        char* url = velk_xml_file_resume_url(body);
        // Null is checked apart, since EXPECT_STREQ would also accept a null url where the table
        // names none, but EXPECT_EQ says so plainly.
        if (c.url)
            EXPECT_STREQ(url, c.url) << c.fixture;
        else
            EXPECT_EQ(url, nullptr) << c.fixture;
        free(url);
    }
}

TEST(VelkXmlRcs, FileInfoGivesTheFirstDataUrl)
{
    // Starts non-empty, so a reader that left its output alone on failure would be noticed.
    QByteArray url("stale");
    velk_xml_file_info_url(url, QByteArray::fromStdString(xmlFixture("rcs-file-info.xml")));
    EXPECT_EQ(url, QByteArray("https://content.example.net/dl/first?a=1&b=2"));
    velk_xml_file_info_url(url, QByteArray::fromStdString(xmlFixture("rcs-resume.xml")));
    EXPECT_TRUE(url.isEmpty());
}

TEST(VelkXmlRcs, EndIsReadAsADecimalPrefix)
{
    // Leading blanks and a sign are taken and reading stops at the first character that is no
    // decimal digit, so "0x10" gives 0. The last value is 2 to the 33rd, which needs a 64-bit
    // result.
    const struct {
        const char* end;
        int64_t expected;
    } cases[] = {
        {"  42", 42}, {"-7", -7}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"0x10", 0},
        {"8589934592", 8589934592LL},
    };
    for (const auto& c : cases) {
        QByteArray body = QByteArray("<file-resume-info><file-range end='") + c.end + "'/></file-resume-info>";
        EXPECT_EQ(velk_xml_file_resume_end(body), c.expected) << c.end;
    }
}

TEST(VelkXmlRcs, BodyThatIsNoXmlFailsTheAssumptionOncePerReader)
{
    LogCapture log;
    QByteArray url("stale");
    EXPECT_EQ(velk_xml_file_resume_end(QByteArray()), 0);
    EXPECT_EQ(velk_xml_file_resume_url(QByteArray()), nullptr);
    velk_xml_file_info_url(url, QByteArray());
    EXPECT_TRUE(url.isEmpty());
    int lines = 0;
    // Three calls with an empty body must leave three matching lines, one for each reader.
    for (const std::string& text : log.texts())
        if (text.find("doc != NULL") != std::string::npos) {
            EXPECT_NE(text.find("xquery_get_first_string"), std::string::npos) << text;
            ++lines;
        }
    EXPECT_EQ(lines, 3);
}

TEST(VelkXmlRcs, BodyNeedNotBeNulTerminated)
{
    QByteArray body = QByteArray::fromStdString(xmlFixture("rcs-resume.xml"));
    // fromRawData neither copies nor terminates, so body must outlive this array, and the byte
    // after its end is a line feed instead of a zero. A reader that ignored size() would run past
    // the end given here.
    QByteArray unterminated = QByteArray::fromRawData(body.constData(), body.size() - 1); // drops the final line feed
    EXPECT_EQ(velk_xml_file_resume_end(unterminated), 1048576);
}

} // namespace
