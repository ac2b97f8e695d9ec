// The store under file faults: a file system in front of the real one fails the Nth write-type
// operation (append, sync, truncate, whole-file write, rename) with a full disk, an I/O error or a
// write that stops half-way, for N = 1, 2, ... until a run meets no fault. After every run the files
// hold whole lines of the old or the new state (never a torn or doubled line), and running the same
// work again without faults ends in exactly the state a run without faults gives.
#include <algorithm>
#include <cstdio>

#include "kivo/testing/core.h"
#include "store_test_util.h"

using namespace storetest;

namespace {

enum class Fault { kDiskFull, kIoError, kShortWrite };

class NthFaultFiles : public kivo::platform::FileSystemWrapper {
public:
    NthFaultFiles() : FileSystemWrapper(kivo::platform::DefaultFileSystem()) {}

    Fault fault = Fault::kDiskFull;

    void Arm(int n, Fault f) {
        counter_.Arm(n);
        fault = f;
    }
    void Disarm() { counter_.Disarm(); }
    bool hit() const { return counter_.hit(); }

    // The result of an operation that fails here (0: let it through).
    uint32_t Failure() {
        if (!counter_.Fails()) return 0;
        return fault == Fault::kIoError ? ERROR_WRITE_FAULT : ERROR_DISK_FULL;
    }

    uint32_t OpenFile(std::u16string_view path, kivo::platform::OpenMode mode,
                      std::unique_ptr<kivo::platform::File>* file) override {
        uint32_t ret = FileSystemWrapper::OpenFile(path, mode, file);
        if (ret == 0) *file = std::make_unique<FaultFile>(std::move(*file), this);
        return ret;
    }
    uint32_t WriteWholeFile(std::u16string_view path, std::string_view bytes) override {
        if (uint32_t e = Failure()) {
            if (fault == Fault::kShortWrite) FileSystemWrapper::WriteWholeFile(path, bytes.substr(0, bytes.size() / 2));
            return e;
        }
        return FileSystemWrapper::WriteWholeFile(path, bytes);
    }
    uint32_t Truncate(std::u16string_view path, uint64_t length) override {
        if (uint32_t e = Failure()) return e;
        return FileSystemWrapper::Truncate(path, length);
    }
    uint32_t Rename(std::u16string_view from, std::u16string_view to) override {
        if (uint32_t e = Failure()) return e;
        return FileSystemWrapper::Rename(from, to);
    }

private:
    kivo::testing::NthFault counter_;

    class FaultFile : public kivo::platform::FileWrapper {
    public:
        FaultFile(std::unique_ptr<kivo::platform::File> target, NthFaultFiles* owner)
            : FileWrapper(std::move(target)), owner_(owner) {}
        uint32_t Append(const void* data, size_t n, size_t* written) override {
            if (uint32_t e = owner_->Failure()) {
                size_t part = 0;
                if (owner_->fault == Fault::kShortWrite) FileWrapper::Append(data, n / 2 + 1, &part);
                if (written) *written = part;
                return e;
            }
            return FileWrapper::Append(data, n, written);
        }
        uint32_t Sync() override {
            if (uint32_t e = owner_->Failure()) return e;
            return FileWrapper::Sync();
        }
        uint32_t Truncate(uint64_t length) override {
            if (uint32_t e = owner_->Failure()) return e;
            return FileWrapper::Truncate(length);
        }

    private:
        NthFaultFiles* owner_;
    };
};

const Fault kFaults[] = {Fault::kDiskFull, Fault::kIoError, Fault::kShortWrite};
const char* Name(Fault f) { return f == Fault::kDiskFull ? "disk full" : f == Fault::kIoError ? "I/O error" : "short write"; }

// The lines of a store file's text (each with its CR LF); false when the text ends inside a line.
bool WholeLines(const std::string& text, std::vector<std::string>* lines) {
    lines->clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) return false;
        lines->push_back(text.substr(start, end + 2 - start));
        start = end + 2;
    }
    return true;
}

// True when `now` is `whole` cut after one of its lines ("<missing>", and an empty file that never got
// its byte-order mark, count as no line at all).
bool IsLinePrefix(const std::string& now, const std::string& whole) {
    if (now == "<missing>" || now == "<no BOM>" || now.empty()) return true;
    std::vector<std::string> a, b;
    if (!WholeLines(now, &a) || !WholeLines(whole, &b) || a.size() > b.size()) return false;
    return std::equal(a.begin(), a.end(), b.begin());
}

class StoreFaultTest : public StoreFixture {};

// Appending raw records: each record is one unit of work. A failed write leaves the file as it was
// before that record, and the record written again lands once.
TEST_F(StoreFaultTest, RawAppendsLeaveWholeRecordsAndTheRetryCompletes) {
    const SYSTEMTIME t0 = T(2011, 7, 6, 10, 0, 5);
    std::vector<SYSTEMTIME> times;
    for (int i = 0; i < 3; ++i) times.push_back(T(2011, 7, 6, 10, 0, WORD(10 + 5 * i)));
    const KivoLogData record = Record(KIVOLOG_POWERSTATUS_S0, 20000, u"Balanced");

    // The states, without faults.
    ASSERT_EQ(0u, Write(record, t0));
    const std::string oldState = Raw(t0);
    for (const auto& t : times) ASSERT_EQ(0u, Write(record, t));
    const std::string newState = Raw(t0);

    for (Fault fault : kFaults) {
        int faultsMet = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(Name(fault)) + ", failing operation " + std::to_string(n));
            WriteBytes(root_.LogDir() + "/" + RawName(t0), "\xFF\xFE" + Utf16Le(kivo::platform::ToUtf16(oldState)));
            NthFaultFiles faults;
            kivo::platform::ScopedFiles scoped(&faults);
            faults.Arm(n, fault);
            size_t done = 0;
            DWORD rc = 0;
            for (; done < times.size(); ++done)
                if ((rc = Write(record, times[done])) != 0) break;
            faults.Disarm();
            if (!faults.hit()) {
                EXPECT_EQ(newState, Raw(t0));
                break;
            }
            ++faultsMet;
            if (done < times.size()) {
                EXPECT_NE(0u, rc);
                // Exactly the records before the failed one.
                std::string expected = oldState;
                std::vector<std::string> lines;
                ASSERT_TRUE(WholeLines(newState, &lines));
                const size_t oldLines = 1;
                for (size_t i = 0; i < done; ++i) expected += lines[oldLines + i];
                EXPECT_EQ(expected, Raw(t0));
                for (; done < times.size(); ++done) ASSERT_EQ(0u, Write(record, times[done]));
            }
            EXPECT_EQ(newState, Raw(t0));
            ASSERT_LT(n, 100);
        }
        EXPECT_GT(faultsMet, 0) << "no write was ever failed: the fault layer is not in use";
    }
}

// Totalization (raw lines -> daily lines -> the yearly line): a run that meets a fault leaves every file
// a whole-line prefix of its new state and the resume position at its old or new value; the next run
// without faults reaches exactly the state of an undisturbed run.
TEST_F(StoreFaultTest, TotalizationLeavesWholeLinesAndTheNextRunCompletes) {
    const SYSTEMTIME day = T(2011, 7, 6);
    const SYSTEMTIME now = T(2011, 7, 7, 0, 10);
    const KivoLogData record = Record(KIVOLOG_POWERSTATUS_S0, 20000, u"Balanced");
    for (WORD h = 10; h < 12; ++h)
        for (WORD m = 0; m < 60; m += 20) ASSERT_EQ(0u, Write(record, T(2011, 7, 6, h, m)));
    const std::string raw = Raw(day);

    struct State {
        std::string daily, yearly, resumeDay, lastDay2;
        long long resumeLine;
    };
    auto state = [&] {
        return State{Daily(day), Yearly(2011), RegString(REGENTRY_LASTWRITEDAY), RegString(REGENTRY_LASTWRITEDAY2),
                     RegDword(REGENTRY_LASTWRITELINE)};
    };
    auto run = [&] {
        DWORD one = Totalize().TotalizeKivoLogOne(&now, nullptr);
        DWORD two = one == 0 ? Totalize().TotalizeKivoLogTwo(&now, nullptr) : one;
        return one != 0 ? one : two == 0 ? 0 : 1000000 + two;   // which stage failed, for the message
    };
    // Back to before any totalization: the raw file only, resume positions at the start of the day.
    auto reset = [&] {
        std::remove((root_.LogDir() + "/2011/KivoLogDaily20110706.csv").c_str());
        std::remove((root_.LogDir() + "/KivoLogYearly2011.csv").c_str());
        Temp().SetLastItemTime(&day);
        Temp().SetLastWriteLine(0);
        Totalize().SetLastItemTime(&day);
    };

    reset();
    const State oldState = state();
    ASSERT_EQ(0u, run());
    const State newState = state();
    ASSERT_NE("<missing>", newState.daily);
    ASSERT_NE("<missing>", newState.yearly);

    for (Fault fault : kFaults) {
        int faultsMet = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(Name(fault)) + ", failing operation " + std::to_string(n));
            reset();
            NthFaultFiles faults;
            kivo::platform::ScopedFiles scoped(&faults);
            faults.Arm(n, fault);
            const DWORD rc = run();
            faults.Disarm();
            const State after = state();
            EXPECT_EQ(raw, Raw(day)) << "the raw file changed";
            if (!faults.hit()) {
                EXPECT_EQ(0u, rc);
                EXPECT_EQ(newState.daily, after.daily);
                EXPECT_EQ(newState.yearly, after.yearly);
                break;
            }
            ++faultsMet;
            EXPECT_TRUE(IsLinePrefix(after.daily, newState.daily)) << after.daily;
            EXPECT_TRUE(IsLinePrefix(after.yearly, newState.yearly)) << after.yearly;
            // Resume positions may stand anywhere up to the new ones, but never ahead of the files.
            if (after.resumeLine == newState.resumeLine) {
                EXPECT_EQ(newState.daily, after.daily);
            }
            if (after.lastDay2 == newState.lastDay2 && newState.lastDay2 != oldState.lastDay2) {
                EXPECT_EQ(newState.yearly, after.yearly);
            }
            // The next run: stage one finds nothing new (its resume position may already be at the end,
            // which it reports as 87) or completes its part; stage two completes the rest.
            const DWORD one = Totalize().TotalizeKivoLogOne(&now, nullptr);
            EXPECT_TRUE(one == 0 || one == ERROR_INVALID_PARAMETER) << one;
            EXPECT_EQ(0u, Totalize().TotalizeKivoLogTwo(&now, nullptr));
            const State again = state();
            EXPECT_EQ(newState.daily, again.daily);
            EXPECT_EQ(newState.yearly, again.yearly);
            EXPECT_EQ(newState.resumeLine, again.resumeLine);
            EXPECT_EQ(newState.lastDay2, again.lastDay2);
            ASSERT_LT(n, 200);
        }
        EXPECT_GT(faultsMet, 0);
    }
}

}  // namespace
