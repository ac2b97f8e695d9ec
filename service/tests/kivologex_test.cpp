// The record builder against a recording store and a hand-moved tick count.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "KivoLogEx.h"
#include "kivo/TraceLog.h"
#include "kivo/testing/testing.h"

namespace {

// Captures everything the fake port receives: each stored record with the tick it was stored at,
// the four arguments of the store's opening, how often it was closed and each pause asked for;
// writeResult and initResult are what the fake store and opening return.
struct Recorder {
    std::vector<KivoLogData> records;
    std::vector<DWORD> ticks;   // the tick value at each store call
    DWORD tick = 1000;
    DWORD writeResult = 0;
    DWORD initResult = 0;
    DWORD initArgs[4] = {};
    int finalized = 0;
    std::vector<DWORD> sleeps;
};
// The port's callables capture nothing, so they reach the current recorder through this pointer;
// each test points it at its own recorder before the log opens the store.
Recorder* g_rec;
// Added to the tick by every fake pause, so a test can check that the written tick is the one read
// after the pause and not the one it asked for.
DWORD oversleep = 0;   // how much longer than asked a pause lasts

// The five callables, in the order the port takes them: open (records its arguments, returns
// initResult), store (copies the record, notes the tick, returns writeResult), close, tick reader,
// and pause (advances the tick by the pause plus oversleep).
CKivoLogEx::Port FakePort() {
    return CKivoLogEx::Port{
        [](DWORD a, DWORD b, DWORD c, DWORD d) {
            g_rec->initArgs[0] = a, g_rec->initArgs[1] = b, g_rec->initArgs[2] = c, g_rec->initArgs[3] = d;
            return g_rec->initResult;
        },
        [](const KivoLogData* p) {
            g_rec->records.push_back(*p);
            g_rec->ticks.push_back(g_rec->tick);
            return g_rec->writeResult;
        },
        [] { ++g_rec->finalized; },
        [] { return g_rec->tick; },
        [](DWORD ms) {
            g_rec->sleeps.push_back(ms);
            g_rec->tick += ms + oversleep;
        },
    };
}

// The log is declared after the recorder, so it is built after it and destroyed before it; SetUp
// opens it with log output on and 5000 as the store's second argument.
class KivoLogExTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_rec = &rec;
        ASSERT_EQ(0u, log.Initialize(TRUE, 5000, FALSE, 0));
    }
    void TearDown() override { log.Finalize(); }
    // The tick moves by one before each write; adjacent ticks can still bring a pause, which only
    // moves the tick and leaves the records to count.
    DWORD WriteStatus(DWORD status, BOOL full) {
        log.Set_PowStatus(status);
        ++rec.tick;   // a new tick for each write unless a case says otherwise
        return log.Write(full);
    }
    kivo::testing::TempRoot root;
    Recorder rec;
    CKivoLogEx log{FakePort()};
};

}  // namespace

// The fixture's log has already opened the store; initResult is set only afterwards, so only the
// second log sees the failure and then answers ERROR_NOT_READY to setters and writes alike.
TEST_F(KivoLogExTest, InitializeOpensTheStoreAsWriter) {
    EXPECT_EQ(KIVOLOG_MODE_WRITER, rec.initArgs[0]);
    EXPECT_EQ(5000u, rec.initArgs[1]);
    CKivoLogEx failing(FakePort());
    rec.initResult = ERROR_ACCESS_DENIED;
    EXPECT_EQ(ERROR_ACCESS_DENIED, failing.Initialize(TRUE, 5000, TRUE, 60000));
    EXPECT_EQ(ERROR_NOT_READY, failing.Set_PCWatt(1));   // stays uninitialized
    EXPECT_EQ(ERROR_NOT_READY, failing.Write(TRUE));
}

// Events are written partially and S0 records fully; while the gate is closed only the S0 records
// are dropped, and the events are stored in any state.
TEST_F(KivoLogExTest, S0GateClosesOnSuspendAndShutdownAndReopensOnResumeAndStart) {
    struct Step {
        DWORD status;
        bool stored;
    };
    const Step steps[] = {
        {KIVOLOG_POWERSTATUS_S0, true},        // open initially
        {KIVOLOG_POWERSTATUS_TO_S3S4, true},   // the event itself is stored, then the gate closes
        {KIVOLOG_POWERSTATUS_S0, false},
        {KIVOLOG_POWERSTATUS_S0, false},
        {KIVOLOG_POWERSTATUS_FROM_S3S4, true},
        {KIVOLOG_POWERSTATUS_S0, true},
        {KIVOLOG_POWERSTATUS_TO_S5, true},
        {KIVOLOG_POWERSTATUS_S0, false},       // the service keeps running during shutdown
        {KIVOLOG_POWERSTATUS_END, true},
        {KIVOLOG_POWERSTATUS_S0, false},       // END does not reopen
        {KIVOLOG_POWERSTATUS_START, true},
        {KIVOLOG_POWERSTATUS_S0, true},
    };
    // Running count of records that should have reached the store, checked after every step.
    size_t expected = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0u, WriteStatus(steps[i].status, steps[i].status == KIVOLOG_POWERSTATUS_S0));
        if (steps[i].stored) ++expected;
        ASSERT_EQ(expected, rec.records.size());
        if (steps[i].stored) {
            EXPECT_EQ(steps[i].status, rec.records.back().dwPowerStatus);
        }
    }
}

// The partial record is compared byte for byte with a zeroed record holding only the status and
// the three battery fields, so any other field that leaks in fails the test.
TEST_F(KivoLogExTest, PartialWriteKeepsOnlyStatusAndBattery) {
    log.Set_PCWatt(12345);
    log.Set_BattInfo(2, 57, 23000);
    log.Set_ReductionWatt(3000);
    log.Set_PowerPlan(u"Balanced");
    log.Set_MonPow(2, 2);
    log.Set_ExtDspInfo(1999, u"DELL U2415", 60, u"EIZO", 40);
    log.Set_KIVOLevel(3);
    log.Set_UserName(u"HOST\\user");
    EXPECT_EQ(0u, WriteStatus(KIVOLOG_POWERSTATUS_TO_S3S4, FALSE));
    ASSERT_EQ(1u, rec.records.size());
    KivoLogData want{};
    want.dwPowerStatus = KIVOLOG_POWERSTATUS_TO_S3S4;
    want.dwBatteryStatus = 2;
    want.dwBatteryLifePercent = 57;
    want.dwBatteryCapacity = 23000;
    EXPECT_EQ(0, std::memcmp(&want, &rec.records[0], sizeof want));

    // The full record carries everything; the current record is untouched by the partial write.
    EXPECT_EQ(0u, WriteStatus(KIVOLOG_POWERSTATUS_FROM_S3S4, TRUE));
    // Get returns the current record, which must equal the full record just stored, showing that
    // the partial write did not clear it.
    KivoLogData cur{};
    ASSERT_EQ(0u, log.Get(&cur));
    EXPECT_EQ(0, std::memcmp(&cur, &rec.records[1], sizeof cur));
    EXPECT_EQ(12345u, rec.records[1].dwPCWatt);
    EXPECT_EQ(std::u16string(u"EIZO"), rec.records[1].szMonitorName2);
    EXPECT_EQ(40u, rec.records[1].dwLCDLevel2);
}

// Traced: 5000 is written as is; a second write at 5000 pauses 10 and writes 5010; at 5011 (one
// past) it pauses 10 again, giving 5021; 5030 is nine past and needs no pause; then 5030 equals
// the last tick, and a pause of 10 that lasts 13 gives 5043.
TEST_F(KivoLogExTest, WritesInOneTickAreTenMillisecondsApart) {
    log.Set_PowStatus(KIVOLOG_POWERSTATUS_S0);
    rec.tick = 5000;
    ASSERT_EQ(0u, log.Write(TRUE));
    EXPECT_EQ(5000u, log.GetLastWriteTick());
    ASSERT_EQ(0u, log.Write(TRUE));   // same tick
    EXPECT_EQ(std::vector<DWORD>{10}, rec.sleeps);
    EXPECT_EQ(5010u, log.GetLastWriteTick());
    EXPECT_EQ(5010u, rec.ticks[1]);
    // Adjacent ticks are too close as well, and an overlong pause counts as it was.
    rec.tick = 5011;
    g_rec->sleeps.clear();
    ASSERT_EQ(0u, log.Write(TRUE));
    EXPECT_EQ(std::vector<DWORD>{10}, rec.sleeps);
    EXPECT_EQ(5021u, log.GetLastWriteTick());
    rec.tick = 5030;
    ASSERT_EQ(0u, log.Write(TRUE));   // far enough: no pause
    EXPECT_EQ(1u, rec.sleeps.size());
    oversleep = 3;
    ASSERT_EQ(0u, log.Write(TRUE));
    EXPECT_EQ(5043u, log.GetLastWriteTick());
    EXPECT_EQ(5043u, rec.ticks.back());
    oversleep = 0;
    // A failing store still advances the tick and reports its code.
    rec.writeResult = ERROR_BUSY;
    rec.tick = 6000;
    EXPECT_EQ(ERROR_BUSY, log.Write(TRUE));
    EXPECT_EQ(6000u, log.GetLastWriteTick());
}

// Overlong names return ERROR_CANNOT_COPY yet keep their first 128, 32 and 256 characters, and the
// other arguments of the same call still take effect; a null name returns 87.
TEST_F(KivoLogExTest, TruncatedNamesAndNullArguments) {
    std::u16string longName(200, u'x');
    EXPECT_EQ(ERROR_CANNOT_COPY, log.Set_PowerPlan(longName.c_str()));
    EXPECT_EQ(ERROR_CANNOT_COPY, log.Set_ExtDspInfo(5, u"ok", 1, std::u16string(40, u'm').c_str(), 2));
    EXPECT_EQ(ERROR_CANNOT_COPY, log.Set_UserName(std::u16string(300, u'u').c_str()));
    KivoLogData d{};
    ASSERT_EQ(0u, log.Get(&d));
    EXPECT_EQ(std::u16string(128, u'x'), d.szPowerPlan);
    EXPECT_EQ(std::u16string(32, u'm'), d.szMonitorName2);
    EXPECT_EQ(std::u16string(u"ok"), d.szMonitorName1);   // the rest of the call took effect
    EXPECT_EQ(5u, d.dwMonWatt);
    EXPECT_EQ(2u, d.dwLCDLevel2);
    EXPECT_EQ(std::u16string(256, u'u'), d.szUserName);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, log.Set_PowerPlan(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, log.Set_ExtDspInfo(0, u"a", 0, nullptr, 0));
}

// The setters write dumps to the trace log; level 7 has no name and shows as undefined with its
// number.
TEST_F(KivoLogExTest, DumpLines) {
    kivo::testing::EnableTrace();
    ASSERT_EQ(0u, g_TraceLog.Initialize(u"Software\\QEV\\KIVOViewer\\DbgLog"));
    log.Set_KIVOLevel(7);
    log.Set_BattInfo(3, 80, 41000);
    log.Set_PowStatus(KIVOLOG_POWERSTATUS_TO_S5);
    g_TraceLog.Close();
    std::string t = kivo::testing::ReadTrace();
    for (const char* line : {"== KivoLogData =========================", "dwKIVOLevel           : undefined!! (7)",
                             "dwBatteryStatus      : Charging (3)", "dwBatteryLifePercent : 80 [%]",
                             "dwBatteryCapacity    : 41000 [mWh]", "dwPowerStatus        : TO_S5 (4)",
                             "======================================="})
        EXPECT_NE(std::string::npos, t.find(line)) << line;
    // A setter dumps only its own fields.
    EXPECT_EQ(std::string::npos, t.find("dwPCWatt"));
}

// With log output off, the store is never opened (its failing result would show), writes succeed
// without storing anything, Finalize does not close the store, and afterwards setters return
// ERROR_NOT_READY.
TEST(KivoLogEx, WithoutLogOutputTheStoreIsNeverCalled) {
    Recorder rec;
    g_rec = &rec;
    rec.initResult = ERROR_ACCESS_DENIED;   // would fail if called
    CKivoLogEx log(FakePort());
    ASSERT_EQ(0u, log.Initialize(FALSE, 5000, FALSE, 0));
    EXPECT_EQ(0u, log.Set_PCWatt(42));
    EXPECT_EQ(0u, log.Write(TRUE));
    EXPECT_TRUE(rec.records.empty());
    log.Finalize();
    EXPECT_EQ(0, rec.finalized);
    EXPECT_EQ(ERROR_NOT_READY, log.Set_PCWatt(1));
}

// Goes through the real store under the temporary root, where one raw file should hold every
// record in the order written.
TEST(KivoLogEx, RecordsReachTheRealStoreInOrder) {
    kivo::testing::TempRoot root;
    CKivoLogEx log;   // libKIVOLog and the real tick count
    ASSERT_EQ(0u, log.Initialize(TRUE, 1000, FALSE, 0));
    log.Set_BattInfo(1, 0, 0);
    log.Set_PCWatt(42000);
    log.Set_PowStatus(KIVOLOG_POWERSTATUS_START);
    ASSERT_EQ(0u, log.Write(FALSE));
    for (int i = 0; i < 3; ++i) {   // back to back: only distinct ticks keep every record
        log.Set_PowStatus(KIVOLOG_POWERSTATUS_S0);
        ASSERT_EQ(0u, log.Write(TRUE));
    }
    log.Set_PowStatus(KIVOLOG_POWERSTATUS_END);
    ASSERT_EQ(0u, log.Write(FALSE));
    log.Finalize();

    std::vector<std::filesystem::path> raws;
    for (const auto& e : std::filesystem::directory_iterator(root / "var/lib/QEV/KIVOViewer"))
        if (e.path().filename().string().rfind("KIVOLogRaw", 0) == 0) raws.push_back(e.path());
    ASSERT_EQ(1u, raws.size());
    std::string text = kivo::testing::ReadUtf16File(raws[0].string());
    // One line end per record: START, the three S0 records and END; the partial START and END
    // records carry no watts, so ",42000," appears three times.
    EXPECT_EQ(5u, kivo::testing::CountOf(text, "\r\n")) << text;
    EXPECT_EQ(3u, kivo::testing::CountOf(text, ",42000,")) << text;   // the S0 records carry the watts
}
