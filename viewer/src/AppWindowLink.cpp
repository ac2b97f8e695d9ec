// Window link of the viewer.
#include "AppWindowLink.h"

#include <QCoreApplication>
#include <QDialog>
#include <QSocketNotifier>

#include "kivo/platform/window.h"

void ApplyWindowRequest(QDialog* dlg, UINT message, int cmdShow) {
    if (!dlg) return;
    if (message == WM_CLOSE) {
        dlg->reject();
        return;
    }
    if (cmdShow == SW_HIDE) {
        dlg->hide();
        return;
    }
    if (cmdShow == SW_MINIMIZE || cmdShow == SW_SHOWMINIMIZED) {
        dlg->showMinimized();
        return;
    }
    // Normal show, restore, or a foreground request (-1): back from minimised, in front.
    dlg->setWindowState(dlg->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    dlg->showNormal();
    dlg->raise();
    dlg->activateWindow();
}

namespace {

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
        if (RegisterClassExW(&cls) != 0) {
            m_bRegistered = true;
            return true;
        }
        return GetLastError() == ERROR_ALREADY_EXISTS;
    }

    bool Attach(QDialog* dlg) override {
        s_pDialog = dlg;
        m_hWnd = CreateWindowExW(0, KIVOVIEWER_WINDOW_CLASS, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
        if (!m_hWnd) return false;
        // Show and foreground requests come on the platform's delivery thread (from other processes) or
        // on this one; either way they are carried out on the GUI thread, through the application object,
        // which outlives every dialog. The dialog pointer is only read there.
        QPointer<QDialog> target(dlg);
        HWND mine = m_hWnd;
        kivo::platform::SetWindowShowHandler([target, mine](const kivo::platform::WindowShowRequest& req) {
            if (req.hwnd != mine || !QCoreApplication::instance()) return;
            const int cmdShow = req.cmdShow;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [target, cmdShow] { ApplyWindowRequest(target, WM_SHOWWINDOW, cmdShow); },
                Qt::QueuedConnection);
        });
        // The window's posted messages (WM_CLOSE) arrive in this (the GUI) thread's queue; its wake fd
        // wakes the event loop when there is something to take.
        const int fd = kivo::platform::MessageQueueFd();
        if (fd < 0) return false;
        m_pWake = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(m_pWake.get(), &QSocketNotifier::activated, [] { Pump(); });
        Pump();   // anything posted before the notifier was there
        return true;
    }

    void Detach() override {
        m_pWake.reset();
        if (m_hWnd) {
            kivo::platform::SetWindowShowHandler(nullptr);
            DestroyWindow(m_hWnd);
        }
        m_hWnd = nullptr;
        s_pDialog = nullptr;
        if (m_bRegistered) UnregisterClassW(KIVOVIEWER_WINDOW_CLASS, nullptr);
        m_bRegistered = false;
    }

private:
    static void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }

    static LRESULT WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == WM_CLOSE) {
            ApplyWindowRequest(s_pDialog, WM_CLOSE, 0);
            return 0;
        }
        if (msg == WM_SHOWWINDOW) {
            // Without a show handler the request comes as a message: lParam holds the SW_* value.
            ApplyWindowRequest(s_pDialog, WM_SHOWWINDOW, int(lParam));
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    static inline QPointer<QDialog> s_pDialog;
    HWND m_hWnd = nullptr;
    bool m_bRegistered = false;
    std::unique_ptr<QSocketNotifier> m_pWake;
};

}  // namespace

std::unique_ptr<CAppWindowLink> MakePlatformWindowLink() { return std::make_unique<CPlatformWindowLink>(); }
