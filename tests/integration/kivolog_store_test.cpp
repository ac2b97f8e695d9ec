// The power-log store across processes: programs that know only the public header and libKIVOLog.so
// (kivolog_driver) write as the writer while their clock crosses half hours, a suspend and resume and
// midnights, and read as readers, at the same time; one writer system-wide, also after a writer was
// killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::WaitUntil;
constexpr int kWaitMs = 15000;   // the worker's folds under a loaded machine

// A private machine root for the test and its child processes.
class Root : public kivo::testing::TempRoot {
public:
    Root() : kivo::testing::TempRoot("kivolog-it") {}
    std::string LogDir() const { return path() + "/var/lib/QEV/KIVOViewer"; }

    // The text of a store file (UTF-16LE after its byte-order mark) as UTF-8; "" when missing.
    std::string StoreFile(const std::string& relative) const {
        std::string bytes = kivo::testing::ReadFile(LogDir() + "/" + relative);
        if (bytes.size() < 2) return "";
        std::u16string text((bytes.size() - 2) / 2, u'\0');
        std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
        return kivo::platform::ToUtf8(text);
    }
    void WriteStoreFile(const std::string& relative, const std::vector<std::string>& lines) const {
        std::string text;
        for (const auto& l : lines) text += l + "\r\n";
        std::u16string u = kivo::platform::ToUtf16(text);
        std::filesystem::create_directories(std::filesystem::path(LogDir() + "/" + relative).parent_path());
        std::ofstream out(LogDir() + "/" + relative, std::ios::binary);
        out.write("\xFF\xFE", 2);
        out.write(reinterpret_cast<const char*>(u.data()), std::streamsize(u.size() * 2));
    }
    bool Exists(const std::string& relative) const { return std::filesystem::exists(LogDir() + "/" + relative); }
};

// One kivolog_driver process below the root, driven line by line through its standard input.
class Driver {
public:
    explicit Driver(const Root& root) {
        kivo::testing::RunOptions opt;
        opt.root = root.path();
        opt.env = {"KIVOLOG_WORKER_WAKE_MS=20"};
        opt.separateStderr = true;
        opt.keepInput = true;
        EXPECT_TRUE(child_.Start({kivo::testing::Program("kivolog_driver")}, opt));
    }
    void Send(const std::string& command) { EXPECT_TRUE(child_.Send(command + "\n")) << command; }
    std::string Line() {
        std::string line = child_.ReadLine(60000);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    std::string Ask(const std::string& command) {
        Send(command);
        return Line();
    }
    void Kill() {
        child_.Signal(SIGKILL);
        child_.Wait();
    }

private:
    kivo::testing::Child child_;
};

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

using kivo::testing::SetRegSz;

// S0 record: "write 1 PCW MONW BATT 0 REDW PLAN".
std::string S0(unsigned pc, unsigned mon, unsigned battery, unsigned red, const char* plan) {
    return "write 1 " + std::to_string(pc) + " " + std::to_string(mon) + " " + std::to_string(battery) + " 0 " +
           std::to_string(red) + " " + plan;
}

TEST(KivoLogProcesses, WriterAcrossHalfHoursSuspendAndMidnightsThenReaderTotals) {
    Root root;
    // Before this start: a day already totalled into its daily file but not yet folded, and an old raw file.
    SetRegSz(u"Software\\QEV\\KIVOViewer\\KIVOLog", u"LastWriteDay2", u"2011/07/04");
    root.WriteStoreFile("2011/KivoLogDaily20110704.csv",
                        {"2011/07/04,12:00:00.000,1800,0,0,5000,0,1800,0,0,\"Balanced\",1800,\"\",0,0,0,0"});
    root.WriteStoreFile("KIVOLogRaw20110701.csv",
                        {"2011/07/01,08:00:00.000,0,5,0,0,1,0,0,0,\"Balanced\",0,0,0,0,\"\",0,0,\"\",0,0,0,\"\""});
    auto daily = [&] { return root.StoreFile("2011/KivoLogDaily20110705.csv"); };
    auto yearly = [&] { return root.StoreFile("KivoLogYearly2011.csv"); };
    auto has = [](const std::function<std::string()>& file, const std::string& needle) {
        return WaitUntil([&] { return file().find(needle) != std::string::npos; }, kWaitMs);
    };

    Driver w(root);
    ASSERT_EQ("ok", w.Ask("clock 2011/07/05 09:59:00"));
    ASSERT_EQ("0", w.Ask("init 2 300000 0 0"));   // each S0 record stands for 5 minutes
    ASSERT_EQ("ok", w.Ask("clock 2011/07/05 10:00:00"));
    ASSERT_EQ("0", w.Ask(S0(12000, 6000, 1, 0, "Balanced")));
    // The first S0 record wakes the worker for a full totalization: the pending day is folded.
    EXPECT_TRUE(has(yearly, "2011/07/04,00:00:00.000,1800,0,0,5000,0,1800,0,0,\"Balanced\",1800,\"\",0,0,0,0"))
        << yearly();
    ASSERT_EQ("ok", w.Ask("clock 2011/07/05 10:05:00"));
    ASSERT_EQ("0", w.Ask(S0(12000, 6000, 1, 0, "Balanced")));
    ASSERT_EQ("ok", w.Ask("clock 2011/07/05 10:03:00"));   // the clock goes back: dropped
    ASSERT_EQ("0", w.Ask(S0(99000, 0, 1, 0, "Dropped")));
    for (const char* t : {"10:10:00", "10:15:00", "10:20:00", "10:25:00"}) {
        ASSERT_EQ("ok", w.Ask(std::string("clock 2011/07/05 ") + t));
        ASSERT_EQ("0", w.Ask(S0(12000, 6000, 1, 0, "Balanced")));
    }
    // At half past the worker folds the completed half hour.
    ASSERT_EQ("ok", w.Ask("clock 2011/07/05 10:30:00"));
    EXPECT_TRUE(has(daily, "2011/07/05,10:00:00.000,1800,0,0,6000,3000,1800,0,0,\"Balanced\",1800,\"\",0,0,0,0"))
        << daily();
    ASSERT_EQ("0", w.Ask(S0(9000, 0, 2, 3000, "KIVO")));
    for (const char* t : {"10:35:00", "10:40:00"}) {
        ASSERT_EQ("ok", w.Ask(std::string("clock 2011/07/05 ") + t));
        ASSERT_EQ("0", w.Ask(S0(9000, 0, 2, 3000, "KIVO")));
    }
    // Suspend at 10:45 (40000 mWh left), resume at 11:15 charging (41000 mWh).
    ASSERT_EQ("ok", w.Ask("clock 2011/07/05 10:45:00"));
    ASSERT_EQ("0", w.Ask("write 3 0 0 2 40000 0 KIVO"));
    ASSERT_EQ("ok", w.Ask("clock 2011/07/05 11:15:00"));
    ASSERT_EQ("0", w.Ask("write 2 0 0 3 41000 0 Balanced"));
    // The resume wakes the worker: the half hour that held the suspend is complete. Sleep 900 s of it;
    // half the 1000 mWh charged while asleep, times 1.5.
    EXPECT_TRUE(has(daily, "2011/07/05,10:30:00.000,900,900,0,3000,0,0,900,0,\"KIVO\",900,\"\",900,0,900,750"))
        << daily();
    for (const char* t : {"11:20:00", "11:25:00"}) {
        ASSERT_EQ("ok", w.Ask(std::string("clock 2011/07/05 ") + t));
        ASSERT_EQ("0", w.Ask(S0(12000, 0, 3, 0, "Balanced")));
    }
    ASSERT_EQ("ok", w.Ask("clock 2011/07/05 11:30:00"));
    EXPECT_TRUE(has(daily, "2011/07/05,11:00:00.000,600,900,0,2750,0,0,0,600,\"\",900,\"Balanced\",600,0,0,0"))
        << daily();
    for (const char* t : {"23:50:00", "23:55:00"}) {
        ASSERT_EQ("ok", w.Ask(std::string("clock 2011/07/05 ") + t));
        ASSERT_EQ("0", w.Ask(S0(6000, 0, 1, 0, "Balanced")));
    }
    // Midnight: the last half hour, then the day into the yearly file.
    ASSERT_EQ("ok", w.Ask("clock 2011/07/06 00:00:10"));
    EXPECT_TRUE(has(yearly,
                    "2011/07/05,00:00:00.000,3900,1800,0,12750,3000,2400,900,600,\"Balanced\",3000,\"\",1800,0,900,750"))
        << yearly() << "\n" << daily();
    for (const char* t : {"00:05:00", "00:10:00"}) {
        ASSERT_EQ("ok", w.Ask(std::string("clock 2011/07/06 ") + t));
        ASSERT_EQ("0", w.Ask(S0(12000, 0, 1, 0, "Balanced")));
    }
    ASSERT_EQ("ok", w.Ask("clock 2011/07/07 00:00:10"));
    EXPECT_TRUE(has(yearly, "2011/07/06,00:00:00.000,600,0,0,2000,0,600,0,0,\"Balanced\",600,\"\",0,0,0,0"))
        << yearly();
    EXPECT_TRUE(WaitUntil([&] { return !root.Exists("KIVOLogRaw20110701.csv"); }, kWaitMs)) << "the oldest raw file is pruned";
    ASSERT_EQ("ok", w.Ask("final"));
    EXPECT_TRUE(root.Exists("KIVOLogRaw20110705.csv"));
    EXPECT_EQ(std::string::npos, root.StoreFile("KIVOLogRaw20110705.csv").find("Dropped"));

    // A second process reads the totals as the viewer would, the day after.
    Driver r(root);
    ASSERT_EQ("ok", r.Ask("clock 2011/07/07 09:00:00"));
    ASSERT_EQ("0", r.Ask("init 1 1000 0 0"));
    std::vector<std::string> day = Split(r.Ask("read 2 2011/07/05 48"), '|');
    ASSERT_EQ(50u, day.size());
    EXPECT_EQ("0", day[0]);
    EXPECT_EQ("2011/07/05 00:00 s0=3900 s3=1800 s5=0 pc=12750 mon=3000 ac=2400 dc=900 chg=600 [Balanced]3000 []1800 "
              "idle=0 kivo=900 red=750",
              day[1]);
    EXPECT_EQ("2011/07/05 10:00 s0=1800 s3=0 s5=0 pc=6000 mon=3000 ac=1800 dc=0 chg=0 [Balanced]1800 []0 idle=0 "
              "kivo=0 red=0",
              day[2 + 20]);
    EXPECT_EQ("2011/07/05 23:30 s0=600 s3=0 s5=0 pc=1000 mon=0 ac=600 dc=0 chg=0 [Balanced]600 []0 idle=0 kivo=0 "
              "red=0",
              day[2 + 47]);
    EXPECT_EQ("2011/07/05 11:30 s0=0 s3=0 s5=0 pc=0 mon=0 ac=0 dc=0 chg=0 []0 []0 idle=0 kivo=0 red=0", day[2 + 23]);

    // Week, month and year: 07/04 (fixture), 07/05 and 07/06.
    const std::string period = "s0=6300 s3=1800 s5=0 pc=19750 mon=3000 ac=4800 dc=900 chg=600 [Balanced]5400 []1800 "
                               "idle=0 kivo=900 red=750";
    std::vector<std::string> week = Split(r.Ask("read 3 2011/07/06 7"), '|');
    ASSERT_EQ(9u, week.size());
    EXPECT_EQ("0", week[0]);
    EXPECT_EQ("2011/07/06 00:00 " + period, week[1]);
    EXPECT_EQ("2011/07/04 00:00 s0=1800 s3=0 s5=0 pc=5000 mon=0 ac=1800 dc=0 chg=0 [Balanced]1800 []0 idle=0 kivo=0 "
              "red=0",
              week[2 + 1]);
    std::vector<std::string> month = Split(r.Ask("read 4 2011/07/20 31"), '|');
    ASSERT_EQ(33u, month.size());
    EXPECT_EQ("0", month[0]);
    EXPECT_EQ("2011/07/20 00:00 " + period, month[1]);
    EXPECT_EQ("2011/07/06 00:00 s0=600 s3=0 s5=0 pc=2000 mon=0 ac=600 dc=0 chg=0 [Balanced]600 []0 idle=0 kivo=0 "
              "red=0",
              month[2 + 5]);
    std::vector<std::string> year = Split(r.Ask("read 5 2011/01/01 12"), '|');
    ASSERT_EQ(14u, year.size());
    EXPECT_EQ("0", year[0]);
    EXPECT_EQ("2011/01/01 00:00 " + period, year[1]);
    EXPECT_EQ("2011/07/01 00:00 " + period, year[2 + 6]);
    EXPECT_EQ("2011/06/01 00:00 s0=0 s3=0 s5=0 pc=0 mon=0 ac=0 dc=0 chg=0 []0 []0 idle=0 kivo=0 red=0", year[2 + 5]);
    ASSERT_EQ("ok", r.Ask("final"));
}

TEST(KivoLogProcesses, ReaderReadsWhileTheWorkerTotalizes) {
    Root root;
    Driver w(root);
    Driver r(root);
    ASSERT_EQ("ok", w.Ask("clock 2011/07/31 23:55:00"));
    ASSERT_EQ("0", w.Ask("init 2 300000 0 0"));
    ASSERT_EQ("ok", r.Ask("clock 2011/08/04 12:00:00"));
    ASSERT_EQ("0", r.Ask("init 1 1000 0 0"));

    // Three days of S0 records every 5 minutes (08/01 00:00 ... 08/03 23:55), while the reader reads.
    w.Send("batch 864 300000 1 12000 0 1 0 0 Balanced");
    r.Send("readfor 6000");
    const std::string batch = w.Line();
    EXPECT_EQ("0 0", batch) << "every record written";
    std::map<std::string, int> codes;
    int reads = 0;
    for (std::string line = r.Line(); line != "end" && !line.empty(); line = r.Line()) {
        std::istringstream in(line);
        unsigned period = 0, code = 0, s0 = 0;
        unsigned long long pc = 0;
        in >> period >> code >> s0 >> pc;
        ++reads;
        ++codes[std::to_string(code)];
        ASSERT_TRUE(code == 0 || code == 2 || code == 170) << line;
        if (code != 0) continue;
        // What a read finds is always whole: completed half hours (6000 mWh each), or completed days.
        EXPECT_EQ(pc, (unsigned long long)s0 / 1800 * 6000) << line;
        EXPECT_EQ(0u, s0 % (period == 2 ? 1800 : 86400)) << line;
    }
    EXPECT_GT(reads, 0);
    std::string summary;
    for (const auto& [code, n] : codes) summary += code + ":" + std::to_string(n) + " ";
    std::printf("reads by result: %s\n", summary.c_str());

    // Midnight after the last day: everything is folded, and the reader sees the three days whole.
    ASSERT_EQ("ok", w.Ask("clock 2011/08/04 00:00:10"));
    EXPECT_TRUE(WaitUntil(
        [&] { return root.StoreFile("KivoLogYearly2011.csv").find("2011/08/03,") != std::string::npos; }, kWaitMs));
    ASSERT_EQ("ok", w.Ask("final"));
    std::vector<std::string> week = Split(r.Ask("read 3 2011/08/03 7"), '|');
    ASSERT_GE(week.size(), 2u);
    EXPECT_EQ("0", week[0]);
    EXPECT_EQ("2011/08/03 00:00 s0=259200 s3=0 s5=0 pc=864000 mon=0 ac=259200 dc=0 chg=0 [Balanced]259200 []0 idle=0 "
              "kivo=0 red=0",
              week[1]);
    ASSERT_EQ("ok", r.Ask("final"));
}

TEST(KivoLogProcesses, OneWriterSystemWideAndACrashedWriterDoesNotBlockTheNext) {
    Root root;
    Driver a(root), b(root), c(root);
    ASSERT_EQ("0", a.Ask("init 2 5000 0 0"));
    EXPECT_EQ("5", b.Ask("init 2 5000 0 0")) << "second writer in another process";
    EXPECT_EQ("1247", a.Ask("init 2 5000 0 0")) << "a second store in the writer's process";
    EXPECT_EQ("0", b.Ask("init 1 1000 0 0")) << "a reader beside the writer";
    EXPECT_EQ("5", c.Ask("init 2 5000 0 0"));
    a.Kill();   // kill -9 while it is the writer
    EXPECT_EQ("0", c.Ask("init 2 5000 0 0")) << "the crashed writer's claim is gone";
    EXPECT_EQ("ok", c.Ask("clock 2011/07/05 10:00:00"));
    EXPECT_EQ("0", c.Ask(S0(1000, 0, 1, 0, "Balanced")));
    EXPECT_EQ("ok", c.Ask("final"));
    EXPECT_EQ("ok", b.Ask("final"));
    // After a clean end the role is free again.
    EXPECT_EQ("0", b.Ask("init 2 5000 0 0"));
    EXPECT_EQ("ok", b.Ask("final"));
}

// The writer's clock is set back: the recovery cuts the files (seen by a reader in another process), and
// the writer goes on logging and totalizing from the new time.
TEST(KivoLogProcesses, RecoveryAfterTheClockWasSetBack) {
    Root root;
    auto daily = [&] { return root.StoreFile("2011/KivoLogDaily20110706.csv"); };
    auto raw = [&] { return root.StoreFile("KIVOLogRaw20110706.csv"); };
    // The S0 seconds of the day's total as the reader gets it.
    auto dayS0 = [](Driver& reader) {
        const std::vector<std::string> parts = Split(reader.Ask("read 2 2011/07/06 48"), '|');
        if (parts.size() < 2 || parts[0] != "0") return -1;
        const size_t at = parts[1].find("s0=");
        return at == std::string::npos ? -1 : std::atoi(parts[1].c_str() + at + 3);
    };

    Driver w(root);
    ASSERT_EQ("ok", w.Ask("clock 2011/07/06 11:59:00"));
    ASSERT_EQ("0", w.Ask("init 2 300000 0 0"));   // each S0 record stands for 5 minutes
    ASSERT_EQ("ok", w.Ask("clock 2011/07/06 12:00:00"));
    ASSERT_EQ("0", w.Ask(S0(12000, 0, 1, 0, "Balanced")));
    ASSERT_EQ("0 0", w.Ask("batch 38 300000 1 12000 0 1 0 0 Balanced"));   // 12:05 ... 15:10
    ASSERT_EQ("ok", w.Ask("clock 2011/07/06 15:10:30"));
    ASSERT_EQ("0", w.Ask("write 2 12000 0 1 0 0 Balanced"));   // a resume: every completed half hour is folded
    ASSERT_TRUE(WaitUntil([&] { return daily().find("2011/07/06,14:30:00.000") != std::string::npos; })) << daily();

    Driver r(root);
    ASSERT_EQ("0", r.Ask("init 1 1000 0 0"));
    EXPECT_EQ(6 * 1800, dayS0(r));

    ASSERT_EQ("ok", w.Ask("clock 2011/07/06 12:42:00"));
    EXPECT_EQ("0", w.Ask(S0(12000, 0, 1, 0, "Balanced")));
    EXPECT_EQ(std::string::npos, raw().find("2011/07/06,12:42")) << "dropped: older than the last record";
    ASSERT_EQ("0", w.Ask("recover"));
    EXPECT_EQ(0u, daily().find("2011/07/06,12:00:00.000")) << daily();
    EXPECT_EQ(std::string::npos, daily().find("2011/07/06,12:30")) << daily();
    EXPECT_EQ(std::string::npos, raw().find("2011/07/06,12:45")) << raw();
    EXPECT_NE(std::string::npos, raw().find("2011/07/06,12:40:00.000")) << raw();
    EXPECT_EQ(6u, kivo::testing::RegDword(u"Software\\QEV\\KIVOViewer\\KIVOLog", u"LastWriteLine"));
    EXPECT_EQ(1800, dayS0(r)) << "the reader sees the cut day";

    // Logging goes on from 12:40: the next record is kept and the 12:30 slot is folded again.
    ASSERT_EQ("ok", w.Ask("clock 2011/07/06 12:45:00"));
    ASSERT_EQ("0", w.Ask(S0(12000, 0, 1, 0, "Balanced")));
    EXPECT_NE(std::string::npos, raw().find("2011/07/06,12:45:00.000")) << raw();
    ASSERT_EQ("ok", w.Ask("clock 2011/07/06 13:00:30"));
    ASSERT_EQ("0", w.Ask("write 2 12000 0 1 0 0 Balanced"));
    EXPECT_TRUE(WaitUntil([&] { return daily().find("2011/07/06,12:30:00.000") != std::string::npos; })) << daily();
    EXPECT_GT(dayS0(r), 1800);
    EXPECT_EQ("ok", r.Ask("final"));
    EXPECT_EQ("ok", w.Ask("final"));
}

}  // namespace
