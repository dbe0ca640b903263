// Test main for the application: labels and other widgets need a QApplication.
#include <gtest/gtest.h>

#include <QApplication>

// Qt 5's offscreen platform never deletes its screen; that one leak is not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // ctest sets the offscreen platform; the test listing at build time runs without it, and
    // no test of ours needs a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    // What the tests closed goes before the program ends, a file dialog with its model's threads
    // among it: left for the exit, those threads still ran while the libraries were torn down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
