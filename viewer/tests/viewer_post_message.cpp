// Test helper: posts a message (decimal number in argv[1]) to the viewer's window from another
// process. Exit 0 posted, 2 no window found, 3 the post failed, 1 bad arguments.
#include <cstdio>
#include <cstdlib>

#include "AppWindowLink.h"
#include "kivo/platform/window.h"

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    HWND hwnd = FindWindowW(KIVOVIEWER_WINDOW_CLASS, nullptr);
    if (!hwnd) return 2;
    if (PostMessageW(hwnd, UINT(std::strtoul(argv[1], nullptr, 10)), 0, 0)) return 0;
    std::fprintf(stderr, "PostMessageW failed: %u\n", unsigned(GetLastError()));
    return 3;
}
