// kivoviewer: the power monitor's viewer.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "Dialog.h"
#include "KivoViewerApp.h"

#ifndef KIVO_VERSION
// Fallback used by --version when the build does not define KIVO_VERSION.
#define KIVO_VERSION "unknown"
#endif

namespace {

constexpr const char kUsage[] =
    "Usage: kivoviewer [--help | --version]\n"
    "Shows the live power draw and the power history the monitoring service (kivomonsv) records.\n"
    "It needs a display (DISPLAY or WAYLAND_DISPLAY) and the running service; one viewer runs per login\n"
    "session (starting another brings the first to the front). F1 or the help button opens the help page\n"
    "KivoViewer.html beside the program. On a terminal: kivolog live, kivolog day|week|month|year.\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before the GUI starts: no display needed.
    for (int i = 1; i < argc; ++i) {
        // The first recognised option decides the outcome; any other argument is ignored here and
        // passed on to QApplication.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            // The exit status is 1 when flushing stdout fails, for example on a closed pipe, so a
            // write error is not reported as success.
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kivoviewer %s\n", KIVO_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    QApplication app(argc, argv);
    InstallDialogFontSubstitutes();
    // The 9-point default is the same face IDS_FONT_FACE names in the string table.
    QApplication::setFont(QFont(QString::fromUtf16(u"メイリオ"), 9));
    CKivoViewerApp viewer(ViewerStartup::Default());
    viewer.InitInstance();
    // The result of InitInstance is not used; the process exits with 0 once it returns.
    return 0;
}
