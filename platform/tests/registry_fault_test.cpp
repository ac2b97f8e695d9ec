// Registry writes under file faults: a SQLite file layer in front of the real one fails the Nth write,
// sync or truncate (disk full, an I/O error, or a write that stops half-way), for N = 1, 2, ... until a
// run meets no fault. After every run the database on disk holds the old state or the new one, never a
// mixture, and the same work run again without faults completes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/testing/testing.h"
#include "kivo/testing/core.h"

namespace {

// ---- The fault-injecting file layer (registered as SQLite's default for this process) ----

enum class Fault { kDiskFull, kIoError, kShortWrite };

struct Injector {
    kivo::testing::NthFault counter;
    Fault fault = Fault::kDiskFull;

    bool Fails() { return counter.Fails(); }
};
Injector g_inject;
sqlite3_vfs* g_real = nullptr;

struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;   // the real file, allocated right behind this struct
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int FaultClose(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int FaultRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int FaultWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    if (g_inject.Fails()) {
        switch (g_inject.fault) {
            case Fault::kDiskFull: return SQLITE_FULL;
            case Fault::kIoError: return SQLITE_IOERR_WRITE;
            case Fault::kShortWrite:
                Real(f)->pMethods->xWrite(Real(f), buf, n / 2, off);   // the device stops part-way
                return SQLITE_FULL;
        }
    }
    return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
}
int FaultTruncate(sqlite3_file* f, sqlite3_int64 size) {
    if (g_inject.Fails()) return g_inject.fault == Fault::kIoError ? SQLITE_IOERR_TRUNCATE : SQLITE_FULL;
    return Real(f)->pMethods->xTruncate(Real(f), size);
}
int FaultSync(sqlite3_file* f, int flags) {
    if (g_inject.Fails()) return g_inject.fault == Fault::kIoError ? SQLITE_IOERR_FSYNC : SQLITE_FULL;
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int FaultFileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int FaultLock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int FaultUnlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int FaultCheckLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FaultControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int FaultSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int FaultDevice(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }

const sqlite3_io_methods kFaultMethods = {
    1,           FaultClose,      FaultRead,  FaultWrite,   FaultTruncate,  FaultSync,
    FaultFileSize, FaultLock,     FaultUnlock, FaultCheckLock, FaultControl, FaultSectorSize,
    FaultDevice, nullptr,       nullptr,    nullptr,      nullptr,        nullptr,
    nullptr,
};

int FaultOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* f = reinterpret_cast<FaultFile*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    int rc = g_real->xOpen(g_real, name, f->real, flags, outFlags);
    file->pMethods = rc == SQLITE_OK ? &kFaultMethods : nullptr;
    return rc;
}

sqlite3_vfs g_faultVfs;

void InstallFaultVfs() {
    static bool done = false;
    if (done) return;
    done = true;
    g_real = sqlite3_vfs_find(nullptr);
    g_faultVfs = *g_real;
    g_faultVfs.iVersion = 1;   // no WAL, no mmap: the registry keeps a rollback journal
    g_faultVfs.szOsFile = int(sizeof(FaultFile)) + g_real->szOsFile;
    g_faultVfs.zName = "kivo-fault";
    g_faultVfs.pAppData = nullptr;
    g_faultVfs.xOpen = FaultOpen;
    sqlite3_vfs_register(&g_faultVfs, 1);
}

// ---- What is on disk ----

// Every key and value below Software\Kivo as one text, read through a connection of its own on the
// real file layer (which rolls back a journal a failed write left behind, as the next process would).
std::string DiskState() {
    const std::string file = kivo::platform::MachineRoot() + "/var/lib/kivo/registry/hklm.db";
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK) {
        sqlite3_close(db);
        return "<cannot open>";
    }
    sqlite3_busy_timeout(db, 5000);
    const char* sql =
        "SELECT k.path, coalesce(v.name, '-'), coalesce(v.type, -1), coalesce(hex(v.data), '') "
        "FROM keys k LEFT JOIN vals v ON v.key = k.id WHERE k.fpath LIKE 'SOFTWARE\\KIVO%' ORDER BY 1, 2";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        out = std::string("<cannot read: ") + sqlite3_errmsg(db) + ">";
    } else {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            for (int c = 0; c < 4; ++c) {
                const unsigned char* t = sqlite3_column_text(s, c);
                out += t ? reinterpret_cast<const char*>(t) : "";
                out += c == 3 ? "\n" : "|";
            }
        }
        if (rc != SQLITE_DONE) out += std::string("<read error: ") + sqlite3_errmsg(db) + ">";
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// ---- The work ----

LONG SetDword(HKEY k, const char16_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

LONG OldState() {
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kivo", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = SetDword(k, u"A", 1);
    if (rc == ERROR_SUCCESS) rc = SetDword(k, u"Gone", 4);
    RegCloseKey(k);
    return rc;
}

// Several changes in one batch, undone as a whole when any of them fails (as kivoreg import does).
LONG BatchWork() {
    LONG rc = kivo::platform::RegBeginBatch();
    if (rc != ERROR_SUCCESS) return rc;
    HKEY k = nullptr, sub = nullptr;
    rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kivo", 0, KEY_ALL_ACCESS, &k);
    if (rc == ERROR_SUCCESS) rc = SetDword(k, u"A", 2);
    if (rc == ERROR_SUCCESS) rc = RegDeleteValueW(k, u"Gone");
    if (rc == ERROR_SUCCESS)
        rc = RegCreateKeyExW(k, u"Sub\\Deeper", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    if (rc == ERROR_SUCCESS) rc = SetDword(sub, u"C", 3);
    if (sub) RegCloseKey(sub);
    if (k) RegCloseKey(k);
    LONG end = kivo::platform::RegEndBatch(rc == ERROR_SUCCESS);
    return rc != ERROR_SUCCESS ? rc : end;
}

// One value written on its own (its own transaction).
LONG SingleWork() {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kivo", 0, KEY_ALL_ACCESS, &k);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string text(300, u'x');   // spans more than one page write
    rc = RegSetValueExW(k, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        DWORD((text.size() + 1) * 2));
    RegCloseKey(k);
    return rc;
}

// A deletion of a whole tree.
LONG DeleteWork() { return RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Kivo"); }

struct Mode {
    const char* name;
    Fault fault;
    bool persistent;
};

struct Work {
    const char* name;
    std::function<LONG()> run;
};

class RegistryFaultTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override { InstallFaultVfs(); }
    void TearDown() override { g_inject = Injector{}; }
};

TEST_P(RegistryFaultTest, EveryFailedWriteLeavesTheOldOrTheNewStateAndTheRetryCompletes) {
    const Mode mode = GetParam();
    const Work works[] = {{"batch", BatchWork}, {"single value", SingleWork}, {"delete tree", DeleteWork}};
    for (const Work& work : works) {
        SCOPED_TRACE(work.name);
        // The two states, from runs without faults.
        std::string oldState, newState;
        {
            kivo::testing::TempRoot root;
            ASSERT_EQ(ERROR_SUCCESS, OldState());
            oldState = DiskState();
            ASSERT_EQ(ERROR_SUCCESS, work.run());
            newState = DiskState();
            ASSERT_NE(oldState, newState);
        }
        int faultsMet = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE("failing operation " + std::to_string(n));
            kivo::testing::TempRoot root;
            ASSERT_EQ(ERROR_SUCCESS, OldState());
            g_inject = Injector{};
            g_inject.counter.Arm(n, mode.persistent);
            g_inject.fault = mode.fault;
            const LONG rc = work.run();
            const bool hit = g_inject.counter.hit();
            g_inject = Injector{};
            if (!hit) {
                EXPECT_EQ(ERROR_SUCCESS, rc);
                EXPECT_EQ(newState, DiskState());
                break;
            }
            ++faultsMet;
            const std::string after = DiskState();
            if (rc == ERROR_SUCCESS) {
                EXPECT_EQ(newState, after) << "reported success";
            } else {
                EXPECT_TRUE(after == oldState || after == newState) << "result " << rc << ", on disk:\n" << after;
            }
            // Without the fault the same work completes.
            if (after == oldState) {
                EXPECT_EQ(ERROR_SUCCESS, work.run());
            }
            EXPECT_EQ(newState, DiskState());
            ASSERT_LT(n, 500) << "the work never stops meeting faults";
        }
        EXPECT_GT(faultsMet, 0) << "no write was ever failed: the fault layer is not in use";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, RegistryFaultTest,
                         ::testing::Values(Mode{"DiskFull", Fault::kDiskFull, false},
                                           Mode{"DiskStaysFull", Fault::kDiskFull, true},
                                           Mode{"IoError", Fault::kIoError, false},
                                           Mode{"ShortWrite", Fault::kShortWrite, false}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
