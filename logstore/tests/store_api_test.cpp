// The store's lifecycle through its five functions, in one process: argument and state errors, the write
// path (dropped records, delayed writing), the worker (first S0, resume, :30, midnight, pruning, abort of a
// file-mutex wait on stop) and reading in a writer process while the worker folds.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "KivoLogShared.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/sync.h"
#include "store_test_util.h"

namespace {

using namespace storetest;

using kivo::testing::WaitUntil;

size_t CountLines(const std::string& text) {
    size_t n = 0;
    for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++n;
    return n;
}

// A private root, the store's clock, and a store that is always closed again.
class StoreApi : public ::testing::Test {
protected:
    void TearDown() override {
        KIVOLogFinalize();
        ::unsetenv("KIVOLOG_WORKER_WAKE_MS");
        kivo::platform::ClearTestClock();
    }
    void Clock(const SYSTEMTIME& t) { kivo::platform::SetTestClock(t); }
    DWORD Write(const KivoLogData& r) { return KIVOLogWrite(&r); }
    std::string LogDir() const { return root_.LogDir(); }
    std::string Daily(const SYSTEMTIME& d) const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "/%04u/KivoLogDaily%04u%02u%02u.csv", d.wYear, d.wYear, d.wMonth, d.wDay);
        return ReadStoreFile(LogDir() + buf);
    }
    std::string Yearly(WORD y) const { return ReadStoreFile(LogDir() + "/KivoLogYearly" + std::to_string(y) + ".csv"); }
    std::string Raw(const SYSTEMTIME& d) const { return ReadStoreFile(LogDir() + "/" + RawName(d)); }
    bool Has(const std::function<std::string()>& file, const std::string& needle, int timeoutMs = 10000) {
        return WaitUntil([&] { return file().find(needle) != std::string::npos; }, timeoutMs);
    }

    TempRoot root_;
};

TEST_F(StoreApi, ArgumentAndStateErrors) {
    KivoLogData rec = Record(KIVOLOG_POWERSTATUS_S0, 1000);
    SYSTEMTIME t = T(2011, 7, 6);
    KivoLogReadData elems[48], total;

    // No store yet.
    EXPECT_EQ(21u, KIVOLogWrite(&rec));
    EXPECT_EQ(21u, KIVOLogRead(READ_DAY, &t, elems, 48, &total));
    EXPECT_EQ(21u, KIVOLogRecovery());
    KIVOLogFinalize();   // nothing to do

    struct Case {
        DWORD mode, interval, delay, delayTime, expected;
    };
    for (const Case& c : {Case{2, 0, 0, 0, 87}, Case{2, 5000, 1, 0, 87}, Case{1, 0, 0, 0, 87}, Case{7, 5000, 0, 0, 87},
                          Case{0, 5000, 0, 0, 87}}) {
        EXPECT_EQ(c.expected, KIVOLogInitialize(c.mode, c.interval, c.delay, c.delayTime))
            << c.mode << " " << c.interval << " " << c.delay << " " << c.delayTime;
        EXPECT_EQ(21u, KIVOLogWrite(&rec)) << "a refused initialisation leaves no store";
    }

    // The instance count is seen system-wide.
    kivo::platform::SharedCells cells;
    ASSERT_EQ(0u, cells.Open("KIVOLog", 3));
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_READER, 1000, 0, 0));
    EXPECT_EQ(1, cells.Read(2));
    EXPECT_EQ(ERROR_ALREADY_INITIALIZED, KIVOLogInitialize(KIVOLOG_MODE_READER, 1000, 0, 0));
    EXPECT_EQ(ERROR_ALREADY_INITIALIZED, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
    EXPECT_EQ(0, cells.Read(1)) << "no writer";
    EXPECT_EQ(ERROR_ACCESS_DENIED, KIVOLogWrite(&rec)) << "writing in reader mode";
    EXPECT_EQ(ERROR_INVALID_PARAMETER, KIVOLogWrite(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, KIVOLogRead(READ_DAY, nullptr, elems, 48, &total));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, KIVOLogRead(READ_DAY, &t, nullptr, 48, &total));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, KIVOLogRead(READ_DAY, &t, elems, 48, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, KIVOLogRecovery()) << "recovery in reader mode";
    KIVOLogFinalize();
    EXPECT_EQ(0, cells.Read(2));
    KIVOLogFinalize();   // again: nothing, the count stays
    EXPECT_EQ(0, cells.Read(2));

    // A writer, then a second one in the same process; after finalising a new store may open.
    Clock(T(2011, 7, 6, 10, 0, 0));
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
    EXPECT_EQ(1, cells.Read(1)) << "writer active";
    EXPECT_EQ(ERROR_ALREADY_INITIALIZED, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
    KIVOLogFinalize();
    EXPECT_EQ(0, cells.Read(1)) << "writer role given back";
    EXPECT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 1, 60000));
}

TEST_F(StoreApi, WriterRefusedWhileTheWriterRoleIsClaimed) {
    // Another process's writer is represented by a claim on the writer cell of the same set.
    kivo::platform::SharedCells other;
    ASSERT_EQ(0u, other.Open("KIVOLog", 3));
    ASSERT_EQ(0u, other.TryClaim(1));
    Clock(T(2011, 7, 6, 10, 0, 0));
    EXPECT_EQ(ERROR_ACCESS_DENIED, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
    EXPECT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_READER, 1000, 0, 0)) << "a reader beside the writer";
    KIVOLogFinalize();
    other.Close();   // the claim ends with its owner
    EXPECT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
}

TEST_F(StoreApi, SecondWriterObjectInTheSameProcessIsRefused) {
    ASSERT_EQ(0u, kivolog::BindSharedCells());
    Clock(T(2011, 7, 6, 10, 0, 0));
    {
        CKivoLog a, b, c;
        ASSERT_EQ(0u, a.mKIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
        EXPECT_EQ(ERROR_ACCESS_DENIED, b.mKIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
        EXPECT_EQ(nullptr, b.m_TempLog);
        EXPECT_EQ(nullptr, b.m_Thread);
        EXPECT_EQ(1u, kivolog::IsWriterActive()) << "the refused writer leaves the role with the first";
        a.Finalize();
        EXPECT_EQ(0u, kivolog::IsWriterActive());
        EXPECT_EQ(0u, c.mKIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
        c.Finalize();
    }
    kivolog::UnbindSharedCells();
}

TEST_F(StoreApi, RecordsNotLaterThanTheLastAreDropped) {
    const SYSTEMTIME day = T(2011, 7, 6);
    // The last line of the newest raw file sets the time a new record must pass.
    WriteStoreFile(LogDir() + "/KIVOLogRaw20110705.csv", {RawLine(T(2011, 7, 5, 23, 59, 0), Record(1, 1), 5000)});
    WriteStoreFile(LogDir() + "/KIVOLogRaw20110706.csv", {RawLine(T(2011, 7, 6, 10, 0, 0), Record(5), 5000)});
    Clock(T(2011, 7, 6, 9, 59, 0));
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
    const KivoLogData rec = Record(KIVOLOG_POWERSTATUS_START, 1234);
    EXPECT_EQ(0u, Write(rec)) << "before the last line of the raw file: dropped";
    Clock(T(2011, 7, 6, 10, 0, 0));
    EXPECT_EQ(0u, Write(rec)) << "equal to the last line: dropped";
    kivo::platform::AdvanceTestClock(1);
    EXPECT_EQ(0u, Write(rec));
    EXPECT_EQ(0u, Write(rec)) << "same millisecond: dropped";
    Clock(T(2011, 7, 6, 9, 0, 0));
    EXPECT_EQ(0u, Write(rec)) << "clock set back: dropped";
    Clock(T(2011, 7, 6, 10, 0, 5));
    EXPECT_EQ(0u, Write(rec));
    const std::string raw = Raw(day);
    EXPECT_EQ(3u, CountLines(raw)) << raw;
    EXPECT_NE(std::string::npos, raw.find("2011/07/06,10:00:00.001,0,5,1234,"));
    EXPECT_NE(std::string::npos, raw.find("2011/07/06,10:00:05.000,0,5,1234,"));
}

TEST_F(StoreApi, WorkerFoldsOnTheFirstS0AndOnResumeOnly) {
    const SYSTEMTIME day = T(2011, 7, 6);
    // Raw lines from before this start, not yet totalled.
    WriteStoreFile(LogDir() + "/" + RawName(day),
                   {RawLine(T(2011, 7, 6, 9, 0, 0), Record(1, 12000, u"Balanced"), 300000),
                    RawLine(T(2011, 7, 6, 9, 10, 0), Record(1, 12000, u"Balanced"), 300000)});
    Clock(T(2011, 7, 6, 10, 0, 0));
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 300000, 0, 0));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 12000, u"Balanced")));
    // 09:00 slot: 2 records x 300 s, 2 x 300000 ms x 12000 mW = 2000 mWh.
    EXPECT_TRUE(Has([&] { return Daily(day); }, "2011/07/06,09:00:00.000,600,0,0,2000,0,600,0,0,\"Balanced\",600,"))
        << Daily(day);

    Clock(T(2011, 7, 6, 10, 40, 0));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 12000, u"Balanced")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(std::string::npos, Daily(day).find("10:00:00.000")) << "a later S0 record does not wake the worker";

    Clock(T(2011, 7, 6, 10, 41, 0));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_FROM_S3S4, 0, u"Balanced")));
    EXPECT_TRUE(Has([&] { return Daily(day); }, "2011/07/06,10:00:00.000,300,0,0,1000,")) << Daily(day);
    EXPECT_EQ(std::string::npos, Daily(day).find("10:30:00.000")) << "the open slot is not written";
}

TEST_F(StoreApi, WorkerFoldsAtHalfHourAndAtMidnight) {
    ::setenv("KIVOLOG_WORKER_WAKE_MS", "20", 1);
    // Two old raw files: the newest two raw files are kept at each full totalization.
    WriteStoreFile(LogDir() + "/KIVOLogRaw20110701.csv", {RawLine(T(2011, 7, 1, 8, 0, 0), Record(5), 300000)});
    WriteStoreFile(LogDir() + "/KIVOLogRaw20110702.csv", {RawLine(T(2011, 7, 2, 8, 0, 0), Record(5), 300000)});
    const SYSTEMTIME day = T(2011, 7, 6);
    Clock(T(2011, 7, 6, 23, 0, 0));
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 300000, 0, 0));
    Clock(T(2011, 7, 6, 23, 10, 0));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 6000, u"KIVO")));
    Clock(T(2011, 7, 6, 23, 20, 0));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 6000, u"KIVO")));
    Clock(T(2011, 7, 6, 23, 30, 5));
    // KIVO is the default reduction plan: 600 s of it.
    EXPECT_TRUE(Has([&] { return Daily(day); }, "2011/07/06,23:00:00.000,600,0,0,1000,0,600,0,0,\"KIVO\",600,\"\",0,0,600,0"))
        << Daily(day);
    Clock(T(2011, 7, 6, 23, 40, 0));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 6000, u"KIVO")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(std::string::npos, Daily(day).find("23:30:00.000")) << "no fold outside :00 and :30";
    Clock(T(2011, 7, 7, 0, 0, 5));
    EXPECT_TRUE(Has([&] { return Yearly(2011); }, "2011/07/06,00:00:00.000,900,0,0,1500,0,900,0,0,\"KIVO\",900,"))
        << Yearly(2011) << "\n" << Daily(day);
    EXPECT_NE(std::string::npos, Daily(day).find("2011/07/06,23:30:00.000,300,")) << Daily(day);
    EXPECT_TRUE(WaitUntil([] { return RegString(REGENTRY_LASTWRITEDAY2) == "2011/07/07"; }))
        << RegString(REGENTRY_LASTWRITEDAY2);
    EXPECT_EQ("<missing>", ReadStoreFile(LogDir() + "/KIVOLogRaw20110701.csv")) << "oldest raw file pruned";
    EXPECT_NE("<missing>", ReadStoreFile(LogDir() + "/KIVOLogRaw20110702.csv"));
}

TEST_F(StoreApi, DelayedLinesAreWrittenOutByTheWorkerAndAtFinalize) {
    const SYSTEMTIME day = T(2011, 7, 6);
    Clock(T(2011, 7, 6, 10, 0, 0));
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 1, 60000));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 1000)));
    // The first S0 record wakes the worker, whose totalization first writes out the buffer.
    EXPECT_TRUE(WaitUntil([&] { return CountLines(Raw(day)) == 1; })) << Raw(day);
    Clock(T(2011, 7, 6, 10, 0, 5));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 1001)));
    Clock(T(2011, 7, 6, 10, 0, 10));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 1002)));
    EXPECT_EQ(1u, CountLines(Raw(day))) << "buffered";
    KIVOLogFinalize();
    const std::string raw = Raw(day);
    EXPECT_EQ(3u, CountLines(raw)) << raw;
    EXPECT_NE(std::string::npos, raw.find("10:00:10.000,5000,1,1002,"));
}

TEST_F(StoreApi, StoppingTheWorkerAbortsItsWaitForTheFileMutex) {
    SetRegSz(u"Software\\QEV\\KIVOViewer\\DbgLog", u"filename", u"store_abort.log");
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"logform", 1);
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"loglevel", 0);
    ASSERT_EQ(0u, g_TraceLog.Initialize(REGKEY_DBGLOG));
    ::setenv("KIVOLOG_WORKER_WAKE_MS", "20", 1);
    Clock(T(2011, 7, 6, 10, 20, 0));
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_START)));   // a raw file to total; no wake-up

    CMutexLock fileMutex;   // another holder of the file mutex
    ASSERT_EQ(0u, fileMutex.Initialize(KIVOLOG_FILE_MUTEX, 0));
    ASSERT_EQ(0u, fileMutex.Lock());
    Clock(T(2011, 7, 6, 10, 30, 5));   // the worker's next wake-up folds, and waits for the mutex
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    KIVOLogFinalize();
    fileMutex.Unlock();
    g_TraceLog.Close();
    const std::string trace = ReadStoreFile(root_.path() + "/var/lib/store_abort.log");
    EXPECT_NE(std::string::npos, trace.find("Error in m_FileMutex.Lock(). code:995")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("code:170")) << trace;
}

// A file system whose appends to the power log's files (.csv) fail with a full disk while `full` is set.
// The trace file, which goes through the same file layer, keeps taking its lines, so that the test can
// read what the store said about the full disk.
class FullDisk : public kivo::platform::FileSystemWrapper {
public:
    FullDisk() : FileSystemWrapper(kivo::platform::DefaultFileSystem()) {}
    std::atomic<bool> full{false};
    uint32_t OpenFile(std::u16string_view path, kivo::platform::OpenMode mode,
                      std::unique_ptr<kivo::platform::File>* file) override {
        uint32_t ret = FileSystemWrapper::OpenFile(path, mode, file);
        if (ret == 0 && path.ends_with(u".csv")) *file = std::make_unique<Appends>(std::move(*file), this);
        return ret;
    }

private:
    class Appends : public kivo::platform::FileWrapper {
    public:
        Appends(std::unique_ptr<kivo::platform::File> target, FullDisk* owner)
            : FileWrapper(std::move(target)), owner_(owner) {}
        uint32_t Append(const void* data, size_t n, size_t* written) override {
            if (owner_->full) {
                if (written) *written = 0;
                return ERROR_DISK_FULL;
            }
            return FileWrapper::Append(data, n, written);
        }

    private:
        FullDisk* owner_;
    };
};

// Records the raw file cannot take (a full disk, then the file mutex held by another holder past the
// record's wait) are kept: the writer hears 997, the trace says so once, and once the file takes records
// again the kept ones land first, in order and once each. Beyond the bound records are lost, and traced.
TEST_F(StoreApi, RecordsTheFileCannotTakeAreKeptAndWrittenInOrder) {
    SetRegSz(u"Software\\QEV\\KIVOViewer\\DbgLog", u"filename", u"store_kept.log");
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"logform", 1);
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"loglevel", 0);
    ASSERT_EQ(0u, g_TraceLog.Initialize(REGKEY_DBGLOG));
    const SYSTEMTIME day = T(2011, 7, 6);
    Clock(T(2011, 7, 6, 10, 0, 0));
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 1000, 0, 0));
    FullDisk files;
    kivo::platform::ScopedFiles scoped(&files);
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 1000)));
    files.full = true;
    Clock(T(2011, 7, 6, 10, 0, 1));
    EXPECT_EQ(ERROR_IO_PENDING, Write(Record(KIVOLOG_POWERSTATUS_S0, 1001)));
    Clock(T(2011, 7, 6, 10, 0, 2));
    EXPECT_EQ(ERROR_IO_PENDING, Write(Record(KIVOLOG_POWERSTATUS_S0, 1002)));
    files.full = false;

    // Space again, but the file mutex is held by another holder (another thread: it is recursive).
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        CMutexLock other;
        if (other.Initialize(KIVOLOG_FILE_MUTEX, 0) == 0 && other.Lock() == 0) {
            held = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            other.Unlock();
        }
        held = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    Clock(T(2011, 7, 6, 10, 0, 3));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ERROR_IO_PENDING, Write(Record(KIVOLOG_POWERSTATUS_S0, 1003)));
    // The record waited a quarter of the interval for the lock, not the mutex's 3000 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    release = true;
    holder.join();
    EXPECT_EQ(1u, CountLines(Raw(day)));

    Clock(T(2011, 7, 6, 10, 0, 4));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 1004)));
    const std::string raw = Raw(day);
    ASSERT_EQ(5u, CountLines(raw)) << raw;
    size_t at = 0;
    for (int w = 1000; w <= 1004; ++w) {
        const size_t next = raw.find(",1000,1," + std::to_string(w) + ",", at);
        ASSERT_NE(std::string::npos, next) << w << "\n" << raw;
        at = next + 1;
    }

    // A long full disk: the bound (lowered here from a day's records), then losses.
    KivoLogCurrentStore()->m_nMaxKeptRecords = 10;
    files.full = true;
    for (WORD i = 0; i < 12; ++i) {
        Clock(T(2011, 7, 6, 11, 0, i));
        ASSERT_EQ(ERROR_IO_PENDING, Write(Record(KIVOLOG_POWERSTATUS_S0, 2000 + i)));
    }
    files.full = false;
    KIVOLogFinalize();   // writes what is kept
    const std::string after = Raw(day);
    EXPECT_EQ(5u + 10u, CountLines(after)) << after;
    EXPECT_NE(std::string::npos, after.find(",1000,1,2009,")) << after;
    EXPECT_EQ(std::string::npos, after.find(",1000,1,2010,")) << "beyond the bound";
    g_TraceLog.Close();
    const std::string trace = ReadStoreFile(root_.path() + "/var/lib/store_kept.log");
    // Said once per period of keeping: two here.
    EXPECT_EQ(2u, kivo::testing::CountOf(trace, "the raw file cannot take records now (code:112, the disk is full)"))
        << trace;
    EXPECT_EQ(1u, kivo::testing::CountOf(trace, "records kept in memory, the most there is room for")) << trace;
    EXPECT_NE(std::string::npos, trace.find("3 kept records written, 0 lost")) << trace;
    EXPECT_NE(std::string::npos, trace.find("10 kept records written, 2 lost")) << trace;
}

// A writer process that reads: the reads must not share the tables the worker folds with.
TEST_F(StoreApi, ReadingInTheWriterWhileTheWorkerFolds) {
    // Sixty days of daily files not yet folded, and one day to read back all the while.
    std::vector<std::string> lines;
    for (int h = 0; h < 24; ++h)
        for (int m : {0, 30}) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "2011/%%02u/%%02u,%02d:%02d:00.000,1800,0,0,100,10,1800,0,0,\"Balanced\",1800,\"\",0,0,0,5", h, m);
            lines.push_back(buf);
        }
    SYSTEMTIME d = T(2011, 3, 1);
    for (int i = 0; i < 60; ++i, CKivoLog::OffsetDay(&d, &d, 1)) {
        std::vector<std::string> day;
        for (const std::string& l : lines) {
            char buf[160];
            std::snprintf(buf, sizeof buf, l.c_str(), unsigned(d.wMonth), unsigned(d.wDay));
            day.push_back(buf);
        }
        char name[64];
        std::snprintf(name, sizeof name, "/2011/KivoLogDaily2011%02u%02u.csv", d.wMonth, d.wDay);
        WriteStoreFile(LogDir() + name, day);
    }
    SetRegSz(REGKEY_KIVOLOG, REGENTRY_LASTWRITEDAY2, u"2011/03/01");
    Clock(T(2011, 6, 1, 10, 0, 0));
    ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, 0, 0));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 1000)));   // wakes the worker: it folds sixty days

    const SYSTEMTIME when = T(2011, 3, 15);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int reads = 0;
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker did not finish folding";
        KivoLogReadData elems[48], total;
        ASSERT_EQ(0u, KIVOLogRead(READ_DAY, &when, elems, 48, &total));
        ASSERT_EQ(48u * 1800, total.dwS0Time);
        ASSERT_EQ(4800u, total.ullPCEnergy);
        ASSERT_EQ("Balanced", U8(total.stMaxPowerPlan.szPowerPlan1));
        ++reads;
    } while (RegString(REGENTRY_LASTWRITEDAY2) != "2011/06/01" || reads < 20);
    EXPECT_NE(std::string::npos, Yearly(2011).find("2011/04/29,00:00:00.000,86400,0,0,4800,480,86400,"));
}

}  // namespace
