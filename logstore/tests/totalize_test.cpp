// Totalization: raw lines -> half-hour lines of the daily files -> day lines of the yearly files, checked
// character for character against values worked out by hand.
#include "KivoLogShared.h"
#include "fault_files.h"
#include "store_test_util.h"

using namespace storetest;

namespace {

struct R {
    DWORD status;
    SYSTEMTIME t;
    DWORD pc = 0, mon = 0, battery = KIVOLOG_BATTERY_AC, capacity = 0, reduction = 0;
    const char16_t* plan = u"";
    DWORD cpu = 0, input = 0, hdd = 0;
};

KivoLogData Data(const R& r) {
    KivoLogData d = Record(r.status, r.pc, r.plan, r.battery, r.capacity);
    d.dwMonWatt = r.mon;
    d.dwReductionWatt = r.reduction;
    d.dwCPUUsage = r.cpu;
    d.dwInputStatus = r.input;
    d.dwHDDUsage = r.hdd;
    return d;
}

const SYSTEMTIME kDay = T(2011, 7, 6);
constexpr DWORD S0 = KIVOLOG_POWERSTATUS_S0, FROM = KIVOLOG_POWERSTATUS_FROM_S3S4, TO3 = KIVOLOG_POWERSTATUS_TO_S3S4,
                TO5 = KIVOLOG_POWERSTATUS_TO_S5, START = KIVOLOG_POWERSTATUS_START, END = KIVOLOG_POWERSTATUS_END;

class TotalizeTest : public StoreFixture {
protected:
    void Records(const std::vector<R>& records) {
        for (const R& r : records) {
            KivoLogData d = Data(r);
            ASSERT_EQ(0u, Temp().Write(&d, &r.t, nullptr));
        }
    }
    DWORD One(const SYSTEMTIME& now) { return Totalize().TotalizeKivoLogOne(&now, nullptr); }
    DWORD Two(const SYSTEMTIME& now) { return Totalize().TotalizeKivoLogTwo(&now, nullptr); }
    void Resume(const char* day, DWORD line) {
        const SYSTEMTIME t = [&] {
            SYSTEMTIME s;
            CKivoLog::ParseDate(kivo::platform::ToUtf16(day).c_str(), &s);
            return s;
        }();
        Temp().SetLastItemTime(&t);
        Temp().SetLastWriteLine(line);
    }
    // Between runs (half an hour in the service) no table keeps a day's lines.
    void ExpectTablesReleased() {
        for (CCSVOperator* op : {static_cast<CCSVOperator*>(&Temp()), static_cast<CCSVOperator*>(&Totalize())})
            for (DWORD table : {DWORD(CCSVOperator::TABLE_MAIN), DWORD(CCSVOperator::TABLE_SUB)})
                EXPECT_LT(op->Table(table).HeldBytes(), 64u) << "table " << table;
    }
    void ExpectResume(const char* day, long long line) {
        EXPECT_EQ(day, RegString(REGENTRY_LASTWRITEDAY));
        EXPECT_EQ(line, RegDword(REGENTRY_LASTWRITELINE));
        EXPECT_EQ(day, U8(Temp().m_szLastItemTime));
        EXPECT_EQ(line, (long long)Temp().m_dwLastWriteLine);
    }
};

// A scenario touching every path of stage one: samples, a plan change, a shutdown spread over slots with
// the battery charged meanwhile, a sleep inside a slot, and a last slot that is over when the run comes.
const std::vector<R> kScenario = {
    {S0, T(2011, 7, 6, 10, 1), 20000, 5000, KIVOLOG_BATTERY_AC, 40000, 1000, u"Balanced", 50, 2, 10},
    {S0, T(2011, 7, 6, 10, 20), 20000, 5000, KIVOLOG_BATTERY_AC, 40000, 1000, u"KIVO", 50, 2, 10},
    {TO5, T(2011, 7, 6, 10, 25), 0, 0, KIVOLOG_BATTERY_DC, 40000},
    {END, T(2011, 7, 6, 10, 25, 1)},
    {START, T(2011, 7, 6, 11, 39)},
    {S0, T(2011, 7, 6, 11, 40), 30000, 0, KIVOLOG_BATTERY_CHARGING, 44500, 0, u"Balanced"},
    {S0, T(2011, 7, 6, 11, 50), 30000, 0, KIVOLOG_BATTERY_CHARGING, 44600, 0, u"Balanced"},
    {TO3, T(2011, 7, 6, 11, 55), 0, 0, KIVOLOG_BATTERY_AC, 44600},
    {FROM, T(2011, 7, 6, 12, 5), 0, 0, KIVOLOG_BATTERY_AC, 45000},
    {S0, T(2011, 7, 6, 12, 6), 10000, 0, KIVOLOG_BATTERY_DC, 45000, 0, u""},
};
// Worked out by hand (interval 5 s, discount 1.5):
//  10:00  S0 10 s (AC), PC (5000*40000/1000)/3600 = 55, monitor 13, reduction 2, Balanced and KIVO 5 s each,
//         KIVO time 5; off 10:25-10:30 = 300 s with 300*4500/4500 = 300 -> 450 mWh charged: PC 505;
//         plans: "" 300, Balanced 5 (first of the two 5 s entries).
//  10:30, 11:00  off 1800 s, 1800*4500/4500 = 1800 -> 2700 mWh each.
//  11:30  off 600 s -> 600*4500/4500 = 600 -> 900 mWh; S0 10 s charging, PC 900 + (5000*60000/1000)/3600 = 983;
//         sleep 11:55-12:00 = 300 s of a 600 s sleep with 400 mWh gained: 300*400/600 = 200 -> 300 mWh: 1283;
//         plans "" 600+300 = 900, Balanced 10.
//  12:00  sleep 300 s -> 300 mWh; S0 5 s on DC with the empty plan, which is the (empty) second reduction
//         plan: KIVO time 5; PC 300 + (5000*10000/1000)/3600 = 313; plans "" 300, then "" again... one
//         entry: "" 300 + 5 = 305 s.
const char* const kScenarioDaily =
    "2011/07/06,10:00:00.000,10,0,300,505,13,10,0,0,\"\",300,\"Balanced\",5,0,5,2\r\n"
    "2011/07/06,10:30:00.000,0,0,1800,2700,0,0,0,0,\"\",1800,\"\",0,0,0,0\r\n"
    "2011/07/06,11:00:00.000,0,0,1800,2700,0,0,0,0,\"\",1800,\"\",0,0,0,0\r\n"
    "2011/07/06,11:30:00.000,10,300,600,1283,0,0,0,10,\"\",900,\"Balanced\",10,0,0,0\r\n"
    "2011/07/06,12:00:00.000,5,300,0,313,0,0,5,0,\"\",305,\"\",0,0,5,0\r\n";
const SYSTEMTIME kScenarioRun = T(2011, 7, 6, 12, 30, 10);

}  // namespace

TEST_F(TotalizeTest, TwoSamplesMakeOneSlotOnceTheSlotIsOver) {
    Records({{S0, T(2011, 7, 6, 10, 5), 20000, 5000, KIVOLOG_BATTERY_AC, 40000, 1000, u"Balanced", 50, 2, 10},
             {S0, T(2011, 7, 6, 10, 20), 20000, 5000, KIVOLOG_BATTERY_AC, 40000, 1000, u"KIVO", 50, 2, 10}});
    EXPECT_EQ(0u, One(T(2011, 7, 6, 10, 29, 59)));   // the slot is still open
    EXPECT_EQ("<missing>", Daily(kDay));
    ExpectResume("2011/07/06", 0);

    EXPECT_EQ(0u, One(T(2011, 7, 6, 10, 30, 40)));
    // S0 2 x 5 s; energy (5000 * 40000 / 1000) / 3600 = 55 mWh, monitor 13, reduction 2; equal plan times
    // rank in order of appearance.
    const std::string line = "2011/07/06,10:00:00.000,10,0,0,55,13,10,0,0,\"Balanced\",5,\"KIVO\",5,0,5,2\r\n";
    EXPECT_EQ(line, Daily(kDay));
    ExpectResume("2011/07/06", 2);   // after the 10:20 record

    // Again from an older resume position: the slot is not written twice.
    Resume("2011/07/06", 0);
    EXPECT_EQ(0u, One(T(2011, 7, 6, 10, 30, 40)));
    EXPECT_EQ(line, Daily(kDay));
    ExpectResume("2011/07/06", 2);
}

TEST_F(TotalizeTest, ShutdownIsSpreadOverTheSlotsItCovers) {
    Records({{TO5, T(2011, 7, 6, 10, 10), 0, 0, KIVOLOG_BATTERY_DC, 40000},
             {S0, T(2011, 7, 6, 11, 40), 0, 0, KIVOLOG_BATTERY_CHARGING, 46000, 0, u"Balanced"}});
    EXPECT_EQ(0u, One(T(2011, 7, 6, 11, 45)));
    // 6000 mWh gained over 5400 s, discount 1.5: B * 6000 / 5400 truncated, times 1.5 truncated.
    const std::string first3 =
        "2011/07/06,10:00:00.000,0,0,1200,1999,0,0,0,0,\"\",1200,\"\",0,0,0,0\r\n"
        "2011/07/06,10:30:00.000,0,0,1800,3000,0,0,0,0,\"\",1800,\"\",0,0,0,0\r\n"
        "2011/07/06,11:00:00.000,0,0,1800,3000,0,0,0,0,\"\",1800,\"\",0,0,0,0\r\n";
    EXPECT_EQ(first3, Daily(kDay));
    ExpectResume("2011/07/06", 0);   // at the shutdown record, whose period reaches the open slot

    EXPECT_EQ(0u, One(T(2011, 7, 6, 12, 0, 10)));
    EXPECT_EQ(first3 + "2011/07/06,11:30:00.000,5,0,600,999,0,0,0,5,\"\",600,\"Balanced\",5,0,0,0\r\n", Daily(kDay));
    ExpectResume("2011/07/06", 2);
}

TEST_F(TotalizeTest, SleepInsideOneSlot) {
    Records({{S0, T(2011, 7, 6, 10, 1), 20000, 0, KIVOLOG_BATTERY_AC, 40000, 0, u"Balanced"},
             {TO3, T(2011, 7, 6, 10, 5), 0, 0, KIVOLOG_BATTERY_AC, 40000},
             {FROM, T(2011, 7, 6, 10, 20), 0, 0, KIVOLOG_BATTERY_AC, 41000},
             {S0, T(2011, 7, 6, 10, 21), 20000, 0, KIVOLOG_BATTERY_AC, 41000, 0, u"Balanced"}});
    EXPECT_EQ(0u, One(T(2011, 7, 6, 10, 25)));
    EXPECT_EQ("<missing>", Daily(kDay));
    EXPECT_EQ(0u, One(T(2011, 7, 6, 10, 30, 5)));
    // 900 s asleep; 1000 mWh charged * 1.5 = 1500, plus (5000 * 40000 / 1000) / 3600 = 55.
    EXPECT_EQ("2011/07/06,10:00:00.000,10,900,0,1555,0,10,0,0,\"\",900,\"Balanced\",10,0,0,0\r\n", Daily(kDay));
    ExpectResume("2011/07/06", 4);
}

TEST_F(TotalizeTest, ALastSuspendRecordPostponesTheRun) {
    Resume("2011/07/06", 0);
    Records({{S0, T(2011, 7, 6, 10, 1), 20000}, {TO3, T(2011, 7, 6, 10, 5)}});
    EXPECT_EQ(ERROR_OPERATION_ABORTED, One(T(2011, 7, 6, 10, 40)));
    EXPECT_EQ("<missing>", Daily(kDay));
    ExpectResume("2011/07/06", 0);
    Records({{TO5, T(2011, 7, 6, 10, 41)}});
    EXPECT_EQ(ERROR_OPERATION_ABORTED, One(T(2011, 7, 6, 10, 42)));
    ExpectResume("2011/07/06", 0);
}

TEST_F(TotalizeTest, AnOffPeriodStillOpenAtTheEndIsLeftForTheNextRun) {
    // Shut down, and the run comes after the service started again but before its first sample.
    Records({{S0, T(2011, 7, 6, 10, 1), 20000, 0, KIVOLOG_BATTERY_AC, 40000},
             {TO5, T(2011, 7, 6, 10, 10), 0, 0, KIVOLOG_BATTERY_AC, 40000},
             {END, T(2011, 7, 6, 10, 10, 1)},
             {START, T(2011, 7, 6, 11, 29, 58)}});
    EXPECT_EQ(0u, One(T(2011, 7, 6, 11, 30)));
    EXPECT_EQ("<missing>", Daily(kDay));
    ExpectResume("2011/07/06", 0);
    Records({{S0, T(2011, 7, 6, 11, 30, 3), 0, 0, KIVOLOG_BATTERY_AC, 40000}});
    EXPECT_EQ(0u, One(T(2011, 7, 6, 12, 0, 5)));
    // The 10:00 slot gets its sample and 1200 s off (both under the empty plan name); 10:30 and 11:00 are
    // off; 11:30 holds 3 s off and a sample.
    EXPECT_EQ("2011/07/06,10:00:00.000,5,0,1200,27,0,5,0,0,\"\",1205,\"\",0,0,5,0\r\n"
              "2011/07/06,10:30:00.000,0,0,1800,0,0,0,0,0,\"\",1800,\"\",0,0,0,0\r\n"
              "2011/07/06,11:00:00.000,0,0,1800,0,0,0,0,0,\"\",1800,\"\",0,0,0,0\r\n"
              "2011/07/06,11:30:00.000,5,0,3,0,0,5,0,0,\"\",8,\"\",0,0,5,0\r\n",
              Daily(kDay));
    ExpectResume("2011/07/06", 5);
}

TEST_F(TotalizeTest, FullScenarioAndRepeatsFromEveryOlderPosition) {
    Records(kScenario);
    ASSERT_EQ(0u, One(kScenarioRun));
    EXPECT_EQ(kScenarioDaily, Daily(kDay));
    ExpectResume("2011/07/06", 10);
    ExpectTablesReleased();
    for (DWORD line = 0; line <= 10; ++line) {
        Resume("2011/07/06", line);
        One(kScenarioRun);
        EXPECT_EQ(kScenarioDaily, Daily(kDay)) << "from line " << line;
    }
}

TEST_F(TotalizeTest, RecordsAcrossMidnightGoToTheFilesOfTheirDays) {
    Records({{S0, T(2011, 7, 6, 23, 50), 36000}, {S0, T(2011, 7, 7, 0, 5), 72000}, {S0, T(2011, 7, 7, 0, 6), 72000}});
    EXPECT_EQ(0u, One(T(2011, 7, 7, 0, 20)));
    EXPECT_EQ("2011/07/06,23:30:00.000,5,0,0,50,0,5,0,0,\"\",5,\"\",0,0,5,0\r\n", Daily(kDay));
    EXPECT_EQ("<missing>", Daily(T(2011, 7, 7)));
    ExpectResume("2011/07/07", 0);   // the open slot starts with line 1 of the new day's file
    EXPECT_EQ(0u, One(T(2011, 7, 7, 0, 30, 1)));
    EXPECT_EQ("2011/07/07,00:00:00.000,10,0,0,200,0,10,0,0,\"\",10,\"\",0,0,10,0\r\n", Daily(T(2011, 7, 7)));
    ExpectResume("2011/07/07", 2);
}

TEST_F(TotalizeTest, AFailedSlotWriteIsWrittenByTheNextRun) {
    // Fail the Nth append to a daily file (half of it reaches the disk), then run again without faults:
    // the daily file must come out as if nothing had failed.
    for (int n = 1; n <= 7; ++n) {   // six appends in all (the mark and five lines); the seventh never comes
        SCOPED_TRACE(n);
        for (DWORD err : {DWORD(ERROR_DISK_FULL), DWORD(ERROR_WRITE_FAULT)}) {
            std::filesystem::remove_all(root_.LogDir());
            Open(T(2011, 7, 6, 9, 0), 5000, 0, 0);
            Resume("2011/07/06", 0);
            Records(kScenario);
            FaultyFiles faults;
            faults.match = u"KivoLogDaily";
            faults.error = err;
            faults.failAppend = [n](int k) { return k == n; };
            bool failed;
            {
                kivo::platform::ScopedFiles scoped(&faults);
                const DWORD ret = One(kScenarioRun);
                failed = faults.appends >= n;
                EXPECT_EQ(failed ? err : 0u, ret);
            }
            // With nothing left to total the run finds no new line (87).
            EXPECT_EQ(failed ? 0u : 87u, One(kScenarioRun));
            EXPECT_EQ(kScenarioDaily, Daily(kDay));
            ExpectResume("2011/07/06", 10);
        }
    }
}

TEST_F(TotalizeTest, DaysFoldIntoTheYearlyFile) {
    WriteStoreFile(root_.LogDir() + "/2011/KivoLogDaily20110706.csv",
                   {"2011/07/06,10:00:00.000,1800,0,0,100,10,1000,800,0,\"A\",600,\"B\",300,7,100,5",
                    "2011/07/06,10:30:00.000,1000,500,300,4294967296,20,1000,0,0,\"B\",900,\"C\",100,8,0,6"});
    WriteStoreFile(root_.LogDir() + "/2011/KivoLogDaily20110708.csv",
                   {"2011/07/08,00:00:00.000,5,0,0,1,1,5,0,0,\"\",5,\"\",0,0,0,0"});
    WriteStoreFile(root_.LogDir() + "/2011/KivoLogDaily20111231.csv",
                   {"2011/12/31,23:30:00.000,1,2,3,4,5,6,7,8,\"X\",9,\"Y\",10,11,12,13"});
    WriteStoreFile(root_.LogDir() + "/2012/KivoLogDaily20120101.csv",
                   {"2012/01/01,00:00:00.000,1,0,0,1,0,1,0,0,\"Z\",1,\"\",0,0,0,0"});
    const SYSTEMTIME first = T(2011, 7, 6);
    Totalize().SetLastItemTime(&first);

    EXPECT_EQ(0u, Two(T(2011, 7, 9, 0, 0, 30)));
    // Sums of the slots; the plans ranked again over the slots' top two (B 1200, A 600, C 100); 07/07 has
    // no daily file and no line.
    const std::string july =
        "2011/07/06,00:00:00.000,2800,500,300,4294967396,30,2000,800,0,\"B\",1200,\"A\",600,15,100,11\r\n"
        "2011/07/08,00:00:00.000,5,0,0,1,1,5,0,0,\"\",5,\"\",0,0,0,0\r\n";
    EXPECT_EQ(july, Yearly(2011));
    EXPECT_EQ("2011/07/09", RegString(REGENTRY_LASTWRITEDAY2));
    ExpectTablesReleased();

    // Again from an older day: nothing twice.
    Totalize().SetLastItemTime(&first);
    EXPECT_EQ(0u, Two(T(2011, 7, 9, 0, 0, 30)));
    EXPECT_EQ(july, Yearly(2011));

    // Over the year's end; today's file is not folded yet.
    EXPECT_EQ(0u, Two(T(2012, 1, 1, 0, 0, 30)));
    EXPECT_EQ(july + "2011/12/31,00:00:00.000,1,2,3,4,5,6,7,8,\"Y\",10,\"X\",9,11,12,13\r\n", Yearly(2011));
    EXPECT_EQ("<missing>", Yearly(2012));
    EXPECT_EQ("2012/01/01", RegString(REGENTRY_LASTWRITEDAY2));
    EXPECT_EQ(0u, Two(T(2012, 1, 2, 0, 0, 30)));
    EXPECT_EQ("2012/01/01,00:00:00.000,1,0,0,1,0,1,0,0,\"Z\",1,\"\",0,0,0,0\r\n", Yearly(2012));
}

TEST_F(TotalizeTest, AFailedDayWriteIsWrittenByTheNextRun) {
    WriteStoreFile(root_.LogDir() + "/2011/KivoLogDaily20110706.csv",
                   {"2011/07/06,10:00:00.000,1,0,0,1,0,1,0,0,\"A\",1,\"\",0,0,0,0"});
    WriteStoreFile(root_.LogDir() + "/2011/KivoLogDaily20110707.csv",
                   {"2011/07/07,10:00:00.000,2,0,0,2,0,2,0,0,\"A\",2,\"\",0,0,0,0"});
    const SYSTEMTIME first = T(2011, 7, 6);
    Totalize().SetLastItemTime(&first);
    FaultyFiles faults;
    faults.match = u"KivoLogYearly";
    faults.failAppend = [](int k) { return k == 2; };   // 1: the mark, 2: the first day's line
    {
        kivo::platform::ScopedFiles scoped(&faults);
        EXPECT_EQ(112u, Two(T(2011, 7, 8, 0, 1)));
    }
    EXPECT_EQ("", Yearly(2011));
    EXPECT_EQ("2011/07/06", RegString(REGENTRY_LASTWRITEDAY2));   // the failed day is not skipped
    EXPECT_EQ(0u, Two(T(2011, 7, 8, 0, 1)));
    EXPECT_EQ("2011/07/06,00:00:00.000,1,0,0,1,0,1,0,0,\"A\",1,\"\",0,0,0,0\r\n"
              "2011/07/07,00:00:00.000,2,0,0,2,0,2,0,0,\"A\",2,\"\",0,0,0,0\r\n",
              Yearly(2011));
}

TEST_F(TotalizeTest, RecoveryStopsBothStages) {
    Records({{S0, T(2011, 7, 6, 10, 1)}});
    kivolog::SetRecovery(1);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, One(T(2011, 7, 6, 11, 0)));
    EXPECT_EQ(ERROR_OPERATION_ABORTED, Two(T(2011, 7, 8, 11, 0)));
    kivolog::SetRecovery(0);
    EXPECT_EQ("<missing>", Daily(kDay));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Totalize().TotalizeKivoLogOne(nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Totalize().TotalizeKivoLogTwo(nullptr, nullptr));
    CTempLog* temp = store_->m_TempLog;
    store_->m_TempLog = nullptr;
    EXPECT_EQ(21u, One(T(2011, 7, 6, 11, 0)));
    store_->m_TempLog = temp;
}

TEST(TotalizeParts, PlanRanking) {
    struct Case {
        std::vector<std::pair<std::u16string, DWORD>> entries;
        const char* expected;
    } cases[] = {
        {{{u"Balanced", 600}, {u"KIVO", 600}, {u"Power saver", 300}}, "Balanced 600 KIVO 600"},
        {{{u"A", 100}, {u"B", 300}, {u"C", 200}}, "B 300 C 200"},
        {{{u"A", 300}, {u"B", 100}, {u"C", 200}}, "A 300 C 200"},
        {{{u"A", 0}, {u"B", 5}}, "B 5  0"},
        {{{u"A", 0}}, " 0  0"},
        {{}, " 0  0"},
        {{{u"A", 5}, {u"a", 7}, {u"A", 3}}, "A 8 a 7"},   // names compared exactly
    };
    for (const Case& c : cases) {
        CPowerPlanTable table;
        for (const auto& e : c.entries) CTotalizeLog::UpdatePlanInfo(&table, e.first.c_str(), e.second);
        MaxPowerPlanInfo out;
        std::memset(&out, 0x5A, sizeof out);
        CTotalizeLog::FindMaxPowerPlan(table, &out);
        EXPECT_EQ(c.expected, U8(out.szPowerPlan1) + " " + std::to_string(out.dwPowerPlanTime1) + " " +
                                  U8(out.szPowerPlan2) + " " + std::to_string(out.dwPowerPlanTime2));
    }
}

TEST_F(TotalizeTest, ReductionPlanTimeAndIdleWaste) {
    struct Case {
        std::u16string kivo, superKivo;   // registry values; u"<absent>" for none
        const char16_t* plan;
        ULONGLONG kivoTime;
    } cases[] = {
        {u"<absent>", u"<absent>", u"KIVO", 5000},   // the built-in name
        {u"<absent>", u"<absent>", u"", 5000},       // the empty second name equals the empty plan name
        {u"<absent>", u"<absent>", u"Balanced", 0},
        {u"Saver", u"Eco", u"KIVO", 0},
        {u"Saver", u"Eco", u"Saver", 5000},
        {u"Saver", u"Eco", u"Eco", 5000},
        {u"Saver", u"Eco", u"", 0},
        {u"", u"<absent>", u"KIVO", 5000},   // an empty first name falls back to the built-in one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.kivo) + "/" + U8(c.superKivo) + "/" + U8(c.plan));
        TempRoot root;
        if (c.kivo != u"<absent>") SetRegSz(REGKEY_KIVOVIEWER, REGENTRY_REDUCTPLANNAME, c.kivo);
        if (c.superKivo != u"<absent>") SetRegSz(REGKEY_KIVOVIEWER, REGENTRY_REDUCTPLANNAME2, c.superKivo);
        CTotalizeLog totalize;
        ASSERT_EQ(0u, totalize.Initialize(KIVOLOG_MODE_WRITER));
        KivoLogReadData slot{};
        TotalizeTemp acc;
        acc.dwInterval = 5000;
        KivoLogData d = Data(R{S0, {}, 1000, 0, KIVOLOG_BATTERY_AC, 0, 0, c.plan});
        totalize.UpdateS0Info(&slot, &d, &acc);
        EXPECT_EQ(c.kivoTime, slot.ullKivoPlanTime);
    }

    // Idle waste (defaults 30 %, 30 %, 15): an idle run is credited at the first busy record, with the
    // products taken in 32 bits.
    TempRoot root;
    CTotalizeLog totalize;
    ASSERT_EQ(0u, totalize.Initialize(KIVOLOG_MODE_WRITER));
    KivoLogReadData slot{};
    TotalizeTemp acc;
    acc.dwInterval = 5000;
    const KivoLogData idle = Data(R{S0, {}, 20000, 5000, 1, 0, 0, u"", 29, 1, 29});
    const KivoLogData busyCpu = Data(R{S0, {}, 20000, 5000, 1, 0, 0, u"", 30, 1, 0});
    const KivoLogData busyInput = Data(R{S0, {}, 20000, 5000, 1, 0, 0, u"", 0, 2, 0});
    for (int i = 0; i < 2; ++i) totalize.UpdateS0Info(&slot, &idle, &acc);
    EXPECT_EQ(0u, slot.ullIdleWaste);
    totalize.UpdateS0Info(&slot, &busyCpu, &acc);
    EXPECT_EQ(138888u, slot.ullIdleWaste);   // (50000 * 10000) / 3600
    EXPECT_EQ(0u, acc.dwIdleTime);
    for (int i = 0; i < 20; ++i) totalize.UpdateS0Info(&slot, &idle, &acc);
    totalize.UpdateS0Info(&slot, &busyInput, &acc);
    EXPECT_EQ(138888u + 765377u, slot.ullIdleWaste);   // (500000 * 100000) mod 2^32 / 3600
    totalize.UpdateS0Info(&slot, &busyInput, &acc);      // no idle run: nothing
    EXPECT_EQ(138888u + 765377u, slot.ullIdleWaste);
}
