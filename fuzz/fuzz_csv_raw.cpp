// The raw log's line reader: a raw file of any content, read through the store's file layer into the
// raw table, and every line parsed into a record as the totalization does.
#include <cstring>

#include "KIVOLog.h"
#include "KivoLogDef.h"
#include "TempLog.h"
#include "TotalizeLog.h"
#include "fuzz_support.h"
#include "kivo/platform/text.h"

namespace {

struct Fixture {
    CTempLog raw;
    CTotalizeLog totalize;
    std::string path;
    std::u16string wpath;
    Fixture() {
        path = kivofuzz::FuzzRoot() + "/KIVOLogRaw20240506.csv";
        wpath = kivo::platform::ToUtf16(path);
        if (raw.FileMutex().Initialize(KIVOLOG_FILE_MUTEX, KIVOLOG_FILE_MUTEX_TIMEOUT) != 0) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* f = new Fixture;
    kivofuzz::WriteFileOrDie(f->path, data, size);
    f->raw.Table(CCSVOperator::TABLE_MAIN).Clear();
    if (f->raw.LoadFile(f->wpath.c_str(), 1, CCSVOperator::TABLE_MAIN, nullptr) != ERROR_SUCCESS) return 0;
    const DWORD lines = DWORD(f->raw.Table(CCSVOperator::TABLE_MAIN).LineCount());
    for (DWORD line = 1; line <= lines; ++line) {
        KivoLogData record;
        std::memset(&record, 0, sizeof record);
        SYSTEMTIME time{};
        DWORD interval = 0;
        f->totalize.MapElemToStructElw(&f->raw, line, &record, &time, &interval);
    }
    return 0;
}
