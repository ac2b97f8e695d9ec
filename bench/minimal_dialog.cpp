// The yardstick of the viewer's first paint: a process that shows an empty Qt dialog of a given size
// and prints "cpu_ms" (CPU time of the whole process from its start) once its first frame is painted.
//   minimal_dialog WIDTH HEIGHT
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>

#include "first_paint.h"

#include <cstdio>
#include <cstdlib>

using kivo::bench::CpuMs;
using kivo::bench::FirstPaint;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: minimal_dialog WIDTH HEIGHT\n", stderr);
        return 2;
    }
    QApplication app(argc, argv);
    QDialog dlg;
    dlg.resize(std::atoi(argv[1]), std::atoi(argv[2]));
    QEventLoop loop;
    FirstPaint watch(loop);
    dlg.installEventFilter(&watch);
    dlg.show();
    loop.exec();
    std::printf("%.3f\n", watch.cpuMs);
    return 0;
}
