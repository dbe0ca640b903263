#include "desktop_support.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace DesktopTest {

using ServicesTest::waitUntil;

bool PrivateBus::start(std::string* error)
{
    if (!dir_.isValid()) {
        *error = "no temporary folder";
        return false;
    }
    const std::string output = dir_.filePath("daemon.out").toStdString();
    const std::string socket = "unix:path=" + dir_.filePath("bus").toStdString();
    if (!daemon_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                        "--print-address", "--address=" + socket},
                       output, error))
        return false;
    // The address is printed once the daemon listens.
    const bool listening = waitUntil(
        [&] {
            const QStringList lines = QString::fromStdString(Testbed::readFile(output)).split('\n');
            // Only whole lines: the last piece may still be being written.
            for (int i = 0; i + 1 < lines.size(); ++i) {
                if (lines.at(i).startsWith("unix:")) {
                    address_ = lines.at(i).trimmed();
                    return true;
                }
            }
            return false;
        },
        20000);
    if (!listening)
        *error = "dbus-daemon printed no address: " + Testbed::readFile(output);
    return listening;
}

void PrivateBus::exportAs(const char* variable) const
{
    setenv(variable, address_.toUtf8().constData(), 1);
}

namespace SuiteBus {
namespace {
PrivateBus* bus = nullptr;
std::string startError;
} // namespace

void start(const char* variable)
{
    bus = new PrivateBus();
    if (bus->start(&startError))
        bus->exportAs(variable);
}

void stop()
{
    delete bus;
    bus = nullptr;
}

QString address()
{
    return bus ? bus->address() : QString();
}

std::string error()
{
    return startError;
}
} // namespace SuiteBus

ClientRun runClient(const QString& program, const QStringList& arguments, int ms,
                    const QStringList& environment)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment)
        env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ClientRun run;
    run.finished = waitUntil([&] { return process.state() == QProcess::NotRunning; }, ms);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromUtf8(process.readAll());
    return run;
}

bool inFreshProcess(const QStringList& environment)
{
    static const char kChildVariable[] = "PTT_TEST_FRESH_CHILD";
    if (getenv(kChildVariable) != nullptr)
        return true;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString name = QString("%1.%2").arg(test->test_suite_name(), test->name());
    const ClientRun run = runClient(QCoreApplication::applicationFilePath(), {"--gtest_filter=" + name}, 60000,
                                    QStringList(environment) << QString(kChildVariable) + "=1");
    EXPECT_TRUE(run.finished) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test")) << run.output.toStdString();
    return false;
}

} // namespace DesktopTest
