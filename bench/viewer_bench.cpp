// The viewer's start-up and idle cost, for bench/viewer_idle.sh. The program starts as kivoviewer does
// (same application set-up, same start-up sequence against the running service) and then:
//   viewer_bench first-paint      prints "cpu_ms WIDTH HEIGHT" once the main dialog's first frame is
//                                 painted (CPU time of the whole process, every thread, from its start)
//                                 and ends; on standard error the CPU time at each step of the
//                                 start-up (main entered, application, start-up checks, dialog built);
//   viewer_bench idle [log]       shows the dialog (with the log tab selected for "log") and runs until
//                                 it is closed or killed; the script counts its threads' wake-ups.
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include "first_paint.h"

#include <cstdio>
#include <cstring>

#include "AppWindowLink.h"
#include "Dialog.h"
#include "EVDlgDefault.h"
#include "KivoViewerApp.h"

using kivo::bench::CpuMs;
using kivo::bench::FirstPaint;

int main(int argc, char** argv) {
    const bool firstPaint = argc >= 2 && std::strcmp(argv[1], "first-paint") == 0;
    const bool idle = argc >= 2 && std::strcmp(argv[1], "idle") == 0;
    if (!firstPaint && !idle) {
        std::fputs("usage: viewer_bench first-paint | idle [log]\n", stderr);
        return 2;
    }
    const bool logTab = idle && argc >= 3 && std::strcmp(argv[2], "log") == 0;
    const double atMain = CpuMs();
    // As kivoviewer's main.
    QApplication app(argc, argv);
    InstallDialogFontSubstitutes();
    QApplication::setFont(QFont(QString::fromUtf16(u"メイリオ"), 9));
    const double atApp = CpuMs();
    double atChecks = 0, atBuilt = 0;
    ViewerStartup startup = ViewerStartup::Default();
    // The link is attached here, as the start-up does for its own run of the dialog.
    std::unique_ptr<CAppWindowLink> link = std::move(startup.windowLink);
    int status = 1;
    startup.runDialog = [&](CEVDlgDefault& dlg) {
        atChecks = CpuMs();
        if (link && !link->RegisterClass()) return 0;
        if (!dlg.CreateMain()) return 0;
        atBuilt = CpuMs();
        if (link) link->Attach(&dlg);
        if (firstPaint) {
            QEventLoop loop;
            FirstPaint watch(loop);
            dlg.installEventFilter(&watch);
            dlg.show();
            loop.exec();
            std::printf("%.3f %d %d\n", watch.cpuMs, dlg.width(), dlg.height());
            std::fflush(stdout);
            std::fprintf(stderr, "main %.1f  application %.1f  start-up checks %.1f  dialog built %.1f  first paint %.1f ms\n",
                         atMain, atApp, atChecks, atBuilt, watch.cpuMs);
            status = 0;
        } else {
            if (logTab && dlg.TabCtrl()) {
                dlg.TabCtrl()->SetCurSel(1);
                dlg.OnTcnSelchangeTabLogAnalyze();
            }
            status = 0;
            dlg.exec();
        }
        if (link) link->Detach();
        return 0;
    };
    CKivoViewerApp viewer(std::move(startup));
    viewer.InitInstance();
    if (status != 0) std::fputs("viewer_bench: the main dialog did not start (is the service running?)\n", stderr);
    return status;
}
