// The raw log file: line format, direct and delayed writing, undoing torn writes, the resume position,
// loading the lines to total, counting lines before a time, and pruning old raw files.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "kivo/platform/sync.h"

#include "fault_files.h"
#include "store_test_util.h"

using namespace storetest;

namespace {

// StoreFixture provides Temp(), Write, Record, Raw and Open, with the store folder under root_.
class RawLogTest : public StoreFixture {};

const SYSTEMTIME kDay = T(2011, 7, 6);

// The expected raw line for a record that Record built with only status, PC watt and plan set; the
// other columns keep the values that record gives them.
std::string Line(const char* time, DWORD interval, DWORD status, DWORD watt, const char* plan = "") {
    char buf[256];
    std::snprintf(buf, sizeof buf, "2011/07/06,%s,%u,%u,%u,0,1,0,0,0,\"%s\",0,0,0,0,\"\",0,0,\"\",0,0,0,\"\"\r\n", time,
                  interval, status, watt, plan);
    return buf;
}

}  // namespace

TEST_F(RawLogTest, FormatsTheTwentyThreeColumns) {
    KivoLogData r{};
    r.dwPowerStatus = KIVOLOG_POWERSTATUS_S0;
    r.dwPCWatt = 23456;
    r.dwMonWatt = 7890;
    r.dwBatteryStatus = KIVOLOG_BATTERY_CHARGING;
    r.dwBatteryLifePercent = 87;
    r.dwBatteryCapacity = 41000;
    r.dwReductionWatt = 1200;
    kivo::platform::U16Copy(r.szPowerPlan, KIVOLOG_POWERPLAN_LEN, u"A,B");
    r.dwCPUUsage = 12;
    r.dwInputStatus = KIVOLOG_ONOFF_ON;
    r.dwHDDUsage = 3;
    r.dwSCRStatus = KIVOLOG_ONOFF_OFF;
    kivo::platform::U16Copy(r.szMonitorName1, KIVOLOG_MONITORNAME_LEN, u"Mon,1");
    r.dwMonitorStatus1 = 2;
    r.dwLCDLevel1 = 5;
    // The array has no terminator, so the formatter must stop at the array's length; the expected
    // line shows all of its characters.
    for (int i = 0; i < KIVOLOG_MONITORNAME_LEN; ++i) r.szMonitorName2[i] = u'M';   // no NUL in the array
    r.dwMonitorStatus2 = 1;
    r.dwLCDLevel2 = 0;
    r.dwKIVOLevel = 4;
    kivo::platform::U16Copy(r.szUserName, KIVOLOG_USERNAME_LEN, u"user\r\nname");
    const SYSTEMTIME t = T(2011, 7, 6, 9, 5, 3, 7);
    WCHAR line[KIVOLOG_LINE_CHARS];
    Temp().FormatKivoLog(&r, &t, line, KIVOLOG_LINE_CHARS);
    // Commas, CR and LF inside text cells each become a space ("user\r\nname" gives "user  name"),
    // and milliseconds are padded to three digits.
    EXPECT_EQ("2011/07/06,09:05:03.007,5000,1,23456,7890,3,87,41000,1200,\"A B\",12,2,3,1,\"Mon 1\",2,5,\"" +
                  std::string(KIVOLOG_MONITORNAME_LEN, 'M') + "\",1,0,4,\"user  name\"\r\n",
              U8(line));

    r.dwPowerStatus = KIVOLOG_POWERSTATUS_FROM_S3S4;   // only S0 carries the interval
    Temp().FormatKivoLog(&r, &t, line, KIVOLOG_LINE_CHARS);
    EXPECT_EQ(0u, U8(line).find("2011/07/06,09:05:03.007,0,2,23456,"));

    WCHAR untouched[8] = u"keep";
    // With a null time, the buffer is left untouched.
    Temp().FormatKivoLog(&r, nullptr, untouched, 8);
    EXPECT_EQ(u"keep", std::u16string(untouched));
}

TEST_F(RawLogTest, DirectWritingAppendsEachRecordToTheFileOfItsDay) {
    // The file is checked below for mode 0644 even though the umask here is 077.
    const mode_t old = ::umask(077);
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_START), T(2011, 7, 6, 23, 59, 55)));
    // A record at 23:59:59.999 still belongs to the 6th; the next record, four seconds later,
    // opens the file of the 7th.
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 100, u"P"), T(2011, 7, 6, 23, 59, 59, 999)));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 200), T(2011, 7, 7, 0, 0, 4)));
    ::umask(old);
    EXPECT_EQ(Line("23:59:55.000", 0, 5, 0) + Line("23:59:59.999", 5000, 1, 100, "P"), Raw(kDay));
    EXPECT_EQ("2011/07/07,00:00:04.000,5000,1,200,0,1,0,0,0,\"\",0,0,0,0,\"\",0,0,\"\",0,0,0,\"\"\r\n",
              Raw(T(2011, 7, 7)));
    struct stat st;
    ASSERT_EQ(0, ::stat((root_.LogDir() + "/KIVOLogRaw20110706.csv").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    // Direct mode buffers nothing, so a call without a record is an invalid parameter.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Temp().Write(nullptr, nullptr, nullptr));   // nothing to write in direct mode

    // The folder removed while records are written: the next record makes it again.
    std::filesystem::remove_all(root_.path() + "/var/lib/QEV");
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 300), T(2011, 7, 7, 0, 0, 9)));
    EXPECT_EQ("2011/07/07,00:00:09.000,5000,1,300,0,1,0,0,0,\"\",0,0,0,0,\"\",0,0,\"\",0,0,0,\"\"\r\n",
              Raw(T(2011, 7, 7)));
}

// The day's file stays open between records; whatever happens to the file of that name meanwhile, the next
// record goes to the file the name then gives.
TEST_F(RawLogTest, DirectWritingFollowsTheFileOfItsName) {
    const std::string path = root_.LogDir() + "/KIVOLogRaw20110706.csv";
    // The mark followed by "x\r\n" in UTF-16LE. The length is given because the bytes contain
    // NULs.
    const std::string other = "\xFF\xFE" + std::string("x\0\r\0\n\0", 6);
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string before;   // what the file holds ahead of the next record
    };
    const Case cases[] = {
        {"removed", [&] { std::filesystem::remove(path); }, ""},
        {"renamed away", [&] { std::filesystem::rename(path, path + ".old"); }, ""},
        {"replaced", [&] { kivo::testing::WriteFile(path, other); }, "x\r\n"},
    };
    // Each case uses two consecutive seconds: the record before the change and the record after
    // it.
    WORD second = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 100), T(2011, 7, 6, 9, 0, second++)));
        c.change();
        ASSERT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 200), T(2011, 7, 6, 9, 0, second)));
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "09:00:%02u.000", second++);
        // Only the record after the change appears, after whatever the file of that name held at
        // that point.
        EXPECT_EQ(c.before + Line(stamp, 5000, 1, 200), Raw(kDay));
        // Removed so that the next case starts without a file.
        std::filesystem::remove(path);
    }
}

TEST_F(RawLogTest, DelayedWritingCollectsTwelveLinesPerFlush) {
    // With these Open arguments writing is delayed, and the test below shows twelve records
    // gathered per write.
    Open(T(2011, 7, 6, 9, 0), 5000, 1, 60000);
    SYSTEMTIME t = T(2011, 7, 6, 10, 0, 0);
    std::string expected;
    // Keeps the expected text in step with each record. Statuses other than S0 carry an interval
    // of 0.
    auto write = [&](DWORD status) {
        EXPECT_EQ(0u, Write(Record(status, 1000), t));
        char time[32];
        std::snprintf(time, sizeof time, "%02u:%02u:%02u.000", t.wHour, t.wMinute, t.wSecond);
        expected += Line(time, status == KIVOLOG_POWERSTATUS_S0 ? 5000 : 0, status, 1000);
        CKivoLog::AddMinutes(&t, 1);
    };
    for (int i = 0; i < 11; ++i) write(KIVOLOG_POWERSTATUS_S0);
    // Nothing is written for the first eleven records, not even the file.
    EXPECT_EQ("<missing>", Raw(kDay));
    EXPECT_EQ(11u, Temp().BufferedLineCount());
    write(KIVOLOG_POWERSTATUS_S0);   // the twelfth writes all twelve
    EXPECT_EQ(expected, Raw(kDay));
    EXPECT_EQ(0u, Temp().BufferedLineCount());

    const std::string twelve = expected;
    for (int i = 0; i < 3; ++i) write(KIVOLOG_POWERSTATUS_S0);
    EXPECT_EQ(twelve, Raw(kDay));
    // A record for entering S3/S4 is not held; it goes out at once with the three buffered S0
    // lines.
    write(KIVOLOG_POWERSTATUS_TO_S3S4);   // written at once with the lines before it
    EXPECT_EQ(expected, Raw(kDay));
    write(KIVOLOG_POWERSTATUS_FROM_S3S4);
    write(KIVOLOG_POWERSTATUS_END);       // likewise
    EXPECT_EQ(expected, Raw(kDay));
    EXPECT_EQ(0u, Temp().BufferedLineCount());
}

TEST_F(RawLogTest, DelayedWritingPutsThePreviousDaysLinesIntoThePreviousDaysFile) {
    Open(T(2011, 7, 6, 9, 0), 5000, 1, 60000);
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 1), T(2011, 7, 6, 23, 59, 50)));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 2), T(2011, 7, 6, 23, 59, 55)));
    // The first record of the 7th sends the lines of the 6th to the file of the 6th and stays
    // buffered itself.
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 3), T(2011, 7, 7, 0, 0, 0)));
    EXPECT_EQ(Line("23:59:50.000", 5000, 1, 1) + Line("23:59:55.000", 5000, 1, 2), Raw(kDay));
    EXPECT_EQ("<missing>", Raw(T(2011, 7, 7)));
    EXPECT_EQ(1u, Temp().BufferedLineCount());
    EXPECT_EQ(0u, Temp().Write(nullptr, nullptr, nullptr));   // what finalisation and the worker do
    EXPECT_EQ("2011/07/07,00:00:00.000,5000,1,3,0,1,0,0,0,\"\",0,0,0,0,\"\",0,0,\"\",0,0,0,\"\"\r\n",
              Raw(T(2011, 7, 7)));
}

TEST_F(RawLogTest, AFailedWriteLeavesNoTornLine) {
    FaultyFiles faults;
    faults.match = u"KIVOLogRaw";
    // Appends are counted only on raw files.
    faults.failAppend = [](int n) { return n == 3; };   // 1: the mark, 2: first line, 3: second line
    kivo::platform::ScopedFiles scoped(&faults);
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 1), T(2011, 7, 6, 10, 0, 0)));
    // The second record fails with 112, and its half-written line is undone, so the third record
    // follows the first directly.
    EXPECT_EQ(112u, Write(Record(KIVOLOG_POWERSTATUS_S0, 2), T(2011, 7, 6, 10, 0, 5)));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 3), T(2011, 7, 6, 10, 0, 10)));
    EXPECT_EQ(Line("10:00:00.000", 5000, 1, 1) + Line("10:00:10.000", 5000, 1, 3), Raw(kDay));

    // Delayed: the lines before the failed one stay, the failed one is undone, the buffer is emptied.
    Open(T(2011, 7, 6, 9, 0), 5000, 1, 15000);
    faults.appends = 0;
    faults.failAppend = [](int n) { return n == 2; };
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 4), T(2011, 7, 6, 10, 0, 15)));
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_S0, 5), T(2011, 7, 6, 10, 0, 20)));
    // Record 4 stays written, record 5 is undone and record 6 is dropped with the emptied buffer.
    EXPECT_EQ(112u, Write(Record(KIVOLOG_POWERSTATUS_S0, 6), T(2011, 7, 6, 10, 0, 25)));
    EXPECT_EQ(0u, Temp().BufferedLineCount());
    // An END record is written at once.
    EXPECT_EQ(0u, Write(Record(KIVOLOG_POWERSTATUS_END, 7), T(2011, 7, 6, 10, 0, 30)));
    EXPECT_EQ(Line("10:00:00.000", 5000, 1, 1) + Line("10:00:10.000", 5000, 1, 3) + Line("10:00:15.000", 5000, 1, 4) +
                  Line("10:00:30.000", 0, 6, 7),
              Raw(kDay));
}

TEST_F(RawLogTest, ResumePositionDefaultsAndPersists) {
    // A fresh machine: today and line 0, written back.
    EXPECT_EQ("2011/07/06", U8(Temp().m_szLastItemTime));
    EXPECT_EQ(0u, Temp().m_dwLastWriteLine);
    EXPECT_EQ(2u, Temp().m_dwRawLogLeaveNum);
    EXPECT_EQ("2011/07/06", RegString(REGENTRY_LASTWRITEDAY));
    EXPECT_EQ(0, RegDword(REGENTRY_LASTWRITELINE));

    SYSTEMTIME d = T(2011, 7, 5, 13, 0);
    Temp().SetLastItemTime(&d);
    Temp().SetLastWriteLine(17);
    SetRegDword(REGKEY_KIVOLOG, REGENTRY_RAWLOGLEAVENUM, 5);
    // A new Open on a later day reads the stored values instead of the defaults.
    Open(T(2011, 7, 9, 9, 0), 5000, 0, 0);
    EXPECT_EQ("2011/07/05", U8(Temp().m_szLastItemTime));
    EXPECT_EQ(17u, Temp().m_dwLastWriteLine);
    EXPECT_EQ(5u, Temp().m_dwRawLogLeaveNum);
}

TEST_F(RawLogTest, LoadsTheLinesFromTheResumePositionUpToTheEndTime) {
    // The 4th is before the resume day and the 6th has no file; both add nothing.
    WriteStoreFile(root_.LogDir() + "/KIVOLogRaw20110704.csv", {"2011/07/04,23:00:00.000,5000,1"});
    WriteStoreFile(root_.LogDir() + "/KIVOLogRaw20110705.csv",
                   {"2011/07/05,10:00:00.000,5000,1", "2011/07/05,10:00:05.000,5000,1", "2011/07/05,10:00:10.000,5000,1"});
    WriteStoreFile(root_.LogDir() + "/KIVOLogRaw20110707.csv",
                   {"2011/07/07,08:00:00.000,5000,1", "", "2011/07/07,08:00:05.000,5000,1", "2011/07/07,08:00:05.001,5000,1"});
    SYSTEMTIME resume = T(2011, 7, 5);
    Temp().SetLastItemTime(&resume);
    Temp().SetLastWriteLine(2);
    // The end time is inclusive: 08:00:05.000 is loaded and 08:00:05.001 is not.
    const SYSTEMTIME end = T(2011, 7, 7, 8, 0, 5);
    ASSERT_EQ(0u, Temp().LoadTotalizeBuffer(&end, nullptr));
    std::vector<std::string> loaded;
    for (DWORD i = 1; i <= Temp().Table(CCSVOperator::TABLE_MAIN).LineCount(); ++i) {
        auto s = Temp().GetString(i, 2, CCSVOperator::TABLE_MAIN);
        loaded.push_back(s ? U8(s.get()) : "<none>");
    }
    // Line 3 of the resume day, nothing of the missing day, the end day up to the end time (the empty line
    // skipped).
    EXPECT_EQ((std::vector<std::string>{"10:00:10.000", "08:00:00.000", "08:00:05.000"}), loaded);

    // The resume day's file holds exactly the lines already totalled and nothing later exists.
    Temp().SetLastWriteLine(3);
    const SYSTEMTIME endSameDay = T(2011, 7, 5, 23, 0);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Temp().LoadTotalizeBuffer(&endSameDay, nullptr));
    EXPECT_EQ(0u, Temp().Table(CCSVOperator::TABLE_MAIN).LineCount());
    // Nothing at all to load.
    SYSTEMTIME later = T(2011, 7, 8);
    Temp().SetLastItemTime(&later);
    const SYSTEMTIME endLater = T(2011, 7, 9, 12, 0);
    // No raw file exists from the resume day up to the end day.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Temp().LoadTotalizeBuffer(&endLater, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Temp().LoadTotalizeBuffer(nullptr, nullptr));
}

TEST_F(RawLogTest, CountsTheLinesBeforeATime) {
    const std::string path = root_.LogDir() + "/KIVOLogRaw20110706.csv";
    WriteStoreFile(path, {"2011/07/06,10:00:00.000,1", "2011/07/06,10:00:05.000,1", "2011/07/06,10:00:10.000,1"});
    const std::u16string wpath = kivo::platform::ToUtf16(path);
    struct Case {
        const char16_t* time;
        DWORD count;
    } cases[] = {
        {u"2011/07/06,09:59:59.999", 0}, {u"2011/07/06,10:00:00.000", 0}, {u"2011/07/06,10:00:05.000", 1},
        {u"2011/07/06,10:00:07.000", 2}, {u"2011/07/07,00:00:00.000", 3},
    };
    for (const Case& c : cases) {
        DWORD count = 99;
        EXPECT_EQ(0u, Temp().GetLineAccordTime(wpath.c_str(), c.time, &count));
        EXPECT_EQ(c.count, count) << U8(c.time);
    }
    DWORD count = 99;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Temp().GetLineAccordTime(u"/nonexistent/x.csv", u"2011/07/06,10:00:00.000", &count));
    // On failure the count is left as it was.
    EXPECT_EQ(99u, count);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Temp().GetLineAccordTime(nullptr, u"x", &count));
}

TEST_F(RawLogTest, PruningKeepsTheNewestRawFilesWhateverTheListingOrder) {
    // The folder lists its entries in an order of its own.
    struct Shuffled : kivo::platform::FileSystemWrapper {
        Shuffled() : FileSystemWrapper(kivo::platform::DefaultFileSystem()) {}
        uint32_t ListFolder(std::u16string_view path, std::vector<kivo::platform::DirEntry>* entries) override {
            uint32_t ret = FileSystemWrapper::ListFolder(path, entries);
            // Descending order rotated by seed, so each seed starts the listing at a different
            // entry.
            std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.name > b.name; });
            std::rotate(entries->begin(), entries->begin() + seed % std::max<size_t>(entries->size(), 1),
                        entries->end());
            return ret;
        }
        size_t seed = 0;
    } shuffled;
    kivo::platform::ScopedFiles scoped(&shuffled);
    const std::vector<std::string> raw = {"KIVOLogRaw20101231.csv", "KIVOLogRaw20110703.csv", "KIVOLogRaw20110705.csv",
                                          "KIVOLogRaw20110706.csv"};
    const std::vector<std::string> others = {"KivoLogYearly2011.csv", "2011/KivoLogDaily20110701.csv", "notes.txt"};
    // With a leave count of 2, the two newest raw files by date (the 5th and the 6th) survive
    // whatever the listing order. The yearly, daily and other files are never touched.
    for (size_t seed = 0; seed < 7; ++seed) {
        SCOPED_TRACE(seed);
        shuffled.seed = seed;
        for (const auto& n : raw) WriteStoreFile(root_.LogDir() + "/" + n, {"x"});
        for (const auto& n : others) WriteStoreFile(root_.LogDir() + "/" + n, {"x"});
        ASSERT_EQ(0u, Temp().DeleteLogFile(store_->m_szLogDir, nullptr));
        for (size_t i = 0; i < raw.size(); ++i)
            EXPECT_EQ(i >= 2, std::filesystem::exists(root_.LogDir() + "/" + raw[i])) << raw[i];
        for (const auto& n : others) EXPECT_TRUE(std::filesystem::exists(root_.LogDir() + "/" + n)) << n;
    }
    // With a leave count of 1, only the newest raw file is kept.
    Temp().m_dwRawLogLeaveNum = 1;
    ASSERT_EQ(0u, Temp().DeleteLogFile(store_->m_szLogDir, nullptr));
    EXPECT_FALSE(std::filesystem::exists(root_.LogDir() + "/" + raw[2]));
    EXPECT_TRUE(std::filesystem::exists(root_.LogDir() + "/" + raw[3]));
}

TEST_F(RawLogTest, ALockThatIsAbortedKeepsTheBufferedLines) {
    Open(T(2011, 7, 6, 9, 0), 5000, 1, 60000);
    // Another holder of the file mutex (here another thread; the mutex is the same system-wide one).
    std::atomic<bool> held{false}, release{false};
    // The holder keeps the file mutex until release is set, so every lock attempt by the store
    // meets it held.
    std::thread holder([&] {
        CMutexLock other;
        ASSERT_EQ(0u, other.Initialize(KIVOLOG_FILE_MUTEX, KIVOLOG_FILE_MUTEX_TIMEOUT));
        ASSERT_EQ(0u, other.Lock());
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        other.Unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A manual-reset event created signalled, so the wait for the mutex is aborted at once.
    HANDLE abort = CreateEventW(nullptr, TRUE, TRUE, nullptr);   // already set: the worker is stopping
    const KivoLogData s0 = Record(KIVOLOG_POWERSTATUS_S0, 1), suspend = Record(KIVOLOG_POWERSTATUS_TO_S3S4, 2);
    const SYSTEMTIME t1 = T(2011, 7, 6, 10, 0, 0), t2 = T(2011, 7, 6, 10, 0, 5);
    // An S0 record is only buffered and needs no lock.
    EXPECT_EQ(0u, Temp().Write(&s0, &t1, abort));
    // A suspend record must be written at once; the lock attempt is aborted, and both buffered
    // lines are kept.
    EXPECT_EQ(ERROR_OPERATION_ABORTED, Temp().Write(&suspend, &t2, abort));
    EXPECT_EQ(2u, Temp().BufferedLineCount());   // kept for the next attempt
    release = true;
    holder.join();
    CloseHandle(abort);
    EXPECT_EQ("<missing>", Raw(kDay));
    // With the mutex free, a call without a record writes both kept lines.
    EXPECT_EQ(0u, Temp().Write(nullptr, nullptr, nullptr));
    EXPECT_EQ(Line("10:00:00.000", 5000, 1, 1) + Line("10:00:05.000", 0, 3, 2), Raw(kDay));
}
