// A program that uses the power-log store only through its public header and libKIVOLog.so, driven line by
// line on stdin by the integration tests; one answer line per command on stdout. Its clock is the platform's
// test clock (the store reads the local time through the platform), so a test moves this process's time.
//
//   clock YYYY/MM/DD hh:mm:ss       sets the clock                                   -> ok
//   init MODE INTERVAL DELAY DTIME  KIVOLogInitialize                                -> result
//   write STATUS PCW MONW BATT CAP REDW PLAN     KIVOLogWrite at the current time ("-" plan: empty) -> result
//   batch N STEPMS STATUS PCW MONW BATT CAP REDW PLAN
//                                   N times: clock + STEPMS, write; pauses 30 ms at every :00 and :30 so the
//                                   worker sees the mark                             -> failures last-failure
//   read PERIOD YYYY/MM/DD COUNT    KIVOLogRead                                      -> result|total|e0|e1|...
//   readfor MS                      reads day 2011/08/02, week 2011/08/03, month 2011/08 and year 2011 in turn
//                                   for MS ms                                        -> "P result s0 pc" lines, end
//   recover                         KIVOLogRecovery                                  -> result
//   final                           KIVOLogFinalize                                  -> ok
//   exit                            ends without finalising
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KIVOLog.h"
#include "kivo/platform/clock.h"
#include "kivo/testing/records.h"

namespace {

bool ParseTime(const std::string& date, const std::string& time, SYSTEMTIME* t) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(date.c_str(), "%u/%u/%u", &y, &mo, &d) != 3) return false;
    if (!time.empty() && std::sscanf(time.c_str(), "%u:%u:%u", &h, &mi, &s) != 3) return false;
    *t = SYSTEMTIME{};
    t->wYear = WORD(y);
    t->wMonth = WORD(mo);
    t->wDay = WORD(d);
    t->wHour = WORD(h);
    t->wMinute = WORD(mi);
    t->wSecond = WORD(s);
    return true;
}

// A record in one line, for comparing.
std::string Fmt(const KivoLogReadData& r) { return kivo::testing::RecordText(r); }

// STATUS PCW MONW BATT CAP REDW PLAN
bool ParseRecord(std::istringstream& in, KivoLogData* r) {
    *r = KivoLogData{};
    std::string plan;
    if (!(in >> r->dwPowerStatus >> r->dwPCWatt >> r->dwMonWatt >> r->dwBatteryStatus >> r->dwBatteryCapacity >>
          r->dwReductionWatt >> plan))
        return false;
    if (plan == "-") plan.clear();
    for (size_t i = 0; i < plan.size() && i + 1 < KIVOLOG_POWERPLAN_LEN; ++i) r->szPowerPlan[i] = WCHAR(plan[i]);
    return true;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "clock") {
            std::string date, time;
            in >> date >> time;
            SYSTEMTIME t;
            if (!ParseTime(date, time, &t)) {
                std::cout << "bad" << std::endl;
                continue;
            }
            kivo::platform::SetTestClock(t);
            std::cout << "ok" << std::endl;
        } else if (cmd == "init") {
            DWORD mode = 0, interval = 0, delay = 0, delayTime = 0;
            in >> mode >> interval >> delay >> delayTime;
            std::cout << KIVOLogInitialize(mode, interval, delay, delayTime) << std::endl;
        } else if (cmd == "write") {
            KivoLogData r;
            if (!ParseRecord(in, &r)) {
                std::cout << "bad" << std::endl;
                continue;
            }
            std::cout << KIVOLogWrite(&r) << std::endl;
        } else if (cmd == "batch") {
            unsigned n = 0;
            long long step = 0;
            KivoLogData r;
            if (!(in >> n >> step) || !ParseRecord(in, &r)) {
                std::cout << "bad" << std::endl;
                continue;
            }
            unsigned failures = 0;
            DWORD lastFailure = 0;
            for (unsigned i = 0; i < n; ++i) {
                kivo::platform::AdvanceTestClock(step);
                const DWORD ret = KIVOLogWrite(&r);
                if (ret != 0) {
                    ++failures;
                    lastFailure = ret;
                }
                SYSTEMTIME now;
                GetLocalTime(&now);
                if (now.wMinute == 0 || now.wMinute == 30) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            std::cout << failures << " " << lastFailure << std::endl;
        } else if (cmd == "read") {
            DWORD period = 0, count = 0;
            std::string date;
            in >> period >> date >> count;
            SYSTEMTIME t;
            if (!ParseTime(date, "", &t)) {
                std::cout << "bad" << std::endl;
                continue;
            }
            std::vector<KivoLogReadData> elems(count ? count : 1);
            KivoLogReadData total{};
            const DWORD ret = KIVOLogRead(period, &t, elems.data(), count, &total);
            std::cout << ret << "|" << Fmt(total);
            for (DWORD i = 0; i < count; ++i) std::cout << "|" << Fmt(elems[i]);
            std::cout << std::endl;
        } else if (cmd == "readfor") {
            long long ms = 0;
            in >> ms;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            struct Ask {
                DWORD period;
                SYSTEMTIME when;
                DWORD count;
            };
            auto date = [](WORD y, WORD m, WORD d) {
                SYSTEMTIME t{};
                t.wYear = y;
                t.wMonth = m;
                t.wDay = d;
                return t;
            };
            const Ask asks[] = {{READ_DAY, date(2011, 8, 2), 48},
                                {READ_WEEK, date(2011, 8, 3), 7},
                                {READ_MONTH, date(2011, 8, 15), 31},
                                {READ_YEAR, date(2011, 6, 1), 12}};
            std::vector<KivoLogReadData> elems(48);
            std::string out;
            while (std::chrono::steady_clock::now() < end) {
                for (const Ask& a : asks) {
                    KivoLogReadData total{};
                    const DWORD ret = KIVOLogRead(a.period, &a.when, elems.data(), a.count, &total);
                    out += std::to_string(a.period) + " " + std::to_string(ret) + " " + std::to_string(total.dwS0Time) +
                           " " + std::to_string(total.ullPCEnergy) + "\n";
                }
            }
            std::cout << out << "end" << std::endl;
        } else if (cmd == "recover") {
            std::cout << KIVOLogRecovery() << std::endl;
        } else if (cmd == "final") {
            KIVOLogFinalize();
            std::cout << "ok" << std::endl;
        } else if (cmd == "exit") {
            return 0;
        } else {
            std::cout << "bad" << std::endl;
        }
    }
    return 0;
}
