// Test helper: a second process that holds the store as its writer and appends records, so that the
// log view's reads meet a live writer. Prints "ready" once the store is open, then writes argv[1]
// records (default 400) and exits 0; exits 1 when the store does not open.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KIVOLog.h"

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 400;
    if (KIVOLogInitialize(KIVOLOG_MODE_WRITER, 1000, 0, 0) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    KivoLogData rec{};
    rec.dwPCWatt = 25000;
    rec.dwBatteryStatus = 1;
    const char16_t plan[] = u"バランス";
    std::memcpy(rec.szPowerPlan, plan, sizeof(plan));
    for (int i = 0; i < n; ++i) {
        rec.dwPCWatt = 20000 + DWORD(i % 100) * 100;
        KIVOLogWrite(&rec);
    }
    KIVOLogFinalize();
    return 0;
}
