// The program: logging and crash reports first, then the application with its delegate.
#include <signal.h>

#include <QApplication>

#include "app_delegate.h"
#include "app_resources.h"
#include "crash_handler.h"
#include "logger.h"
#include "signal_pipe.h"
#include "string_table.h"

// Read by the leak checker only: Qt 5's offscreen platform (the tests run the program on it)
// never deletes its screen, which is not a leak of ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n";
}

int main(int argc, char** argv)
{
    // A write to a closed socket fails with an error instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    QCoreApplication::setApplicationName("ptt-client");
    Logger& logger = Logger::sharedInstance();
    CrashHandler::install(logger.folder());

    AppDelegate::prepareApplication();
    QApplication app(argc, argv);
    app.setApplicationVersion(PTT_CLIENT_VERSION);
    app.setProperty("buildTime", QString(PTT_CLIENT_BUILD_TIME));
    initApplicationResources();
    StringTable::main().loadApplicationTexts();

    // A kill or a closed terminal runs the normal quit path, which un-registers.
    SignalPipe signals_;
    QObject::connect(&signals_, &SignalPipe::received, &app, [](int) { QCoreApplication::quit(); });

    AppDelegate delegate;
    delegate.didFinishLaunching();
    return app.exec();
}
