// Test main for tests that need a desktop: the X server, the session bus and (unless
// PTT_DESKTOP_NO_NOTIFICATION_SERVER) dunst are started before the QApplication, which then
// runs on the X server (made as the program makes it with PTT_DESKTOP_AS_THE_PROGRAM), and
// stopped after it has gone.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>

#include "desktop_session.h"
#ifdef PTT_DESKTOP_AS_THE_PROGRAM
#include "app_delegate.h"
#endif

// Mesa's GL driver leaks from a library it unloads before the leak check; only a full unwind
// names the Mesa frames below it, which scripts/lsan.supp suppresses.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests at build time needs no desktop.
    const bool listing = ::testing::GTEST_FLAG(list_tests);
    DesktopSession& session = DesktopSession::shared();
    if (listing) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        DesktopSession::Options options;
#ifdef PTT_DESKTOP_NO_NOTIFICATION_SERVER
        options.notificationServer = false;
#endif
        std::string error;
        if (!session.start(options, &error)) {
            std::fprintf(stderr, "desktop session: %s\n", error.c_str());
            session.stop();
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    int result = 0;
    {
#ifdef PTT_DESKTOP_AS_THE_PROGRAM
        AppDelegate::prepareApplication();
#endif
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
        // As in the plain test main: what the tests closed goes before the program ends.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    session.stop();
    return result;
}
