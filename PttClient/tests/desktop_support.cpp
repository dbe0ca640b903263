#include "desktop_support.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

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

ClientRun runThisTestAlone(const QString& testName, const QStringList& environment)
{
    return runClient(QCoreApplication::applicationFilePath(), {"--gtest_filter=" + testName}, 60000, environment);
}

} // namespace DesktopTest
