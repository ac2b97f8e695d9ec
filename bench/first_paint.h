// What the viewer's first-paint benchmark and its yardstick measure, alike on both sides of the ratio:
// the process's CPU time, and the end of the first frame of a watched window.
#pragma once

#include <QEvent>
#include <QEventLoop>
#include <QObject>

#include <sys/resource.h>

namespace kivo::bench {

// CPU time of the whole process (every thread, user and system) since its start, in ms.
inline double CpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return 1e3 * double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-3 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Ends loop right after the watched window's first paint (the queued call runs once the whole frame,
// children included, has been painted and flushed); cpuMs is the CPU time then.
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

}  // namespace kivo::bench
