// The yardstick of the viewer's first paint: a process that shows an empty Qt dialog of a given size
// and prints "cpu_ms" (CPU time of the whole process from its start) once its first frame is painted.
//   minimal_dialog WIDTH HEIGHT
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

double CpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return 1e3 * double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-3 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

class FirstPaint : public QObject {
public:
    explicit FirstPaint(QEventLoop& loop) : m_Loop(loop) {}
    double cpuMs = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !m_Seen) {
            m_Seen = true;
            QMetaObject::invokeMethod(
                this, [this] {
                    cpuMs = CpuMs();
                    m_Loop.quit();
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QEventLoop& m_Loop;
    bool m_Seen = false;
};

}  // namespace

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
