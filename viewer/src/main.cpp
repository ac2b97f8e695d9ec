// kivoviewer: the power monitor's viewer.
#include <QApplication>

#include "Dialog.h"
#include "KivoViewerApp.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    InstallDialogFontSubstitutes();
    QApplication::setFont(QFont(QString::fromUtf16(u"メイリオ"), 9));
    CKivoViewerApp viewer(ViewerStartup::Default());
    viewer.InitInstance();
    return 0;
}
