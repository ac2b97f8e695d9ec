// Second process for the common library's tests.
//   hold-mutex NAME MS            take the CMutexLock NAME, print "locked", hold it MS ms, exit holding it
//   trace KEYPATH THREADS LINES TAG  trace LINES lines from each of THREADS threads through g_TraceLog
// The machine root comes from KIVO_ROOT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/text.h"
#include "trace_payload.h"

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "hold-mutex") == 0) {
        CMutexLock lock;
        std::u16string name = kivo::platform::ToUtf16(argv[2]);
        if (lock.Initialize(name.c_str(), 0) != 0) return 2;
        if (lock.Lock() != 0) return 3;
        std::printf("locked\n");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::atoi(argv[3])));
        return 0;   // ends holding the mutex
    }
    if (argc >= 6 && std::strcmp(argv[1], "trace") == 0) {
        std::u16string key = kivo::platform::ToUtf16(argv[2]);
        if (g_TraceLog.Initialize(key.c_str()) != 0) return 2;
        const int threads = std::atoi(argv[3]);
        const int lines = std::atoi(argv[4]);
        const std::u16string tag = kivo::platform::ToUtf16(argv[5]);
        std::printf("ready\n");
        std::fflush(stdout);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] { kivo::test::TracePayloadLines(g_TraceLog, tag, t, lines); });
        for (auto& th : pool) th.join();
        g_TraceLog.Close();
        return 0;
    }
    std::fprintf(stderr, "usage: hold-mutex NAME MS | trace KEYPATH THREADS LINES TAG\n");
    return 1;
}
