// The measuring devices and their providers (see kivo/platform/device.h).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "device_internal.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "sysfs.h"

namespace kivo::platform {

Device::~Device() = default;
// Devices without a power state report ERROR_NOT_SUPPORTED; the simulator and display devices
// override this.
uint32_t Device::GetPowerState(BOOL*) { return ERROR_NOT_SUPPORTED; }

// Any value not listed, kNone included, yields "none".
const char16_t* PowerSourceName(PowerSource s) {
    switch (s) {
    case PowerSource::kMeter: return u"meter";
    case PowerSource::kBattery: return u"battery";
    case PowerSource::kRapl: return u"RAPL";
    case PowerSource::kEstimate: return u"estimate";
    case PowerSource::kSimulated: return u"simulated";
    case PowerSource::kNone: break;
    }
    return u"none";
}

// Parses through UTF-8 with strtod; text after the leading number is ignored. On false *value is
// untouched, so the caller's default stays.
bool ParseGwatCoefficient(std::u16string_view text, double* value) {
    std::string s = ToUtf8(text);
    const char* b = s.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(b, &end);
    // A negative, vanishing or huge coefficient turns every reading into nonsense (0 W, or the
    // fallback for an impossible reading): only a plausible scale replaces the default.
    if (end == b || errno == ERANGE || std::isnan(v) || !(v >= 1e-6 && v <= 1e6)) return false;
    *value = v;
    return true;
}

// ASCII case-insensitive match against the accepted forced-source names: "RAPL" matches "rapl".
// These differ from PowerSourceName's output ("simulator" here, "simulated" there); an empty name
// matches none.
bool IsPowerSourceName(std::u16string_view name) {
    for (std::u16string_view known : {u"meter", u"rapl", u"battery", u"estimate", u"simulator"}) {
        if (name.size() != known.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            char16_t c = name[i];
            if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
            same = c == known[i];
        }
        if (same) return true;
    }
    return false;
}

namespace devices {
namespace {

// Key under HKEY_LOCAL_MACHINE holding the settings read below; the simulator settings sit in its
// Simulator subkey.
constexpr const char16_t* kDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";

// Holds the key open read-only for its lifetime and closes it on destruction; when opening fails h
// stays null and every query returns false.
struct RegKey {
    HKEY h = nullptr;
    explicit RegKey(const std::u16string& path) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h) != 0) h = nullptr;
    }
    ~RegKey() {
        if (h) RegCloseKey(h);
    }
    // Only a REG_DWORD value is taken; otherwise *v is left as is, so callers preset their
    // defaults.
    bool Dword(const char16_t* name, DWORD* v) const {
        DWORD type = 0, x = 0, size = sizeof x;
        if (!h || RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&x), &size) != 0 ||
            type != REG_DWORD)
            return false;
        *v = x;
        return true;
    }
    // Asks for the size, then the data. size is in bytes: a 10-byte "abcd" with its terminator
    // makes a 6-unit buffer, cut to 5 units and then to 4 characters once trailing NULs are
    // stripped. Values other than REG_SZ are refused.
    bool String(const char16_t* name, std::u16string* v) const {
        DWORD type = 0, size = 0;
        if (!h || RegQueryValueExW(h, name, nullptr, &type, nullptr, &size) != 0 || type != REG_SZ) return false;
        std::u16string buf(size / 2 + 1, u'\0');
        if (RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != 0) return false;
        buf.resize(size / 2);
        while (!buf.empty() && buf.back() == u'\0') buf.pop_back();
        *v = buf;
        return true;
    }
};

// A null buffer or one smaller than 4 bytes gives ERROR_INSUFFICIENT_BUFFER; on success *returned
// becomes 4.
uint32_t PutDword(DWORD v, void* out, DWORD outBytes, DWORD* returned) {
    if (!out || outBytes < sizeof v) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, &v, sizeof v);
    if (returned) *returned = sizeof v;
    return 0;
}

// The notebook reader's coefficient (DevInfo "GwatCoefficient", default 1.0).
double ReaderCoefficient() {
    double k = 1.0;
    std::u16string text;
    // Read anew on every call, so a registry change shows at the next open or simulated watt
    // value.
    if (RegKey(kDevInfo).String(u"GwatCoefficient", &text)) ParseGwatCoefficient(text, &k);
    return k;
}

// ---- simulator ------------------------------------------------------------------------------------

class SimulatorDevice : public Device {
public:
    // key_ is the Simulator subkey named after the device.
    explicit SimulatorDevice(std::u16string device)
        : key_(std::u16string(kDevInfo) + u"\\Simulator\\" + device), device_(std::move(device)) {}

    // The key is reopened on every call, so edits to Support or Values apply at once.
    // IOCTL_QEV_PMCP reports Support (default QEV_PMCP_GWAT_SUPPORTED); IOCTL_QEV_GWAT hands out
    // the next configured value.
    uint32_t IoControl(DWORD code, const void*, DWORD, void* out, DWORD outBytes, DWORD* returned) override {
        if (returned) *returned = 0;
        RegKey k(key_);
        if (code == IOCTL_QEV_PMCP) {
            DWORD support = QEV_PMCP_GWAT_SUPPORTED;
            k.Dword(u"Support", &support);
            return PutDword(support, out, outBytes, returned);
        }
        if (code == IOCTL_QEV_GWAT) {
            DWORD v;
            if (!Next(k, &v)) return ERROR_INVALID_DATA;
            return PutDword(v, out, outBytes, returned);
        }
        return ERROR_INVALID_FUNCTION;
    }
    // Shares the Values cycle with the readings; a nonzero next value means on.
    uint32_t GetPowerState(BOOL* on) override {
        DWORD v;
        if (!Next(RegKey(key_), &v)) return ERROR_INVALID_DATA;
        *on = v != 0 ? TRUE : FALSE;
        return 0;
    }
    PowerSource Source() const override { return PowerSource::kSimulated; }
    std::u16string Describe() const override { return u"simulated (HKLM\\" + key_ + u")"; }

private:
    // Parses Values on each call: commas, semicolons and tabs separate words, plain numbers go
    // through strtoul with base 0 (so 0x1F is hex), and words ending in W are watts. One bad word
    // rejects the whole list. next_ wraps by modulo: "10,20,30" yields 10, 20, 30, 10, and after
    // an edit the position continues modulo the new length.
    bool Next(const RegKey& k, DWORD* v) {
        std::u16string text;
        if (!k.String(u"Values", &text)) return false;
        std::string s = ToUtf8(text);
        for (char& c : s)
            if (c == ',' || c == ';' || c == '\t') c = ' ';
        std::vector<DWORD> values;
        std::istringstream in(s);
        std::string word;
        while (in >> word) {
            char* end = nullptr;
            if (word.back() == 'W' || word.back() == 'w') {
                // Watts ("35W", "12.5W"), handed out as the device reports them.
                errno = 0;
                double w = std::strtod(word.c_str(), &end);
                // The W must follow a complete number: a lone "W", "12xW", a negative or a NaN
                // value is refused.
                if (word.size() < 2 || end != word.c_str() + word.size() - 1 || errno == ERANGE || !(w >= 0) || w > 1e6)
                    return false;
                // Watts become what each real device reports: the half-watt form for QEVPSRD, and
                // for QEVECFILTER the count NotebookDevice produces, w / coefficient rounded (35W
                // with coefficient 0.5 gives 70). Other devices take no watts.
                if (device_ == u"QEVPSRD")
                    values.push_back(EncodeLinearHalfWatts(w));
                else if (device_ == u"QEVECFILTER")
                    values.push_back(static_cast<DWORD>(std::llround(w / ReaderCoefficient())));
                else
                    return false;
                continue;
            }
            unsigned long x = std::strtoul(word.c_str(), &end, 0);
            // The 32-bit limit matters where unsigned long is 64 bits; trailing characters are
            // refused.
            if (*end != '\0' || x > 0xFFFFFFFFul) return false;
            values.push_back(static_cast<DWORD>(x));
        }
        if (values.empty()) return false;
        *v = values[next_++ % values.size()];
        return true;
    }
    std::u16string key_;
    std::u16string device_;
    size_t next_ = 0;
};

// ---- desktop chain: meter > RAPL > estimate -------------------------------------------------------

// ACPI power meter (hwmon "power_meter"): power1_average in µW.
bool FindPowerMeter(std::string* file) {
    // A failed listing leaves names empty, so no meter is found; the first hwmon entry named
    // power_meter whose power1_average reads as an integer wins.
    std::string dir = SysClassDir() + "/hwmon";
    std::vector<std::string> names;
    sysfs::ListDir(dir, &names);
    for (const std::string& n : names) {
        std::string name;
        int64_t v;
        if (sysfs::ReadText(dir + "/" + n + "/name", &name) && name == "power_meter" &&
            sysfs::ReadInt(dir + "/" + n + "/power1_average", &v)) {
            *file = dir + "/" + n + "/power1_average";
            return true;
        }
    }
    return false;
}

// The copy under the machine root when present, else the host's own.
std::string ProcStatPath() {
    std::string p = UnderRoot("proc/stat");
    return sysfs::Exists(p) ? p : "/proc/stat";
}

// A source of watts: one of the real providers.
class WattSource {
public:
    enum Kind { kMeter, kRapl, kEstimate };

    // Opens the first provider the chain allows; `forced` limits it to one. False when none can serve.
    bool Open(const std::u16string& forced) {
        // An empty forced name tries meter, RAPL and estimate in that order; a forced name tries
        // only its own provider, so "battery" or "simulator" open nothing here.
        bool any = forced.empty();
        if ((any || forced == u"meter") && FindPowerMeter(&meterFile_)) {
            kind_ = kMeter;
            return true;
        }
        if ((any || forced == u"rapl") && rapl_.Open()) {
            kind_ = kRapl;
            return true;
        }
        if (any || forced == u"estimate") {
            // The estimate needs only a readable stat file; its watt range comes from
            // EstimateWatts.
            DWORD idle = 0, full = 0;
            EstimateWatts(&idle, &full);
            estimate_ = std::make_unique<CpuEstimate>(ProcStatPath(), idle, full);
            if (estimate_->Open()) {
                kind_ = kEstimate;
                return true;
            }
        }
        return false;
    }
    uint32_t Read(double* watts) {
        switch (kind_) {
        case kMeter: {
            int64_t uw;
            // power1_average is in microwatts: 35000000 reads as 35 W.
            if (!sysfs::ReadInt(meterFile_, &uw) || uw < 0) return ERROR_INVALID_DATA;
            *watts = static_cast<double>(uw) / 1e6;
            return 0;
        }
        case kRapl: return rapl_.Read(watts);
        case kEstimate: return estimate_->Read(watts);
        }
        return ERROR_INVALID_DATA;
    }
    PowerSource Source() const {
        return kind_ == kMeter ? PowerSource::kMeter : kind_ == kRapl ? PowerSource::kRapl : PowerSource::kEstimate;
    }
    std::u16string Describe() const {
        switch (kind_) {
        case kMeter: return u"meter " + ToUtf16(meterFile_);
        case kRapl: return rapl_.Describe();
        case kEstimate:
            return U16Format(u"estimate from CPU time (%u W idle, %u W full load)",
                             static_cast<unsigned>(estimate_->idleW()), static_cast<unsigned>(estimate_->fullW()));
        }
        return u"none";
    }

private:
    // Meaningful only after Open returned true.
    Kind kind_ = kEstimate;
    std::string meterFile_;
    RaplMeter rapl_;
    // Created only when the chain reaches the estimate.
    std::unique_ptr<CpuEstimate> estimate_;
};

class DesktopDevice : public Device {
public:
    explicit DesktopDevice(std::unique_ptr<WattSource> src) : src_(std::move(src)) {}
    // Always reports GWAT support; a GWAT reading is the chain's watts in EncodeLinearHalfWatts
    // form.
    uint32_t IoControl(DWORD code, const void*, DWORD, void* out, DWORD outBytes, DWORD* returned) override {
        if (returned) *returned = 0;
        if (code == IOCTL_QEV_PMCP) return PutDword(QEV_PMCP_GWAT_SUPPORTED, out, outBytes, returned);
        if (code != IOCTL_QEV_GWAT) return ERROR_INVALID_FUNCTION;
        // Checked before reading because RAPL and estimate reads move their baselines, and a
        // reading that could not be handed out would lose that interval.
        if (!out || outBytes < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
        double w;
        if (uint32_t e = src_->Read(&w)) return e;
        return PutDword(EncodeLinearHalfWatts(w), out, outBytes, returned);
    }
    PowerSource Source() const override { return src_->Source(); }
    std::u16string Describe() const override { return src_->Describe(); }

private:
    std::unique_ptr<WattSource> src_;
};

// ---- notebook: the battery's draw ------------------------------------------------------------------

class NotebookDevice : public Device {
public:
    // useBattery false: a provider was forced, onAc serves all the time.
    NotebookDevice(std::unique_ptr<WattSource> onAc, bool useBattery)
        : onAc_(std::move(onAc)), useBattery_(useBattery), last_(useBattery ? PowerSource::kBattery : onAc_->Source()),
          coefficient_(ReaderCoefficient()) {}

    // Hands out the reader's raw count, watts divided by the registry coefficient and rounded:
    // 12.4 W with coefficient 0.1 gives 124.
    uint32_t IoControl(DWORD code, const void*, DWORD, void* out, DWORD outBytes, DWORD* returned) override {
        if (returned) *returned = 0;
        if (code == IOCTL_QEV_PMCP) return PutDword(QEV_PMCP_GWAT_SUPPORTED, out, outBytes, returned);
        if (code != IOCTL_QEV_GWAT) return ERROR_INVALID_FUNCTION;
        if (!out || outBytes < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
        double w;
        if (uint32_t e = Read(&w)) return e;
        double raw = std::floor(w / coefficient_ + 0.5);
        // A NaN, negative or over-32-bit count is refused instead of wrapping.
        if (!(raw >= 0) || raw > 4294967295.0) return ERROR_INVALID_DATA;
        return PutDword(static_cast<DWORD>(raw), out, outBytes, returned);
    }
    // The source of the latest reading; before any, the one expected first.
    PowerSource Source() const override { return last_; }
    std::u16string Describe() const override {
        if (!useBattery_) return onAc_->Describe();
        // onAc_ is null when no fallback opened.
        return onAc_ ? u"battery draw; on AC: " + onAc_->Describe() : u"battery draw";
    }

private:
    // Sums every present, discharging battery: 7000 and 5000 mW give 12 W. If none is discharging,
    // or one reports an unknown (negative) draw, the AC source serves and last_ follows it.
    uint32_t Read(double* w) {
        if (!useBattery_) return onAc_->Read(w);
        std::vector<std::string> names;
        SystemBatteryNames(&names);
        int64_t sum = 0;
        bool discharging = false, known = true;
        for (const std::string& n : names) {
            SupplyReading r;
            if (ReadBatterySupply(n, &r) != 0 || !r.present || !r.discharging) continue;
            discharging = true;
            if (r.drawMW < 0) known = false;
            else sum += r.drawMW;
        }
        if (discharging && known) {
            last_ = PowerSource::kBattery;
            *w = static_cast<double>(sum) / 1000.0;
            // Keep the fallback's interval short so that its first reading on AC is current.
            if (onAc_) onAc_->Read(&scratch_);
            return 0;
        }
        // On AC with no fallback there is nothing to read.
        if (!onAc_) return ERROR_INVALID_DATA;
        last_ = onAc_->Source();
        return onAc_->Read(w);
    }
    std::unique_ptr<WattSource> onAc_;
    bool useBattery_;
    PowerSource last_;
    double coefficient_;   // the reader's, read once at open as the reader does
    // Receives the discarded fallback readings.
    double scratch_ = 0;
};

// ---- display ------------------------------------------------------------------------------------------

class DisplayDevice : public Device {
public:
    // The display only has a power state; every control code fails.
    uint32_t IoControl(DWORD, const void*, DWORD, void*, DWORD, DWORD* returned) override {
        if (returned) *returned = 0;
        return ERROR_INVALID_FUNCTION;
    }
    // Each DRM entry with a dpms file counts; one whose status reads other than connected is
    // skipped, one without status is kept. On when any kept entry shows On; no dpms file anywhere
    // gives ERROR_FILE_NOT_FOUND.
    uint32_t GetPowerState(BOOL* on) override {
        std::string dir = SysClassDir() + "/drm";
        std::vector<std::string> names;
        // ListDir's errno becomes the Win32 code.
        if (!sysfs::ListDir(dir, &names)) return Win32FromErrno(errno);
        bool any = false;
        *on = FALSE;
        for (const std::string& n : names) {
            std::string status, dpms;
            if (!sysfs::ReadText(dir + "/" + n + "/dpms", &dpms)) continue;
            any = true;
            if (sysfs::ReadText(dir + "/" + n + "/status", &status) && status != "connected") continue;
            if (dpms == "On") *on = TRUE;
        }
        return any ? 0 : ERROR_FILE_NOT_FOUND;
    }
    PowerSource Source() const override { return PowerSource::kMeter; }
    std::u16string Describe() const override { return u"DRM connectors"; }

    // True when any DRM entry has a dpms file; OpenDevice refuses the LCD without one.
    static bool Exists() {
        std::string dir = SysClassDir() + "/drm";
        std::vector<std::string> names;
        sysfs::ListDir(dir, &names);
        for (const std::string& n : names)
            if (sysfs::Exists(dir + "/" + n + "/dpms")) return true;
        return false;
    }
};

// ASCII letters only; other characters pass unchanged.
std::u16string Lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

}  // namespace

// Boottime counts suspended time and the monotonic clock does not, so the second field is the
// total time suspended since boot; RaplMeter treats its growth between readings as a suspend.
ClockReading SystemClock() {
    timespec b{}, m{};
    clock_gettime(CLOCK_BOOTTIME, &b);
    clock_gettime(CLOCK_MONOTONIC, &m);
    double bt = static_cast<double>(b.tv_sec) + static_cast<double>(b.tv_nsec) / 1e9;
    double mt = static_cast<double>(m.tv_sec) + static_cast<double>(m.tv_nsec) / 1e9;
    return ClockReading{bt, bt - mt};
}

// Rounds to half watts, clamps to 0..0x7FF (1023.5 W, NaN becoming 0) and sets the 0xF800 bits: 35
// W gives 70 and 0xF846, 12.3 W gives 25 and 0xF819.
DWORD EncodeLinearHalfWatts(double watts) {
    double half = std::floor(watts * 2.0 + 0.5);
    if (!(half >= 0)) half = 0;
    DWORD m = half > 0x7FF ? 0x7FFu : static_cast<DWORD>(half);
    return 0xF800u | m;
}

// Keeps the top-level zones whose name, range and energy all read; if any is named psys only the
// first psys zone is used, else the packages are summed. Opening also takes the first energy
// baseline and clock reading, so the first Read measures from here.
bool RaplMeter::Open() {
    zones_.clear();
    std::string dir = SysClassDir() + "/powercap";
    std::vector<std::string> names;
    sysfs::ListDir(dir, &names);
    std::vector<Zone> packages, psys;
    for (const std::string& n : names) {
        // Top-level zones only: "intel-rapl:N" (sub-zones have a second colon).
        if (n.rfind("intel-rapl:", 0) != 0 || n.find(':', 11) != std::string::npos) continue;
        Zone z;
        z.dir = dir + "/" + n;
        int64_t range, energy;
        if (!sysfs::ReadText(z.dir + "/name", &z.name) || !sysfs::ReadInt(z.dir + "/max_energy_range_uj", &range) ||
            !sysfs::ReadInt(z.dir + "/energy_uj", &energy) || range <= 0 || energy < 0)
            continue;   // unreadable counters (energy_uj is root-only on many kernels)
        z.maxRange = static_cast<uint64_t>(range);
        (z.name == "psys" ? psys : packages).push_back(z);
    }
    zones_ = psys.empty() ? packages : std::vector<Zone>{psys.front()};
    if (zones_.empty()) return false;
    std::vector<uint64_t> v;
    if (!Sample(&v)) return false;
    for (size_t i = 0; i < zones_.size(); ++i) zones_[i].last = v[i];
    lastClock_ = clock_();
    return true;
}

// One unreadable zone fails the whole sample, so values stays index-aligned with zones_.
bool RaplMeter::Sample(std::vector<uint64_t>* values) const {
    values->clear();
    for (const Zone& z : zones_) {
        int64_t e;
        if (!sysfs::ReadInt(z.dir + "/energy_uj", &e) || e < 0) return false;
        values->push_back(static_cast<uint64_t>(e));
    }
    return true;
}

// Energy since the previous read over the boottime elapsed: 30 J in 2 s gives 15 W. Baselines move
// even when the reading is refused, so the next read starts from now.
uint32_t RaplMeter::Read(double* watts) {
    std::vector<uint64_t> v;
    if (!Sample(&v)) return ERROR_INVALID_DATA;
    ClockReading now = clock_();
    double dt = now.boottime - lastClock_.boottime;
    // More than 1 ms spent suspended makes the interval unusable.
    bool suspended = now.suspended - lastClock_.suspended > 0.001;
    double joules = 0;
    for (size_t i = 0; i < zones_.size(); ++i) {
        // A counter that passed maxRange restarted at 0: with maxRange 1000, prev 990 and cur 5
        // the delta is 1000 - 990 + 5 + 1 = 16 µJ.
        uint64_t prev = zones_[i].last, cur = v[i];
        // The counter runs up to max_energy_range_uj and starts again at 0.
        uint64_t delta = cur >= prev ? cur - prev : zones_[i].maxRange - prev + cur + 1;
        joules += static_cast<double>(delta) / 1e6;
        zones_[i].last = cur;
    }
    lastClock_ = now;
    // Intervals of 0.5 ms or less are refused rather than divided by a tiny dt.
    if (suspended || dt <= 0.0005) return ERROR_INVALID_DATA;
    *watts = joules / dt;
    return 0;
}

// RAPL followed by each zone's name, e.g. "RAPL package-0 package-1".
std::u16string RaplMeter::Describe() const {
    std::u16string s = u"RAPL";
    for (const Zone& z : zones_) {
        s += u' ';
        s += ToUtf16(z.name);
    }
    return s;
}

CpuEstimate::~CpuEstimate() {
    if (fd_ >= 0) ::close(fd_);
}

// pread at offset 0 on the kept descriptor rereads the file without reopening it.
bool CpuEstimate::Sample(uint64_t* busy, uint64_t* total) const {
    if (fd_ < 0) return false;
    // Only the first line ("cpu" and up to ten counters) is read.
    char buf[1024];
    ssize_t n;
    do {
        n = ::pread(fd_, buf, sizeof buf - 1, 0);
    } while (n < 0 && errno == EINTR);
    // Fewer than 4 bytes cannot hold the "cpu " prefix.
    if (n < 4) return false;
    buf[n] = 0;
    char* end = std::strchr(buf, '\n');
    if (!end && static_cast<size_t>(n) == sizeof buf - 1) return false;   // a first line this long is not /proc/stat's
    if (end) *end = 0;
    if (std::strncmp(buf, "cpu ", 4) != 0) return false;
    uint64_t f[10] = {};
    int count = 0;
    const char* p = buf + 4;
    while (count < 10) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p < '0' || *p > '9') break;
        char* next = nullptr;
        errno = 0;
        f[count] = std::strtoull(p, &next, 10);
        if (errno == ERANGE) return false;
        ++count;
        p = next;
    }
    if (count < 4) return false;
    // user nice system idle iowait irq softirq steal (guest time is already in user/nice)
    uint64_t t = 0;
    // Up to 8 counters are summed and idle adds iowait: "cpu 100 0 50 800 50 0 0 0" gives total
    // 1000, idle 850, busy 150.
    for (int i = 0; i < std::min(count, 8); ++i) t += f[i];
    uint64_t idle = f[3] + (count > 4 ? f[4] : 0);
    *total = t;
    *busy = t - idle;
    return true;
}

bool CpuEstimate::Open() {
    // The first reading covers the time since the open, so that the service's first sample is a
    // reading of now; until a tick has passed the share since boot stands in.
    lastBusy_ = lastTotal_ = 0;
    // The descriptor is opened once and kept; a later Open reuses it.
    share_ = 0;
    if (fd_ < 0) fd_ = ::open(statPath_.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t b, t;
    if (!Sample(&b, &t)) return false;
    lastBusy_ = b;
    lastTotal_ = t;
    // The share since boot serves until a tick has passed.
    if (t > 0) share_ = std::min(1.0, static_cast<double>(b) / static_cast<double>(t));
    return true;
}

uint32_t CpuEstimate::Read(double* watts) {
    uint64_t b, t;
    if (!Sample(&b, &t)) return ERROR_INVALID_DATA;
    // A counter that went back counts as no time.
    uint64_t db = b >= lastBusy_ ? b - lastBusy_ : 0;
    uint64_t dt = t >= lastTotal_ ? t - lastTotal_ : 0;
    // Baselines stay, so the next reading covers the whole span since the last tick.
    if (dt == 0) {   // no tick since the previous reading: keep its share
        *watts = idleW_ + (fullW_ - idleW_) * share_;
        return 0;
    }
    lastBusy_ = b;
    lastTotal_ = t;
    // With idle 20 W, full 65 W and 30 busy of 100 ticks the estimate is 20 + 45 * 0.3 = 33.5 W.
    share_ = std::min(1.0, static_cast<double>(db) / static_cast<double>(dt));
    *watts = idleW_ + (fullW_ - idleW_) * share_;
    return 0;
}

}  // namespace devices

// Defaults of 20 and 65 W, each overridable in the registry; full is raised to idle so the
// estimate never falls as load rises.
void EstimateWatts(DWORD* idleWatt, DWORD* fullWatt) {
    devices::RegKey k(devices::kDevInfo);
    DWORD idle = 20, full = 65;
    k.Dword(u"EstimateIdleWatt", &idle);
    k.Dword(u"EstimateFullWatt", &full);
    if (full < idle) full = idle;
    *idleWatt = idle;
    *fullWatt = full;
}

// Battery supply names go first; otherwise the prefix must be followed by QEVPSRD, QEVECFILTER or
// LCD in any case. The registry PowerSource value can force one provider, and a configured
// simulator wins unless another source is forced. ERROR_FILE_NOT_FOUND means no provider could
// serve.
uint32_t OpenDevice(std::u16string_view name, DWORD /*access: every device here is read and written alike*/,
                    std::unique_ptr<Device>* dev) {
    if (!dev) return ERROR_INVALID_PARAMETER;
    dev->reset();
    if (!BatterySupplyName(name).empty()) return devices::OpenBatteryDevice(name, dev);

    static constexpr std::u16string_view kPrefix = u"\\\\.\\";
    // The prefix must be followed by at least one character.
    if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return ERROR_FILE_NOT_FOUND;
    std::u16string device = devices::Lower(std::u16string(name.substr(kPrefix.size())));
    bool desktop = device == u"qevpsrd", notebook = device == u"qevecfilter", lcd = device == u"lcd";
    if (!desktop && !notebook && !lcd) return ERROR_FILE_NOT_FOUND;

    std::u16string forced;
    // The display ignores PowerSource; a missing value leaves forced empty.
    if (!lcd) devices::RegKey(devices::kDevInfo).String(u"PowerSource", &forced);
    forced = devices::Lower(forced);
    if (!IsPowerSourceName(forced)) forced.clear();   // an unknown name forces nothing

    // The simulator, when configured for this device (or forced).
    std::u16string simName = desktop ? u"QEVPSRD" : notebook ? u"QEVECFILTER" : u"LCD";
    devices::RegKey sim(std::u16string(devices::kDevInfo) + u"\\Simulator\\" + simName);
    // Present 0 in the simulator key hides the device altogether.
    if (sim.h && (forced.empty() || forced == u"simulator")) {
        DWORD present = 1;
        sim.Dword(u"Present", &present);
        if (!present) return ERROR_FILE_NOT_FOUND;
        *dev = std::make_unique<devices::SimulatorDevice>(simName);
        return 0;
    }
    // A forced simulator without its key means no device.
    if (forced == u"simulator") return ERROR_FILE_NOT_FOUND;

    if (lcd) {
        if (!devices::DisplayDevice::Exists()) return ERROR_FILE_NOT_FOUND;
        *dev = std::make_unique<devices::DisplayDevice>();
        return 0;
    }
    if (desktop) {
        // A desktop has no battery to force.
        if (forced == u"battery") return ERROR_FILE_NOT_FOUND;
        auto src = std::make_unique<devices::WattSource>();
        if (!src->Open(forced)) return ERROR_FILE_NOT_FOUND;
        *dev = std::make_unique<devices::DesktopDevice>(std::move(src));
        return 0;
    }
    // Notebook: the battery's draw, with the desktop chain for the time on AC (or that chain alone when
    // one of its providers is forced).
    std::vector<std::string> batteries;
    devices::SystemBatteryNames(&batteries);
    // Empty forced: battery draw, with the whole chain on AC; "battery": battery draw only; meter,
    // rapl or estimate: that provider alone, batteries or not.
    bool useBattery = forced.empty() || forced == u"battery";
    // Battery mode needs at least one battery, even when a fallback could serve.
    if (useBattery && batteries.empty()) return ERROR_FILE_NOT_FOUND;
    auto src = std::make_unique<devices::WattSource>();
    bool fallback = forced != u"battery" && src->Open(forced);
    // Without battery mode the forced provider must open.
    if (!useBattery && !fallback) return ERROR_FILE_NOT_FOUND;
    *dev = std::make_unique<devices::NotebookDevice>(fallback ? std::move(src) : nullptr, useBattery);
    return 0;
}

}  // namespace kivo::platform
