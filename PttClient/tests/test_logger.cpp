// The log's destinations: the rolling files (on size and on age, two kept, restart), the line
// format of the console, and the process's crash report and termination signals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <spdlog/spdlog.h>

#include "app_log.h"
#include "crash_handler.h"
#include "logger.h"
#include "ptt_service.h"
#include "signal_pipe.h"

namespace {

// A file that can't be opened gives an empty string and no error, so a check that a line is absent
// also passes when the file is missing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* A clock the test moves on by hand. */
struct ManualClock {
    // Held by shared pointer so that the functions handed out and this struct read the same time:
    // advance() is seen by a sink that already has its clock.
    std::shared_ptr<std::chrono::system_clock::time_point> now =
        std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::from_time_t(1798761600));
    RollingFileSink::Clock function() const
    {
        auto shared = now;
        return [shared] { return *shared; };
    }
    // A negative step sets the clock back.
    void advance(std::chrono::seconds by) { *now += by; }
};

// A rolling sink on a temporary folder with a hand-moved clock. The folder and the clock outlive
// the sink, so calling open() again acts as a restart of the program on the same files. They are
// declared first and thus destroyed last, after the logger and sink that use them.
struct SinkFixture {
    QTemporaryDir dir;
    ManualClock clock;
    std::shared_ptr<RollingFileSink> sink;
    std::shared_ptr<spdlog::logger> logger;

    // The default limit, 5 MiB, is far above what a few lines fill, so in tests that keep it only
    // the age can make a file roll.
    explicit SinkFixture(std::size_t maxSize = 5242880)
    {
        open(maxSize);
    }
    void open(std::size_t maxSize)
    {
        // The logger shares ownership of the sink, so both must go before the old sink is
        // destroyed. Otherwise two sinks would be at work on the same folder.
        logger.reset();
        sink.reset();
        RollingFileSink::Options options;
        options.folder = dir.path().toStdString() + "/Logs";
        options.maxFileSize = maxSize;
        options.clock = clock.function();
        sink = std::make_shared<RollingFileSink>(options);
        // Only the message is written, with no time or level, so that line lengths are fixed and a
        // file's first characters are those of its first line.
        sink->set_pattern("%v");
        logger = std::make_shared<spdlog::logger>("rolling", sink);
        // Flushing at the lowest level puts each line on disk at once, where readFile() can see
        // it.
        logger->flush_on(spdlog::level::trace);
    }
    // 5 characters of "line ", 4 digits, a space, 80 x and the line end make 91. The zero padding
    // keeps that length for n up to 9999.
    void line(int n) { logger->info("line {:04d} {}", n, std::string(80, 'x')); } // 91 bytes with its end
};

/* Redirects standard error into a file while it lives. */
struct StderrCapture {
    QTemporaryDir dir;
    int saved = -1;
    std::string path;
    StderrCapture()
    {
        path = dir.path().toStdString() + "/stderr.txt";
        // Text still buffered belongs to the old destination and must go there before descriptor 2
        // changes.
        fflush(stderr);
        saved = dup(2);
        FILE* file = fopen(path.c_str(), "w");
        // Works on the descriptor and not on the stream, so writers that bypass stdio are caught
        // too. Descriptor 2 then refers to the file by itself, and closing the stream leaves it
        // open.
        dup2(fileno(file), 2);
        fclose(file);
    }
    std::string text()
    {
        fflush(stderr);
        return readFile(path);
    }
    ~StderrCapture()
    {
        // What is still buffered must reach the file before descriptor 2 is given back to the
        // original destination.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

} // namespace

TEST(RollingFileSink, RollsOnSizeAndKeepsTheTwoNewestFiles)
{
    SinkFixture fixture(1000);
    for (int n = 0; n < 35; ++n)
        fixture.line(n);
    // The newest file comes first, and the other tests index the list the same way.
    const std::vector<std::string> files = fixture.sink->logFiles();
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& file : files)
        EXPECT_LE(readFile(file).size(), 1000u) << file;
    const std::string newest = readFile(files[0]);
    const std::string older = readFile(files[1]);
    EXPECT_NE(newest.find("line 0034"), std::string::npos);
    EXPECT_EQ(older.find("line 0034"), std::string::npos);
    // 10 lines of 91 bytes fill a file: lines 20-29 in the older one, 30-34 in the newest.
    EXPECT_EQ(older.substr(0, 9), "line 0020");
    EXPECT_EQ(newest.substr(0, 9), "line 0030");
    EXPECT_EQ(readFile(files[0]).find("line 0019"), std::string::npos) << "a third file's lines are gone";
}

TEST(RollingFileSink, RollsOnAgeWhateverTheSize)
{
    SinkFixture fixture;
    fixture.line(1);
    fixture.clock.advance(std::chrono::seconds(86399));
    fixture.line(2);
    EXPECT_EQ(fixture.sink->logFiles().size(), 1u) << "a day less a second is not yet old";
    fixture.clock.advance(std::chrono::seconds(1));
    fixture.line(3);
    std::vector<std::string> files = fixture.sink->logFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(readFile(files[0]).substr(0, 9), "line 0003");
    EXPECT_NE(readFile(files[1]).find("line 0002"), std::string::npos);

    fixture.clock.advance(std::chrono::hours(24));
    fixture.line(4);
    files = fixture.sink->logFiles();
    ASSERT_EQ(files.size(), 2u) << "the oldest of three goes";
    EXPECT_EQ(readFile(files[1]).substr(0, 9), "line 0003");
}

TEST(RollingFileSink, ARestartGoesOnWithAYoungFileAndStartsAfreshAfterADay)
{
    SinkFixture fixture;
    fixture.line(1);
    fixture.clock.advance(std::chrono::hours(1));
    fixture.open(5242880);
    fixture.line(2);
    std::vector<std::string> files = fixture.sink->logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(files[0]).substr(0, 9), "line 0001");

    // 1 + 23 hours make a full day since the file began. Had the reopening after one hour reset
    // its age, it would count as 23 hours old and be reused.
    fixture.clock.advance(std::chrono::hours(23));
    fixture.open(5242880);
    fixture.line(3);
    files = fixture.sink->logFiles();
    ASSERT_EQ(files.size(), 2u) << "the file started a day ago is not reused";
    EXPECT_EQ(readFile(files[0]).substr(0, 9), "line 0003");
}

TEST(RollingFileSink, ClockSetBackStartsANewFileRatherThanNeverRolling)
{
    SinkFixture fixture;
    fixture.line(1);
    // The file now seems to start two hours in the future. A plain check for an age of one day
    // would see minus two hours and not roll for another 26.
    fixture.clock.advance(-std::chrono::hours(2));
    fixture.line(2);
    EXPECT_EQ(fixture.sink->logFiles().size(), 2u);
}

TEST(LogFormatter, LevelLettersAndLineFormat)
{
    const struct {
        spdlog::level::level_enum level;
        char letter;
    } cases[] = {
        {spdlog::level::critical, 'E'}, {spdlog::level::err, 'E'},   {spdlog::level::warn, 'W'},
        {spdlog::level::info, 'I'},     {spdlog::level::debug, 'D'}, {spdlog::level::trace, 'V'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.level));
        EXPECT_EQ(LogFormatter::levelLetter(c.level), c.letter);
        // The formatter is given a message directly, without a logger or sink. The logger name
        // "ptt" must not show up in the result.
        spdlog::details::log_msg msg("ptt", c.level, "[Startup] hello");
        spdlog::memory_buf_t out;
        LogFormatter().format(msg, out);
        // The buffer has no terminating zero, so its size has to be passed.
        EXPECT_EQ(std::string(out.data(), out.size()), std::string("[") + c.letter + "] [Startup] hello\n");
    }
}

TEST(Logger, ApplicationLinesReachTheFilesAndTheConsole)
{
    QTemporaryDir dir;
    // Made before the logger and living longer than it, so the console text is read only once the
    // logger is gone.
    StderrCapture console;
    {
        Logger logger(Logger::Options{dir.path() + "/Logs", false, true, {}});
        logger.configure();
        appLog(AppLog::Warning, "[AppDelegate] a warning line");
        appLog(AppLog::Info, "[AppDelegate] an info line");
        // The engine's lines arrive through PttService's log callback: debug dropped.
        PttService::engineLogLine(3, "[sip]: an engine warning\n");
        PttService::engineLogLine(0, "[sip]: an engine debug line\n");
        // Lines below error wait for a batch, so they are pushed out before the file is read.
        logger.flush();
        const std::vector<std::string> files = logger.fileLogger()->logFiles();
        ASSERT_EQ(files.size(), 1u);
        const std::string text = readFile(files[0]);
        EXPECT_NE(text.find("[AppDelegate] a warning line"), std::string::npos) << text;
        EXPECT_NE(text.find("[AppDelegate] an info line"), std::string::npos) << text;
        EXPECT_NE(text.find("[warning]"), std::string::npos) << "the file keeps spdlog's own format: " << text;
        EXPECT_NE(text.find("[sip]: an engine warning\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("an engine debug line"), std::string::npos) << text;
    }
    const std::string printed = console.text();
    EXPECT_NE(printed.find("[W] [AppDelegate] a warning line\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[I] [AppDelegate] an info line\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[W] [sip]: an engine warning\n"), std::string::npos) << printed;
}

/* The level: lines below it are neither formatted nor written, the engine is told it, and
 * lines at it and above come out as they always did. */
TEST(Logger, WritesOnlyWhatIsAtItsLevelAndTellsTheEngine)
{
    const AppLog::Level levels[] = {AppLog::Verbose, AppLog::Debug, AppLog::Info, AppLog::Warning, AppLog::Error};
    const struct {
        AppLog::Level level;
        int engineLevel;
    } cases[] = {
        {AppLog::Verbose, 0}, {AppLog::Debug, 0}, {AppLog::Info, 1}, {AppLog::Warning, 3}, {AppLog::Error, 4},
    };
    // Levels are compared by their order in the enum. With the level at Warning, for example, the
    // lines Verbose, Debug and Info must be missing and Warning and Error present.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.level));
        QTemporaryDir dir;
        Logger::Options options{dir.path() + "/Logs", false, false, {}};
        options.level = c.level;
        Logger logger(options);
        logger.configure();
        EXPECT_EQ(AppLog::level(), c.level);
        // The engine has no counterpart to Verbose, so Verbose and Debug both ask it for 0.
        EXPECT_EQ(PttService::engineLogLevel(), c.engineLevel);
        for (AppLog::Level line : levels) {
            EXPECT_EQ(AppLog::enabled(line), line >= c.level) << int(line);
            appLog(line, QString("[Test] app line %1").arg(int(line)));
        }
        // Covers the engine's levels 0 to 4 and a number beyond each end, which must be dropped.
        // The doubled line end shows that the engine's own ends are cut and just one is written.
        for (int engine : {0, 1, 2, 3, 4, 5, -1})
            PttService::engineLogLine(engine, ("[sip]: engine line " + std::to_string(engine) + "\n\n").c_str());
        // c3 a9 is a valid two-byte character, while ff can't occur in UTF-8. The first must
        // survive and the second become the replacement character, ef bf bd.
        PttService::engineLogLine(1, "[sip]: Caf\xc3\xa9 and a stray \xff byte\n");
        logger.flush();
        const std::string text = readFile(logger.fileLogger()->logFiles().at(0));
        for (AppLog::Level line : levels)
            EXPECT_EQ(text.find("[Test] app line " + std::to_string(int(line)) + "\n") != std::string::npos,
                      line >= c.level) << int(line) << text;
        const struct {
            int engine;
            AppLog::Level as; // Verbose: never written
        } engineLines[] = {{0, AppLog::Debug}, {1, AppLog::Info}, {2, AppLog::Info}, {3, AppLog::Warning},
                           {4, AppLog::Error}, {5, AppLog::Verbose}, {-1, AppLog::Verbose}};
        for (const auto& e : engineLines) {
            // Verbose marks numbers that are not written at all, so it is excluded first: at level
            // Verbose the comparison alone would be true for 5 and -1. At level Warning, engine 3
            // is written and engine 2, an Info, is not.
            const bool written = e.as != AppLog::Verbose && e.as >= c.level;
            EXPECT_EQ(text.find("[sip]: engine line " + std::to_string(e.engine) + "\n") != std::string::npos, written)
                << e.engine << text;
        }
        EXPECT_EQ(text.find("engine line 1\n\n"), std::string::npos) << "the engine's line ends are not kept";
        // The line was sent with engine level 1, an Info, so it is in the file only at Info or
        // lower.
        if (c.level <= AppLog::Info) {
            EXPECT_NE(text.find("[sip]: Caf\xc3\xa9 and a stray \xef\xbf\xbd byte\n"), std::string::npos)
                << "a byte that is no UTF-8 comes out replaced, as ever: " << text;
        }
    }
}

/* The files get their lines in batches: an info line waits, an error goes at once with the
 * lines before it, and a waiting line arrives by itself within the interval. */
TEST(Logger, FlushesErrorsAtOnceAndTheRestInBatches)
{
    QTemporaryDir dir;
    Logger::Options options{dir.path() + "/Logs", false, false, {}};
    // With an hour between batches the timer can't fire during the test, so what reaches the file
    // comes from the error or from the logger's end.
    options.flushInterval = std::chrono::hours(1);
    {
        Logger logger(options);
        logger.configure();
        const std::string file = logger.fileLogger()->logFiles().at(0);
        appLog(AppLog::Info, "[Test] an info line that waits");
        appLog(AppLog::Warning, "[Test] a warning that waits");
        EXPECT_EQ(readFile(file).find("[Test] an info line that waits"), std::string::npos);
        appLog(AppLog::Error, "[Test] an error");
        const std::string text = readFile(file);
        EXPECT_NE(text.find("[Test] an info line that waits"), std::string::npos) << text;
        EXPECT_NE(text.find("[Test] a warning that waits"), std::string::npos) << text;
        EXPECT_NE(text.find("[Test] an error"), std::string::npos) << text;
        // Nothing flushes this line before the scope ends, so only the logger's destruction can
        // write it.
        appLog(AppLog::Info, "[Test] the last line");
    }
    Logger::Options again{dir.path() + "/Logs", false, false, {}};
    again.flushInterval = std::chrono::milliseconds(50);
    Logger logger(again);
    const std::string file = logger.fileLogger()->logFiles().at(0);
    // Read before this second logger is configured or given a line. It goes on with the young file
    // in the same folder, so the line found there is the first logger's.
    EXPECT_NE(readFile(file).find("[Test] the last line"), std::string::npos) << "a logger that goes writes its lines";
    logger.configure();
    appLog(AppLog::Info, "[Test] a line for the next batch");
    // Waits with the event loop running and no flush() call. The limit is far longer than the 50
    // ms interval, to allow for a slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return readFile(file).find("[Test] a line for the next batch") != std::string::npos; },
                                30000));
}

TEST(Logger, TheDefaultFolderIsLogsInTheUsersDataLocation)
{
    EXPECT_TRUE(Logger::defaultFolder().endsWith("/Logs"));
    // Compared with Qt's own answer, since that location depends on the user and on the
    // application's name.
    EXPECT_TRUE(Logger::defaultFolder().startsWith(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
}

namespace {

enum class Crash { NullWrite, Abort };

// Runs in the child process of the death test and ends it. What the parent can check afterwards is
// the exit status and the files left in the folder.
[[noreturn]] void crashWithLogLines(const QString& folder, Crash crash)
{
    Logger logger(Logger::Options{folder, false, true, {}});
    logger.configure();
    CrashHandler::install(folder);
    // An info line, which may still be waiting for its batch when the crash comes. The report has
    // to carry it all the same.
    appLog(AppLog::Info, "[Test] the line before the crash");
    if (crash == Crash::NullWrite) {
        // volatile keeps the compiler from dropping the write, which has no visible use.
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    std::abort();
}

// Gets the child's wait status. The exit code means something only after a normal exit, so
// WIFEXITED is asked first; an exit with 0 counts as no crash.
bool diedOfTheCrash(int status)
{
    // Killed by the signal, or, under a sanitizer, its report's exit after ours.
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

} // namespace

TEST(CrashHandler, AFatalSignalLeavesAReportThatTheNextStartLogsAndKeeps)
{
    // The fast style forks and runs the statement right there. The threadsafe style would start
    // the test again in the child, with a different temporary folder.
    GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's folder
    const struct {
        Crash crash;
        const char* signal;
    } cases[] = {
#ifndef __SANITIZE_ADDRESS__ // the address checker keeps SIGSEGV to itself
        {Crash::NullWrite, "Fatal signal 11 (SIGSEGV)"},
#endif
        {Crash::Abort, "Fatal signal 6 (SIGABRT)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        QTemporaryDir dir;
        const QString folder = dir.path() + "/Logs";
        EXPECT_EXIT(crashWithLogLines(folder, c.crash), diedOfTheCrash, "");

        const std::string report = readFile((folder + "/" + CrashHandler::kReportName).toStdString());
        EXPECT_NE(report.find(c.signal), std::string::npos) << report;
        EXPECT_NE(report.find("Backtrace:\n"), std::string::npos) << report;
        EXPECT_NE(report.find("test_ptt_logger("), std::string::npos) << "the backtrace has the program's frames: " << report;
        EXPECT_NE(report.find("]: [Test] the line before the crash\n"), std::string::npos) << report;

        // Plays the next start. The logger is configured before install(), because the old report
        // is logged during that call and would otherwise miss this log file.
        Logger logger(Logger::Options{folder, false, false, {}});
        logger.configure();
        ASSERT_TRUE(CrashHandler::install(folder));
        EXPECT_NE(CrashHandler::previousReport().toStdString().find(c.signal), std::string::npos);
        const std::string kept = readFile((folder + "/" + CrashHandler::kPreviousReportName).toStdString());
        EXPECT_EQ(kept, report);
        // Read without a flush(), so the crash lines must already be in the file when install()
        // returns.
        const std::string logged = readFile(logger.fileLogger()->logFiles().at(0));
        EXPECT_NE(logged.find("[CrashHandler] The previous run crashed:"), std::string::npos) << logged;
        EXPECT_NE(logged.find(std::string("[CrashHandler] ") + c.signal), std::string::npos) << logged;

        // A run that ends well leaves an empty report: the start after it finds no crash.
        ASSERT_TRUE(CrashHandler::install(folder));
        // The install() before had moved the crash report away and nothing crashed since, so this
        // one finds an empty report and must also forget the earlier text.
        EXPECT_TRUE(CrashHandler::previousReport().isEmpty());
    }
}

TEST(SignalPipe, TerminationSignalsArriveInTheEventLoop)
{
    SignalPipe pipe;
    // Checked before any signal is raised: without a handler, the default action of these signals
    // would end the test program.
    ASSERT_TRUE(pipe.isActive());
    QSignalSpy spy(&pipe, &SignalPipe::received);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        spy.clear();
        ::raise(signal);
        // wait() is true only for an emission that comes while it waits, so the count covers one
        // that had already arrived.
        ASSERT_TRUE(spy.wait(10000) || spy.count() > 0);
        EXPECT_EQ(spy.at(0).at(0).toInt(), signal);
    }
}
