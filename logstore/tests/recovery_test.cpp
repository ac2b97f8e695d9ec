// Recovery after the clock was set back, through the exports in one process: the files cut and deleted
// per kind (same day, and back into the previous year), the resume positions and the logging that goes on
// from the new time; a failure in the middle of the sweep puts every byte back; nothing happens when the
// clock was not set back; and calls racing a finalisation in another thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "CSVOperator.h"
#include "KivoLogShared.h"
#include "store_test_util.h"

namespace {

using namespace storetest;
namespace fs = std::filesystem;

constexpr DWORD S0 = KIVOLOG_POWERSTATUS_S0;

bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

std::string TimeText(const SYSTEMTIME& t) {
    WCHAR buf[KIVOLOG_TIMETEXT_LEN];
    CKivoLog::FormatTimeText(&t, buf);
    return U8(buf);
}

// Times from `from` to `to` (inclusive) every `step` minutes.
std::vector<SYSTEMTIME> Every(SYSTEMTIME from, const SYSTEMTIME& to, int step) {
    std::vector<SYSTEMTIME> times;
    for (; CKivoLog::CompareTime(&from, &to) <= 0; CKivoLog::AddMinutes(&from, step)) times.push_back(from);
    return times;
}

// One store file of the fixture: where it is below the log folder, its kind, the times of its lines.
struct FileSpec {
    std::string path;
    char kind;   // 'r' raw, 'd' daily, 'y' yearly
    std::vector<SYSTEMTIME> times;
};

std::string Line(char kind, const SYSTEMTIME& t) {
    if (kind == 'r') return RawLine(t, Record(S0, 12000, u"Balanced"), 60000);
    KivoLogReadData r{};
    r.stTime = t;
    r.dwS0Time = kind == 'd' ? 1800 : 86400;
    r.ullPCEnergy = 6000;
    WCHAR buf[KIVOLOG_LINE_CHARS];
    CTotalizeLog::FormatTotalLine(&r, buf, KIVOLOG_LINE_CHARS);
    std::string line = U8(buf);
    return line.substr(0, line.size() - 2);
}

std::string Content(const FileSpec& f) {
    std::string text;
    for (const auto& t : f.times) text += Line(f.kind, t) + "\r\n";
    return text;
}

// Every file below a folder, by relative path, with its bytes (the registry's database aside).
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), folder).string();
        if (it->is_regular_file() && rel.rfind("kivo/registry", 0) != 0) files[rel] = ReadBytes(it->path().string());
    }
    return files;
}

struct Positions {
    std::string day, day2;
    long long line;
    bool operator==(const Positions&) const = default;
};
Positions ReadPositions() {
    return {RegString(REGENTRY_LASTWRITEDAY), RegString(REGENTRY_LASTWRITEDAY2), RegDword(REGENTRY_LASTWRITELINE)};
}
std::ostream& operator<<(std::ostream& os, const Positions& p) {
    return os << p.day << " / " << p.day2 << " / " << p.line;
}

// A case: the files before, the clock when the recovery runs, the files after (no times: deleted), and the
// resume positions after.
struct Case {
    const char* name;
    std::vector<FileSpec> before;
    SYSTEMTIME now;
    std::vector<std::pair<std::string, std::vector<SYSTEMTIME>>> after;   // empty list with "-": deleted
    std::set<std::string> deleted;
    Positions positions;
};

// Same day as the last record: 15:10, clock set to 12:40.
Case SameDay() {
    return Case{
        "same day",
        {{"KIVOLogRaw20110705.csv", 'r', Every(T(2011, 7, 5, 23, 50), T(2011, 7, 5, 23, 55), 5)},
         {"KIVOLogRaw20110706.csv", 'r', Every(T(2011, 7, 6, 12, 0), T(2011, 7, 6, 15, 10), 5)},
         {"2011/KivoLogDaily20110705.csv", 'd', Every(T(2011, 7, 5, 23, 0), T(2011, 7, 5, 23, 30), 30)},
         {"2011/KivoLogDaily20110706.csv", 'd', Every(T(2011, 7, 6, 12, 0), T(2011, 7, 6, 14, 30), 30)},
         {"KivoLogYearly2011.csv", 'y', {T(2011, 7, 4), T(2011, 7, 5)}}},
        T(2011, 7, 6, 12, 40),
        {{"KIVOLogRaw20110705.csv", Every(T(2011, 7, 5, 23, 50), T(2011, 7, 5, 23, 55), 5)},
         {"KIVOLogRaw20110706.csv", Every(T(2011, 7, 6, 12, 0), T(2011, 7, 6, 12, 35), 5)},
         {"2011/KivoLogDaily20110705.csv", Every(T(2011, 7, 5, 23, 0), T(2011, 7, 5, 23, 30), 30)},
         {"2011/KivoLogDaily20110706.csv", {T(2011, 7, 6, 12, 0)}},
         {"KivoLogYearly2011.csv", {T(2011, 7, 4), T(2011, 7, 5)}}},
        {},
        // Raw lines before 12:30 (the end of the 12:00 slot, the last left in the daily file): 12:00 ... 12:25.
        {"2011/07/06", "2011/07/06", 6}};
}

// Back into the previous year, with later days and a later year on disk.
Case PreviousYear() {
    return Case{
        "previous year",
        {{"KIVOLogRaw20111231.csv", 'r', Every(T(2011, 12, 31, 22, 0), T(2011, 12, 31, 23, 55), 5)},
         {"KIVOLogRaw20120101.csv", 'r', Every(T(2012, 1, 1, 0, 0), T(2012, 1, 1, 0, 30), 5)},
         {"KIVOLogRaw20120102.csv", 'r', {T(2012, 1, 2, 9, 0)}},
         {"2011/KivoLogDaily20111230.csv", 'd', {T(2011, 12, 30, 8, 0)}},
         {"2011/KivoLogDaily20111231.csv", 'd', Every(T(2011, 12, 31, 22, 0), T(2011, 12, 31, 23, 30), 30)},
         {"2012/KivoLogDaily20120101.csv", 'd', {T(2012, 1, 1, 0, 0)}},
         {"KivoLogYearly2011.csv", 'y', {T(2011, 12, 30), T(2011, 12, 31)}},
         {"KivoLogYearly2012.csv", 'y', {T(2012, 1, 1)}}},
        T(2011, 12, 31, 22, 40),
        {{"KIVOLogRaw20111231.csv", Every(T(2011, 12, 31, 22, 0), T(2011, 12, 31, 22, 35), 5)},
         {"2011/KivoLogDaily20111230.csv", {T(2011, 12, 30, 8, 0)}},
         {"2011/KivoLogDaily20111231.csv", {T(2011, 12, 31, 22, 0)}},
         {"KivoLogYearly2011.csv", {T(2011, 12, 30)}}},
        {"KIVOLogRaw20120101.csv", "KIVOLogRaw20120102.csv", "2012", "KivoLogYearly2012.csv"},
        {"2011/12/31", "2011/12/31", 6}};
}

class Recovery : public ::testing::Test {
protected:
    void TearDown() override {
        KIVOLogFinalize();
        kivo::platform::ClearTestClock();
    }

    // The files of a case in the log folder, the positions in the registry, and a store opened as writer
    // at the case's clock.
    void Open(const Case& c, const std::string& logDir, const Positions& stored) {
        for (const FileSpec& f : c.before)
            WriteBytes(logDir + "/" + f.path, std::string("\xFF\xFE", 2) + Utf16Le(kivo::platform::ToUtf16(Content(f))));
        SetRegSz(REGKEY_KIVOLOG, REGENTRY_LASTWRITEDAY, kivo::platform::ToUtf16(stored.day));
        SetRegSz(REGKEY_KIVOLOG, REGENTRY_LASTWRITEDAY2, kivo::platform::ToUtf16(stored.day2));
        SetRegDword(REGKEY_KIVOLOG, REGENTRY_LASTWRITELINE, DWORD(stored.line));
        kivo::platform::SetTestClock(c.now);
        ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 60000, 0, 0));
    }

};

TEST_F(Recovery, CutsDeletesAndMovesThePositionsThenLoggingGoesOn) {
    for (const Case& c : {SameDay(), PreviousYear()}) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        const std::string logDir = root.LogDir();
        Open(c, logDir, {"2012/01/02", "2012/01/02", 3});
        // A folder in the log folder that is not a year, and a backup left over from an interrupted run.
        WriteBytes(logDir + "/misc/keep.txt", "mine");
        WriteBytes(root.path() + "/var/lib/kivo/logbackup/KIVOLogRaw20000101.csv", "stale");

        ASSERT_EQ(0u, KIVOLogRecovery());

        for (const auto& [path, times] : c.after) {
            const char kind = path.find("Raw") != std::string::npos ? 'r' : path.find("Daily") != std::string::npos ? 'd' : 'y';
            EXPECT_EQ(Content(FileSpec{path, kind, times}), ReadStoreFile(logDir + "/" + path)) << path;
        }
        for (const std::string& path : c.deleted) EXPECT_FALSE(fs::exists(logDir + "/" + path)) << path;
        EXPECT_EQ("mine", ReadBytes(logDir + "/misc/keep.txt"));
        EXPECT_FALSE(fs::exists(root.path() + "/var/lib/kivo/logbackup"));
        EXPECT_EQ(c.positions, ReadPositions());

        // Logging goes on from the new time: a record a minute later is written (not dropped as older than
        // the last one), and a resume after the half hour folds the slot that holds it.
        SYSTEMTIME t = c.now;
        CKivoLog::AddMinutes(&t, 1);
        kivo::platform::SetTestClock(t);
        const KivoLogData s0 = Record(S0, 12000, u"Balanced");
        ASSERT_EQ(0u, KIVOLogWrite(&s0));
        const std::string raw = logDir + "/" + RawName(c.now);
        EXPECT_NE(std::string::npos, ReadStoreFile(raw).find(TimeText(t))) << "the record after the recovery";
        CKivoLog::AddMinutes(&t, 30);
        kivo::platform::SetTestClock(t);
        const KivoLogData resume = Record(KIVOLOG_POWERSTATUS_FROM_S3S4);
        ASSERT_EQ(0u, KIVOLogWrite(&resume));
        SYSTEMTIME slot = c.now;
        slot.wMinute = 30;
        char daily[64];
        std::snprintf(daily, sizeof daily, "/%04u/KivoLogDaily%04u%02u%02u.csv", c.now.wYear, c.now.wYear,
                      c.now.wMonth, c.now.wDay);
        EXPECT_TRUE(WaitFor([&] { return ReadStoreFile(logDir + daily).find(TimeText(slot)) != std::string::npos; }))
            << "the slot of the new time is folded: " << ReadStoreFile(logDir + daily);
        EXPECT_TRUE(WaitFor([&] { return RegDword(REGENTRY_LASTWRITELINE) > c.positions.line; }));
        KIVOLogFinalize();
    }
}

// A fault in the middle of the sweep, after files of other kinds were already changed: everything goes back
// byte for byte, the positions stay, and the backup folder is gone.
class FaultFiles : public kivo::platform::FileSystemWrapper {
public:
    FaultFiles() : FileSystemWrapper(kivo::platform::DefaultFileSystem()) {}
    std::string failCopyTo, failTruncate, failRemoveDir;   // native path ends that fail

    uint32_t WriteWholeFile(std::u16string_view path, std::string_view bytes) override {
        if (Matches(path, failCopyTo)) return ERROR_ACCESS_DENIED;
        return FileSystemWrapper::WriteWholeFile(path, bytes);
    }
    uint32_t RemoveDir(std::u16string_view path) override {
        if (Matches(path, failRemoveDir)) return ERROR_ACCESS_DENIED;
        return FileSystemWrapper::RemoveDir(path);
    }
    uint32_t OpenFile(std::u16string_view path, kivo::platform::OpenMode mode,
                      std::unique_ptr<kivo::platform::File>* file) override {
        const uint32_t ret = FileSystemWrapper::OpenFile(path, mode, file);
        if (ret == 0 && Matches(path, failTruncate)) *file = std::make_unique<NoTruncate>(std::move(*file));
        return ret;
    }

private:
    static bool Matches(std::u16string_view path, const std::string& end) {
        const std::string p = kivo::platform::NativePath(path);
        return !end.empty() && p.size() >= end.size() && p.compare(p.size() - end.size(), end.size(), end) == 0;
    }
    class NoTruncate : public kivo::platform::FileWrapper {
    public:
        using FileWrapper::FileWrapper;
        uint32_t Truncate(uint64_t) override { return ERROR_DISK_FULL; }
    };
};

TEST_F(Recovery, AFailureInTheSweepPutsEveryFileBack) {
    struct Fault {
        const char* name;
        const char16_t* logDirSetting;   // LogDir, or null for the default
        std::function<void(FaultFiles&)> arm;
        DWORD expected;
    };
    const Fault faults[] = {
        {"a raw file cannot be copied (yearly and daily files already cut)", nullptr,
         [](FaultFiles& f) { f.failCopyTo = "logbackup/KIVOLogRaw20120102.csv"; }, ERROR_WRITE_FAULT},
        {"the same with the log folder named by LogDir", u"Acme\\Power",
         [](FaultFiles& f) { f.failCopyTo = "logbackup/KIVOLogRaw20120102.csv"; }, ERROR_WRITE_FAULT},
        {"the raw file of the day cannot be cut", nullptr,
         [](FaultFiles& f) { f.failTruncate = "KIVOLogRaw20111231.csv"; }, ERROR_DISK_FULL},
        {"a later year's folder cannot be deleted (yearly files already swept)", nullptr,
         [](FaultFiles& f) { f.failRemoveDir = "KIVOViewer/2012"; }, ERROR_WRITE_FAULT},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        TempRoot root;
        std::string logDir = root.LogDir();
        if (fault.logDirSetting) {
            SetRegSz(REGKEY_KIVOLOG, REGENTRY_LOGDIR, fault.logDirSetting);
            logDir = root.path() + "/var/lib/Acme/Power";
        }
        const Positions stored{"2012/01/02", "2012/01/02", 3};
        Open(PreviousYear(), logDir, stored);
        const auto before = Snapshot(root.path() + "/var/lib");
        ASSERT_EQ(8u, Snapshot(logDir).size());

        FaultFiles files;
        fault.arm(files);
        {
            kivo::platform::ScopedFiles scoped(&files);
            EXPECT_EQ(fault.expected, KIVOLogRecovery());
        }
        const auto after = Snapshot(root.path() + "/var/lib");
        EXPECT_EQ(before.size(), after.size());
        for (const auto& [path, bytes] : before) {
            auto it = after.find(path);
            ASSERT_NE(it, after.end()) << path << " is gone";
            EXPECT_TRUE(it->second == bytes) << path << " changed";
        }
        EXPECT_FALSE(fs::exists(root.path() + "/var/lib/kivo/logbackup"));
        EXPECT_EQ(stored, ReadPositions());
        KIVOLogFinalize();
    }
}

// Delayed writing: the buffered lines before the new clock time reach the file, the later ones do not.
// The first S0 record wakes the worker, which writes out what is buffered; the test waits for that, so the
// later lines stand in the buffer when the clock is set back (away from the half-hour marks the worker keeps).
TEST_F(Recovery, BufferedLinesBeforeTheNewTimeAreKept) {
    TempRoot root;
    kivo::platform::SetTestClock(T(2011, 7, 6, 12, 10));
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 60000, 1, 600000));
    const KivoLogData s0 = Record(S0, 12000, u"Balanced");
    const std::string raw = root.LogDir() + "/KIVOLogRaw20110706.csv";
    std::vector<SYSTEMTIME> kept{T(2011, 7, 6, 12, 10, 30)};
    kivo::platform::SetTestClock(kept.front());
    ASSERT_EQ(0u, KIVOLogWrite(&s0));
    const std::string first = Content(FileSpec{"", 'r', kept});
    ASSERT_TRUE(kivo::testing::WaitUntil([&] { return fs::exists(raw) && ReadStoreFile(raw) == first; }));
    for (const SYSTEMTIME& t : Every(T(2011, 7, 6, 12, 11), T(2011, 7, 6, 12, 15), 1)) {
        kivo::platform::SetTestClock(t);
        ASSERT_EQ(0u, KIVOLogWrite(&s0));
        if (t.wMinute <= 13) kept.push_back(t);
    }
    ASSERT_EQ(first, ReadStoreFile(raw)) << "still buffered";
    kivo::platform::SetTestClock(T(2011, 7, 6, 12, 13, 30));
    ASSERT_EQ(0u, KIVOLogRecovery());
    EXPECT_EQ(Content(FileSpec{"", 'r', kept}), ReadStoreFile(raw));
    KIVOLogFinalize();   // nothing left to write out
    EXPECT_EQ(Content(FileSpec{"", 'r', kept}), ReadStoreFile(raw));
}

TEST_F(Recovery, ClockNotSetBackChangesNothing) {
    Case c = SameDay();
    c.now = T(2011, 7, 6, 15, 10, 0, 1);   // just after the last record
    const Positions stored{"2011/07/06", "2011/07/06", 36};
    TempRoot root;
    Open(c, root.LogDir(), stored);
    const auto before = Snapshot(root.path() + "/var/lib");
    EXPECT_EQ(0u, KIVOLogRecovery());
    EXPECT_TRUE(before == Snapshot(root.path() + "/var/lib"));
    EXPECT_EQ(stored, ReadPositions());
    EXPECT_FALSE(fs::exists(root.path() + "/var/lib/kivo/logbackup"));
}

TEST_F(Recovery, CutIllegalCSVByDate) {
    TempRoot root;
    CTotalizeLog csv;
    ASSERT_EQ(0u, csv.Initialize(KIVOLOG_MODE_READER));
    const SYSTEMTIME end = T(2011, 7, 6, 12, 30);
    const std::string a = Line('d', T(2011, 7, 6, 12, 0)), b = Line('d', T(2011, 7, 6, 12, 30)),
                      c = Line('d', T(2011, 7, 6, 13, 0));
    const std::string bom("\xFF\xFE", 2);
    auto u16 = [](const std::string& s) { return Utf16Le(kivo::platform::ToUtf16(s)); };
    struct CutCase {
        const char* name;
        std::string before;   // "<missing>": no file
        std::string after;
    };
    const CutCase cases[] = {
        {"no file: nothing made", "<missing>", "<missing>"},
        {"only the byte-order mark", bom, bom},
        {"empty file", "", ""},
        {"the first line at the boundary goes with all after it", bom + u16(a + "\r\n" + b + "\r\n" + c + "\r\n"),
         bom + u16(a + "\r\n")},
        {"every line earlier: unchanged", bom + u16(a + "\r\n"), bom + u16(a + "\r\n")},
        {"a last line without its line end", bom + u16(a + "\r\n" + c), bom + u16(a + "\r\n")},
        {"every line at or after the boundary", bom + u16(b + "\r\n" + c + "\r\n"), bom},
    };
    const std::string path = root.LogDir() + "/cut.csv";
    for (const CutCase& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove(path);
        if (k.before != "<missing>") WriteBytes(path, k.before);
        EXPECT_EQ(0u, csv.CutIllegalCSVByDate(kivo::platform::ToUtf16(path).c_str(), &end));
        EXPECT_EQ(k.after, fs::exists(path) ? ReadBytes(path) : "<missing>");
    }
    EXPECT_EQ(87u, csv.CutIllegalCSVByDate(nullptr, &end));
    EXPECT_EQ(87u, csv.CutIllegalCSVByDate(u"x", nullptr));
}

// Threads write and read in a loop (and ask for a recovery) while another finalises and opens the store
// again: every call either works on a live store or answers as if there were none; nothing crashes (the
// sanitizer builds watch the memory and the locks).
TEST_F(Recovery, CallsRacingAFinalisation) {
    TempRoot root;
    kivo::platform::ClearTestClock();
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 1000, 0, 0));
    std::atomic<bool> stop{false};
    std::atomic<int> written{0}, unexpected{0};
    std::atomic<DWORD> lastUnexpected{0};
    auto check = [&](DWORD ret, std::initializer_list<DWORD> allowed) {
        for (DWORD a : allowed)
            if (ret == a) return;
        ++unexpected;
        lastUnexpected = ret;
    };
    std::thread writer([&] {
        const KivoLogData r = Record(S0, 15000, u"Balanced");
        while (!stop) {
            const DWORD ret = KIVOLogWrite(&r);
            if (ret == 0) ++written;
            check(ret, {0, ERROR_NOT_READY, ERROR_BUSY, ERROR_IO_PENDING});
        }
    });
    std::thread reader([&] {
        KivoLogReadData elems[48], total;
        while (!stop) {
            SYSTEMTIME today;
            GetLocalTime(&today);
            check(KIVOLogRead(READ_DAY, &today, elems, 48, &total),
                  {0, ERROR_FILE_NOT_FOUND, ERROR_NOT_READY, ERROR_BUSY});
        }
    });
    std::thread recoverer([&] {
        while (!stop) check(KIVOLogRecovery(), {0, ERROR_NOT_READY, ERROR_BUSY});
    });
    for (int i = 0; i < 25; ++i) {
        WaitFor([&] { return written > i * 3; }, 2000);
        KIVOLogFinalize();
        EXPECT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 1000, 0, 0));
    }
    stop = true;
    writer.join();
    reader.join();
    recoverer.join();
    EXPECT_EQ(0, unexpected.load()) << "last unexpected result " << lastUnexpected.load();
    EXPECT_GT(written.load(), 25);
}

}  // namespace
