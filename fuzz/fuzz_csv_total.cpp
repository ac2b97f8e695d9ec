// The daily and yearly line readers, through the store's reading entry point: the input's first byte
// picks the period (day, week, month, year), the rest becomes both the daily file of 2024/05/06 and the
// yearly file of 2024, and the totals of that period are read.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "KIVOLog.h"
#include "fuzz_support.h"

namespace {

struct Fixture {
    std::string daily, yearly;
    Fixture() {
        const std::string dir = kivofuzz::FuzzRoot() + "/var/lib/QEV/KIVOViewer";
        for (const std::string& d : {kivofuzz::FuzzRoot() + "/var", kivofuzz::FuzzRoot() + "/var/lib",
                                     kivofuzz::FuzzRoot() + "/var/lib/QEV", dir, dir + "/2024"})
            ::mkdir(d.c_str(), 0755);
        daily = dir + "/2024/KivoLogDaily20240506.csv";
        yearly = dir + "/KivoLogYearly2024.csv";
        const DWORD rc = KIVOLogInitialize(KIVOLOG_MODE_READER, 1000, 0, 0);
        if (rc != 0) {
            std::fprintf(stderr, "KIVOLogInitialize: %u\n", rc);
            __builtin_trap();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* f = new Fixture;
    if (size < 1) return 0;
    static const DWORD kPeriods[] = {READ_DAY, READ_WEEK, READ_MONTH, READ_YEAR};
    const DWORD period = kPeriods[data[0] % 4];
    kivofuzz::WriteFileOrDie(f->daily, data + 1, size - 1);
    kivofuzz::WriteFileOrDie(f->yearly, data + 1, size - 1);
    SYSTEMTIME when{};
    when.wYear = 2024;
    when.wMonth = 5;
    when.wDay = 6;
    std::vector<KivoLogReadData> elements(48);
    KivoLogReadData total;
    std::memset(elements.data(), 0, elements.size() * sizeof elements[0]);
    std::memset(&total, 0, sizeof total);
    KIVOLogRead(period, &when, elements.data(), DWORD(elements.size()), &total);
    return 0;
}
