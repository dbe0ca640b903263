/*
 * Checks which lines reach the log, with what level and text, both for direct velk_log calls and
 * for traces that libosip2 and oRTP hand over as a format with a va_list. With a callback set,
 * LogCapture collects the lines with their levels; without one they go to standard error as bare
 * text. The level and the callback belong to the whole process, so a changed level is undone by a
 * scoped object or confined to a child process. Trace formats pass through a fixed buffer that
 * holds a prefix and the format, and the tests walk around its size.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/time.h>
#include <osipparser2/osip_port.h>

#include "log_capture.h"
#include "velk.h"
#include "velk_log.h"
#include "velk_utils.h"

namespace {

// The hook takes a va_list, so this wrapper builds one from ordinary arguments. The file name and
// line passed along do not show up in the expected text.
void osipTrace(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    velk_log_osip_trace("file.c", 1, level, format, args);
    va_end(args);
}

void ortpTrace(OrtpLogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    velk_log_ortp("ortp", level, format, args);
    va_end(args);
}

TEST(Log, CallbackGetsWholeLinesWithTheirLevel)
{
    LogCapture log;
    velk_log(VELK_LOG_WARNING, "[sip]: %s %d\n", "lost", 7);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, VELK_LOG_WARNING);
    EXPECT_EQ(lines[0].text, "[sip]: lost 7\n");
    // No length limit with a callback: lines around the short-line buffer's size and far past it.
    for (size_t length : {1022u, 1023u, 1024u, 1025u, 10000u}) {
        // The newline counts towards the length: for 1024 the text has 1023 characters. Different
        // first and last characters make a cut at either end visible.
        std::string text(length - 1, 'x');
        text[0] = 'a';
        text.back() = 'z';
        velk_log(VELK_LOG_INFO, "%s\n", text.c_str());
        EXPECT_EQ(log.lines().back().text, text + "\n") << length;
    }
}

TEST(Log, WithoutCallbackLinesGoToStandardError)
{
    // With no callback the level is not part of the output, so the captured text is the formatted
    // line alone.
    velk_log_set_callback(nullptr);
    testing::internal::CaptureStderr();
    velk_log(VELK_LOG_ERROR, "[velk]: to stderr %d\n", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[velk]: to stderr 3\n");
}

TEST(Log, OsipLevelsAreMapped)
{
    struct Case {
        int osip;
        int engine;
    } cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 3}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 0}, {-1, 0}};
    // Levels 0 to 2 become 4, level 3 becomes 3, and 4 to 7 become 1. Values outside libosip2's
    // range, here 8 and -1, map to 0 and still produce a line.
    LogCapture log;
    for (const auto& c : cases) {
        log.clear();
        osipTrace(c.osip, "trace %d\n", c.osip);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.engine) << "osip level " << c.osip;
        EXPECT_EQ(lines[0].text, "[osip]: trace " + std::to_string(c.osip) + "\n");
    }
}

TEST(Log, OrtpKeepsOnlyWarningsAndErrors)
{
    LogCapture log;
    // Three levels below warning are sent first and must leave nothing, so the three lines counted
    // later come from the calls after them. Error and fatal share level 4.
    ortpTrace(ORTP_DEBUG, "debug\n");
    ortpTrace(ORTP_TRACE, "trace\n");
    ortpTrace(ORTP_MESSAGE, "message\n");
    EXPECT_TRUE(log.lines().empty());
    ortpTrace(ORTP_WARNING, "warn %d\n", 1);
    ortpTrace(ORTP_ERROR, "error\n");
    ortpTrace(ORTP_FATAL, "fatal\n");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].text, "[ortp]: warn 1\n");
    EXPECT_EQ(lines[1].level, 4);
    EXPECT_EQ(lines[2].level, 4);
}

TEST(Log, LongTraceFormatIsCutToTheBuffer)
{
    std::string format(3000, 'f');
    char buffer[VELK_LOG_TRACE_BUFFER];
    velk_log_prefixed_format(buffer, "[osip]: ", format.c_str());
    // The terminator takes the last byte, so the text is one shorter than the buffer. The cut
    // falls on the format, and the eight characters of the prefix survive.
    EXPECT_EQ(strlen(buffer), static_cast<size_t>(VELK_LOG_TRACE_BUFFER - 1));
    EXPECT_EQ(std::string(buffer, 8), "[osip]: ");
    LogCapture log;
    osipTrace(4, format.c_str());
    EXPECT_EQ(log.lines().at(0).text.size(), static_cast<size_t>(VELK_LOG_TRACE_BUFFER - 1));
}

TEST(Log, PrefixedFormatMatchesPrintingPrefixAndFormatAtEveryLength)
{
    const std::string prefix = "[osip]: ";
    // What remains for the format after the terminator and the prefix. The lengths room - 1, room
    // and room + 1 are one byte spare, exactly full and the first that gets cut.
    const size_t room = VELK_LOG_TRACE_BUFFER - 1 - prefix.size();
    for (size_t length : {size_t(0), size_t(1), room - 1, room, room + 1, size_t(5000)}) {
        SCOPED_TRACE(length);
        // A format made of percent signs shows that the function copies it without interpreting
        // it. Read as a format, two signs would shrink to one and the text would differ from the
        // snprintf result.
        const std::string format(length, '%');
        char expected[VELK_LOG_TRACE_BUFFER];
        snprintf(expected, sizeof(expected), "%s%s", prefix.c_str(), format.c_str());
        char buffer[VELK_LOG_TRACE_BUFFER];
        // No zero byte is left in the buffer, so a missing terminator cannot go unnoticed.
        memset(buffer, 'x', sizeof(buffer));
        velk_log_prefixed_format(buffer, prefix.c_str(), format.c_str());
        EXPECT_STREQ(buffer, expected);
    }
    char buffer[VELK_LOG_TRACE_BUFFER];
    // A null format counts as empty and leaves the prefix alone.
    velk_log_prefixed_format(buffer, prefix.c_str(), nullptr);
    EXPECT_EQ(std::string(buffer), prefix);
}

/* Sets the log's level while it lives. */
struct LogLevel {
    explicit LogLevel(int level) { velk_log_set_level(level); }
    // Goes back to debug, not to the level found on construction, so nested objects would not
    // restore the outer one's level.
    ~LogLevel() { velk_log_set_level(VELK_LOG_DEBUG); }
};

TEST(Log, LinesBelowTheLevelAreDroppedAndTheRestWrittenUnchanged)
{
    const int levels[] = {VELK_LOG_DEBUG, VELK_LOG_INFO, VELK_LOG_WARNING, VELK_LOG_ERROR};
    for (int threshold : levels) {
        SCOPED_TRACE(threshold);
        LogLevel level(threshold);
        for (bool withCallback : {true, false}) {
            SCOPED_TRACE(withCallback ? "callback" : "standard error");
            std::string expected;
            std::string written;
            if (withCallback) {
                LogCapture log;
                for (int line : levels)
                    velk_log(line, "[sip]: line at %d of %s\n", line, "four");
                for (const LogCapture::Line& line : log.lines())
                    written += std::to_string(line.level) + " " + line.text;
                // The expected lines follow the order of the calls. At the warning threshold, for
                // instance, only the warning and error lines remain. The level is put in front
                // here because the callback receives it, while standard error does not show it.
                for (int line : levels)
                    if (line >= threshold)
                        expected += std::to_string(line) + " [sip]: line at " + std::to_string(line) + " of four\n";
            } else {
                velk_log_set_callback(nullptr);
                testing::internal::CaptureStderr();
                for (int line : levels)
                    velk_log(line, "[sip]: line at %d of %s\n", line, "four");
                written = testing::internal::GetCapturedStderr();
                for (int line : levels)
                    if (line >= threshold)
                        expected += "[sip]: line at " + std::to_string(line) + " of four\n";
            }
            EXPECT_EQ(expected, written);
        }
    }
}

/* A dropped line costs no formatting: its argument lies in memory that may not be read, so a
 * line that were formatted would end the process. */
TEST(Log, ADroppedLineIsNeverFormatted)
{
    // In this style the child process runs the test again from its start, so it maps a page of its
    // own before reaching the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const long page = sysconf(_SC_PAGESIZE);
    // With PROT_NONE even a read of the page raises a signal, which would end the child with
    // something other than exit code 0.
    void* unreadable = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, unreadable);
    const char* text = static_cast<const char*>(unreadable);
    // Both ways out are tried, first with the callback and then without. The level and callback
    // changes stay in the child, and exit code 0 also requires that the capture is empty.
    EXPECT_EXIT(
        {
            LogCapture log;
            velk_log_set_level(VELK_LOG_INFO);
            velk_log(VELK_LOG_DEBUG, "[sip]: %s\n", text);
            velk_log_set_callback(nullptr);
            velk_log(VELK_LOG_DEBUG, "[sip]: %s\n", text);
            _exit(log.lines().empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    munmap(unreadable, static_cast<size_t>(page));
}

/* libosip2's own traces, through the hook velk_init installs: its errors and warnings by the
 * level they map to, its info levels only at debug, and switched off in libosip2 itself. */
TEST(Log, OsipTracesFollowTheLevel)
{
    {
        // Takes whatever velk_init logs and goes out of scope before the cases, each of which has
        // a capture of its own.
        LogCapture quiet;
        ASSERT_EQ(1, velk_init([](int, intptr_t, intptr_t, void*) {}, [](int, int, int16_t*) { return 0; }));
    }
    struct Case {
        int threshold;
        std::vector<int> written; // of libosip2's levels 0 to 7
    } cases[] = {
        {VELK_LOG_DEBUG, {0, 1, 2, 3, 4, 5, 6, 7}},
        {VELK_LOG_INFO, {0, 1, 2, 3}},
        {VELK_LOG_WARNING, {0, 1, 2, 3}},
        {VELK_LOG_ERROR, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        LogLevel level(c.threshold);
        LogCapture log;
        std::vector<int> active;
        for (int osip = 0; osip < END_TRACE_LEVEL; ++osip) {
            osip_trace(__FILE__, __LINE__, static_cast<osip_trace_level_t>(osip), nullptr, "trace %d\n", osip);
            // Asks libosip2 whether the level is switched on, apart from whether a line came out.
            // Filtering in the engine alone would give the right lines but leave all eight levels
            // active.
            if (osip_is_trace_level_activate(static_cast<osip_trace_level_t>(osip)))
                active.push_back(osip);
        }
        EXPECT_EQ(c.written, active) << "libosip2's own table";
        std::vector<int> written;
        for (const LogCapture::Line& line : log.lines()) {
            // Recovers the level from the text after the last space: for "[osip]: trace 3\n" stoi
            // reads 3 and stops at the newline.
            const int osip = std::stoi(line.text.substr(line.text.rfind(' ') + 1));
            EXPECT_EQ("[osip]: trace " + std::to_string(osip) + "\n", line.text);
            EXPECT_EQ(velk_log_osip_level(osip), line.level);
            written.push_back(osip);
        }
        EXPECT_EQ(c.written, written);
    }
    velk_deinit();
}

int checkedDouble(const int* value)
{
    // A failed condition logs a line and returns the second argument, so the dereference below is
    // not reached with null.
    VELK_ASSUME(value != NULL, -1);
    return *value * 2;
}

TEST(Log, AssumptionLineNamesConditionFunctionAndLine)
{
    LogCapture log;
    EXPECT_EQ(checkedDouble(nullptr), -1);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, VELK_LOG_ERROR);
    // Searching backwards from position 0 makes this a test of how the line starts. The condition
    // appears as written in the source, so rewording it in checkedDouble changes the expected
    // text.
    EXPECT_EQ(lines[0].text.rfind("Assumption 'value != NULL' failed in checkedDouble:", 0), 0u);
    // The source line follows the last colon. It is checked only for being positive, so moving
    // checkedDouble does not break the test.
    int line = std::stoi(lines[0].text.substr(lines[0].text.rfind(':') + 1));
    EXPECT_GT(line, 0);
    int two = 1;
    EXPECT_EQ(checkedDouble(&two), 2);
}

} // namespace
