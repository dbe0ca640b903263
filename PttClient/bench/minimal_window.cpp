// The baseline of the program's start-up and memory figures: the least a Qt Widgets program
// does to show a window the size of the program's, then wait until it is ended. It says
// "window shown" on standard error once it has shown it. Its window is a raster window, as
// the program's are, so that on a display neither loads the GL driver.
#include <cstdio>

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
    QApplication app(argc, argv);
    QWidget window;
    window.resize(400, 700);
    window.show();
    std::fprintf(stderr, "window shown\n");
    return app.exec();
}
