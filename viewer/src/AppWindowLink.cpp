// Window link of the viewer.
#include "AppWindowLink.h"

#include <QDialog>

#include "kivo/platform/sync.h"

#ifdef KIVO_HAVE_PLATFORM_WINDOW
#include "kivo/platform/window.h"
#endif

void ApplyWindowRequest(QDialog* dlg, UINT message, int cmdShow) {
    if (!dlg) return;
    if (message == WM_CLOSE) {
        dlg->reject();
        return;
    }
    dlg->setWindowState(dlg->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    dlg->showNormal();
    dlg->raise();
    dlg->activateWindow();
}

namespace {

#ifdef KIVO_HAVE_PLATFORM_WINDOW

class CPlatformWindowLink : public CAppWindowLink {
public:
    ~CPlatformWindowLink() override { Detach(); }

    bool ActivateRunning() override {
        HWND hwnd = FindWindowW(KIVOVIEWER_WINDOW_CLASS, nullptr);
        if (!hwnd) return false;
        ShowWindow(hwnd, SW_SHOWNORMAL);
        SetForegroundWindow(hwnd);
        return true;
    }

    bool RegisterClass() override {
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof(cls);
        cls.lpfnWndProc = &CPlatformWindowLink::WndProc;
        cls.cbWndExtra = 30;
        cls.lpszClassName = KIVOVIEWER_WINDOW_CLASS;
        return RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
    }

    bool Attach(QDialog* dlg) override {
        s_pDialog = dlg;
        m_hWnd = CreateWindowExW(0, KIVOVIEWER_WINDOW_CLASS, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
        if (!m_hWnd) return false;
        // The window's messages arrive in this (the GUI) thread's queue.
        QObject::connect(&m_Pump, &QTimer::timeout, [] {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        });
        m_Pump.start(50);
        return true;
    }

    void Detach() override {
        m_Pump.stop();
        if (m_hWnd) DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
        s_pDialog = nullptr;
    }

private:
    static LRESULT WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == WM_CLOSE) {
            ApplyWindowRequest(s_pDialog, WM_CLOSE, 0);
            return 0;
        }
        if (msg == WM_SHOWWINDOW) {
            ApplyWindowRequest(s_pDialog, WM_SHOWWINDOW, int(wParam));
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    static inline QPointer<QDialog> s_pDialog;
    HWND m_hWnd = nullptr;
    QTimer m_Pump;
};

#endif

// Without the platform's windows: nothing to find, nothing to attach.
class CNullWindowLink : public CAppWindowLink {
public:
    bool ActivateRunning() override { return false; }
    bool RegisterClass() override { return true; }
    bool Attach(QDialog*) override { return true; }
    void Detach() override {}
};

}  // namespace

std::unique_ptr<CAppWindowLink> MakePlatformWindowLink() {
#ifdef KIVO_HAVE_PLATFORM_WINDOW
    return std::make_unique<CPlatformWindowLink>();
#else
    return std::make_unique<CNullWindowLink>();
#endif
}
