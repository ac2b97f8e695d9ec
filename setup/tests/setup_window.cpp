// Helper for the installer-action tests: a window of a given class, standing in for the viewer or an
// agent, run under the test's machine root.
//
//   setup_window CLASS [ignore-close]
//       Prints "READY" once findable, then "CLOSE <tick ms>" for every WM_CLOSE. Without ignore-close the
//       first WM_CLOSE destroys the window and the program prints "GOODBYE" and exits 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "kivo/platform/clock.h"
#include "kivo/platform/text.h"
#include "kivo/platform/window.h"

namespace {

bool g_ignoreClose = false;

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CLOSE:
            std::printf("CLOSE %llu\n", static_cast<unsigned long long>(GetTickCount64()));
            std::fflush(stdout);
            if (!g_ignoreClose) DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    g_ignoreClose = argc > 2 && std::strcmp(argv[2], "ignore-close") == 0;
    std::u16string cls = kivo::platform::ToUtf16(argv[1]);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = cls.c_str();
    if (!RegisterClassExW(&wc)) return 5;
    if (!CreateWindowExW(0, cls.c_str(), u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) return 6;
    std::printf("READY\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    std::printf("GOODBYE\n");
    std::fflush(stdout);
    return 0;
}
