// Batteries and AC adapters from R/sys/class/power_supply (see kivo/platform/power.h).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device_internal.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/service.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "sysfs.h"

namespace kivo::platform {
namespace {

// Battery interface paths are this prefix followed by the sysfs entry name. BatterySupplyName
// strips it again without regard to case, so the lowercase and uppercase forms of a path ending in
// BAT0 both name BAT0.
constexpr char16_t kInterfacePrefix[] = u"\\\\?\\power_supply#";

// A sysfs reading in micro-units, or false for a missing or unusable one. Firmware fills unknown fields
// with all ones, seen in sysfs either as the raw word or scaled by the driver's unit conversion.
bool ReadMicro(const sysfs::Attributes& a, const char* name, int64_t* v) {
    int64_t x;
    // Negative readings are refused along with the fillers. v is written only on success, so
    // callers can preset a sentinel such as -1 and test it afterwards. Example: 65535000 equals
    // 0xFFFF scaled by 1000 and is refused, while 65534000 passes.
    if (!a.Int(name, &x) || x < 0) return false;
    for (int64_t filler : {int64_t{0xFFFF}, int64_t{0xFFFFFFFF}}) {
        if (x == filler || x == filler * 1000) return false;
    }
    *v = x;
    return true;
}

DWORD ToMilli(int64_t micro) {
    // Truncates micro to milli, so 45,000,000 µWh gives 45000 mWh. Anything that would not fit
    // below the all-ones word becomes BATTERY_UNKNOWN_CAPACITY instead of wrapping.
    int64_t m = micro / 1000;
    return m >= int64_t{0xFFFFFFFF} ? BATTERY_UNKNOWN_CAPACITY : static_cast<DWORD>(m);
}

// µAh × µV = 1e-12 Wh; in mWh divide by 1e9.
DWORD ChargeToMWh(int64_t microAh, int64_t microV) {
    // The product of two micro-unit readings is computed in long double so it cannot wrap int64.
    // Example: 4,000,000 µAh at 11,400,000 µV gives 45,600 mWh. A result at or above the DWORD
    // maximum is reported as unknown.
    long double mwh = static_cast<long double>(microAh) * static_cast<long double>(microV) / 1e9L;
    return mwh >= 4294967295.0L ? BATTERY_UNKNOWN_CAPACITY : static_cast<DWORD>(mwh);
}

uint32_t TagOf(const std::string& name, const sysfs::Attributes& a) {
    // Changes when another battery is put into the slot (serial and model), never 0.
    std::string serial, model;
    a.Text("serial_number", &serial);
    a.Text("model_name", &model);
    // FNV-1a over the sysfs name, the serial and the model; a missing serial or model hashes as an
    // empty string.
    uint32_t h = 2166136261u;
    for (const std::string* s : {&name, static_cast<const std::string*>(&serial), static_cast<const std::string*>(&model)}) {
        for (unsigned char c : *s) h = (h ^ c) * 16777619u;
        // A 0xFF byte after each string keeps the fields apart, so ("ab","c") and ("a","bc") hash
        // differently.
        h = (h ^ 0xFFu) * 16777619u;
    }
    // A hash that equals the invalid tag is remapped to 1 so that CheckTag can still match it.
    return h == BATTERY_TAG_INVALID ? 1u : h;
}

}  // namespace

namespace devices {

std::string PowerSupplyDir() { return SysClassDir() + "/power_supply"; }

bool SystemBatteryNames(std::vector<std::string>* names) {
    names->clear();
    std::vector<std::string> all;
    std::string dir = PowerSupplyDir();
    // A missing power_supply directory means a machine without supplies: the list stays empty and
    // the call succeeds. Other listing errors return false and leave errno for the caller.
    if (!sysfs::ListDir(dir, &all)) return errno == ENOENT || errno == ENOTDIR;
    for (const std::string& n : all) {
        sysfs::Attributes a(dir + "/" + n);
        std::string type, scope;
        if (!a.Text("type", &type) || type != "Battery") continue;
        // Supplies with scope Device power a peripheral rather than the system, so they are left
        // out. A missing scope attribute counts as system.
        if (a.Text("scope", &scope) && scope == "Device") continue;
        names->push_back(n);
    }
    return true;
}

// Returns the SYSTEM_POWER_STATUS encoding: 1 on mains, 0 on battery, 255 unknown.
BYTE AcLineStatus(const std::vector<std::string>& batteries) {
    std::vector<std::string> all;
    std::string dir = PowerSupplyDir();
    // A failed listing leaves all empty, so only the battery readings decide the result.
    sysfs::ListDir(dir, &all);
    bool adapters = false;
    for (const std::string& n : all) {
        sysfs::Attributes a(dir + "/" + n);
        std::string type, scope;
        if (!a.Text("type", &type) || type == "Battery") continue;
        if (a.Text("scope", &scope) && scope == "Device") continue;
        int64_t online;
        // An adapter without a readable online attribute is ignored and does not count as seen.
        if (!a.Int("online", &online)) continue;
        adapters = true;
        if (online != 0) return 1;
    }
    bool anyPresent = false, anyDischarging = false, anyCharging = false;
    for (const std::string& b : batteries) {
        SupplyReading r;
        if (ReadBatterySupply(b, &r) != 0 || !r.present) continue;
        anyPresent = true;
        anyDischarging |= r.discharging;
        anyCharging |= r.charging || r.full;
    }
    if (!anyPresent) return 1;   // nothing but the mains can run this machine (offline USB ports or not)
    // From here on at least one battery is present. An adapter that was seen but is offline means
    // battery power. With no adapter seen, discharging means battery, charging or full means
    // mains, and anything else is unknown.
    if (adapters) return 0;
    if (anyDischarging) return 0;
    return anyCharging ? 1 : 255;
}

}  // namespace devices

// Fills r from one supply directory. It returns ERROR_FILE_NOT_FOUND only when the directory is
// gone and 0 otherwise, with r->present false for an empty slot. Values that cannot be read keep
// SupplyReading's defaults.
uint32_t ReadBatterySupply(const std::string& name, SupplyReading* r) {
    *r = SupplyReading();
    sysfs::Attributes a(devices::PowerSupplyDir() + "/" + name);
    if (!a.exists()) return ERROR_FILE_NOT_FOUND;
    int64_t v;
    // A battery without a present attribute is treated as present.
    r->present = !a.Int("present", &v) || v != 0;
    // An absent battery returns early, so the tag, status and capacities stay at their defaults.
    if (!r->present) return 0;
    r->tag = TagOf(name, a);
    std::string status;
    // A missing status, or one such as "Not charging", leaves all three flags false.
    a.Text("status", &status);
    r->charging = status == "Charging";
    r->discharging = status == "Discharging";
    r->full = status == "Full";

    // -1 marks a voltage that ReadMicro did not fill, since it leaves its target untouched on
    // failure.
    int64_t voltNow = -1, voltDesign = -1;
    ReadMicro(a, "voltage_now", &voltNow);
    ReadMicro(a, "voltage_min_design", &voltDesign);
    if (voltNow > 0) r->voltageMV = ToMilli(voltNow);
    // Present capacities convert charge with the present voltage and fall back to the design
    // minimum. The design capacity prefers the design voltage and falls back to the present one.
    int64_t volt = voltNow > 0 ? voltNow : voltDesign;
    int64_t designVolt = voltDesign > 0 ? voltDesign : voltNow;

    // Energy readings in µWh are preferred. Charge readings in µAh are used only when no energy
    // reading exists and a voltage is known.
    if (ReadMicro(a, "energy_now", &v)) r->capacityMWh = ToMilli(v);
    else if (volt > 0 && ReadMicro(a, "charge_now", &v)) r->capacityMWh = ChargeToMWh(v, volt);
    if (ReadMicro(a, "energy_full", &v)) r->fullMWh = ToMilli(v);
    else if (volt > 0 && ReadMicro(a, "charge_full", &v)) r->fullMWh = ChargeToMWh(v, volt);
    if (ReadMicro(a, "energy_full_design", &v)) r->designMWh = ToMilli(v);
    else if (designVolt > 0 && ReadMicro(a, "charge_full_design", &v)) r->designMWh = ChargeToMWh(v, designVolt);

    // Percentages outside 0 to 100 are dropped, not clamped.
    if (a.Int("capacity", &v) && v >= 0 && v <= 100) r->percent = static_cast<int>(v);

    // Drivers disagree on the sign of power_now and current_now (some report discharge as negative,
    // others always positive); the direction comes from status, the magnitude from the reading.
    int64_t p;
    // A 32-bit all-ones or -1 reading counts as unknown and falls through to current_now.
    if (a.Int("power_now", &p) && p != 0xFFFFFFFF && p != -1) {
        // The magnitude in µW is truncated to mW, so -12,500,000 becomes 12500.
        r->drawMW = (p < 0 ? -p : p) / 1000;
    } else if (a.Int("current_now", &p) && p != 0xFFFFFFFF && p != -1 && volt > 0) {
        // µA × µV / 1e9 gives mW, rounded to nearest: 1,500,000 µA at 11,400,000 µV is 17,100 mW.
        // Without a voltage, drawMW keeps its default.
        long double mw = static_cast<long double>(p < 0 ? -p : p) * static_cast<long double>(volt) / 1e9L;
        r->drawMW = static_cast<int64_t>(mw + 0.5L);
    }
    return 0;
}

// Builds interface paths for the current system batteries in listing order. A machine without
// power_supply yields an empty list and success.
uint32_t EnumBatteryInterfaces(std::vector<std::u16string>* paths) {
    paths->clear();
    std::vector<std::string> names;
    // errno still holds the listing error from SystemBatteryNames.
    if (!devices::SystemBatteryNames(&names)) return Win32FromErrno(errno);
    for (const std::string& n : names) paths->push_back(kInterfacePrefix + ToUtf16(n));
    return 0;
}

std::string BatterySupplyName(std::u16string_view path) {
    std::u16string_view prefix(kInterfacePrefix);
    // Refuses a path whose prefix does not match, ignoring case, or that has nothing after the
    // prefix.
    if (path.size() <= prefix.size() || U16CompareNoCase(path.substr(0, prefix.size()), prefix) != 0) return {};
    std::string name = ToUtf8(path.substr(prefix.size()));
    // A remainder containing a slash, or equal to "." or "..", is refused, so the name is a single
    // entry inside the power_supply directory.
    if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
    return name;
}

uint32_t GetBatteryUpperFilters(std::u16string_view path, std::vector<std::u16string>* filters) {
    filters->clear();
    std::string name = BatterySupplyName(path);
    std::vector<std::string> names;
    devices::SystemBatteryNames(&names);
    bool found = false;
    for (const std::string& n : names) found |= n == name;
    // Filters apply only to a battery that is listed now. After that, a missing configuration key
    // means no filters and success.
    if (name.empty() || !found) return ERROR_FILE_NOT_FOUND;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\BatteryFilter", 0,
                      KEY_READ, &key) != 0)
        return 0;
    DWORD type = 0, size = 0;
    // The first call learns only the size and type. A value that is not REG_MULTI_SZ leaves the
    // list empty.
    if (RegQueryValueExW(key, u"UpperFilters", nullptr, &type, nullptr, &size) == 0 && type == REG_MULTI_SZ) {
        // size is in bytes, hence the halving. The extra character keeps the buffer terminated
        // even if the stored data lacks its final NUL.
        std::u16string buf(size / 2 + 1, u'\0');
        if (RegQueryValueExW(key, u"UpperFilters", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) == 0) {
            buf.resize(size / 2);
            size_t pos = 0;
            // Splits at each NUL and stops at the first empty string, which is the list's
            // double-NUL end: u"a\0b\0\0" yields "a" and "b".
            while (pos < buf.size() && buf[pos] != u'\0') {
                size_t end = buf.find(u'\0', pos);
                if (end == std::u16string::npos) end = buf.size();
                filters->push_back(buf.substr(pos, end - pos));
                pos = end + 1;
            }
        }
    }
    RegCloseKey(key);
    return 0;
}

namespace devices {
namespace {

// Device for one battery name. Each request reads sysfs again, so answers reflect the battery at
// call time and no reading is cached.
class BatteryDevice : public Device {
public:
    explicit BatteryDevice(std::string name) : name_(std::move(name)) {}

    uint32_t IoControl(DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                       DWORD* returned) override {
        // Cleared first so that every failure path reports zero bytes.
        if (returned) *returned = 0;
        switch (code) {
        case IOCTL_BATTERY_QUERY_TAG: {
            // The input DWORD must be present, but its value is not used. The current tag is
            // returned.
            if (!in || inBytes < sizeof(DWORD) || !out || outBytes < sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
            SupplyReading r;
            if (ReadBatterySupply(name_, &r) != 0 || !r.present) return ERROR_FILE_NOT_FOUND;
            DWORD tag = r.tag;
            std::memcpy(out, &tag, sizeof tag);
            if (returned) *returned = sizeof tag;
            return 0;
        }
        case IOCTL_BATTERY_QUERY_INFORMATION: {
            // Information and status requests must carry the tag from IOCTL_BATTERY_QUERY_TAG. A
            // tag that became stale when the battery was swapped fails in CheckTag.
            if (!in || inBytes < sizeof(BATTERY_QUERY_INFORMATION) || !out) return ERROR_INVALID_PARAMETER;
            BATTERY_QUERY_INFORMATION q;
            std::memcpy(&q, in, sizeof q);
            SupplyReading r;
            // The capacities reported are the reading CheckTag made, so the tag check and those
            // values come from one pass over sysfs.
            if (uint32_t e = CheckTag(q.BatteryTag, &r)) return e;
            return Information(r, q.InformationLevel, out, outBytes, returned);
        }
        case IOCTL_BATTERY_QUERY_STATUS: {
            if (!in || inBytes < sizeof(BATTERY_WAIT_STATUS) || !out || outBytes < sizeof(BATTERY_STATUS))
                return ERROR_INVALID_PARAMETER;
            BATTERY_WAIT_STATUS w;
            std::memcpy(&w, in, sizeof w);
            SupplyReading r;
            if (uint32_t e = CheckTag(w.BatteryTag, &r)) return e;
            std::vector<std::string> names;
            // The AC line state is recomputed across all system batteries, not only this one.
            SystemBatteryNames(&names);
            BATTERY_STATUS s{};
            if (AcLineStatus(names) == 1) s.PowerState |= BATTERY_POWER_ON_LINE;
            if (r.charging) s.PowerState |= BATTERY_CHARGING;
            if (r.discharging) s.PowerState |= BATTERY_DISCHARGING;
            // Critical only while discharging with a known percentage below 5.
            if (r.discharging && r.percent >= 0 && r.percent < 5) s.PowerState |= BATTERY_CRITICAL;
            s.Capacity = r.capacityMWh;
            s.Voltage = r.voltageMV;
            // Rate is signed mW: negative while discharging, positive while charging, 0 when idle
            // or full. An unknown draw, or one outside LONG's range, gives BATTERY_UNKNOWN_RATE.
            if (r.drawMW < 0 || r.drawMW > 0x7FFFFFFF) s.Rate = BATTERY_UNKNOWN_RATE;
            else if (r.discharging) s.Rate = -static_cast<LONG>(r.drawMW);
            else if (r.charging) s.Rate = static_cast<LONG>(r.drawMW);
            else s.Rate = 0;
            std::memcpy(out, &s, sizeof s);
            if (returned) *returned = sizeof s;
            return 0;
        }
        case IOCTL_QEV_BATTERY_POWER_STATE: {
            // This request takes no input. It returns the PowerState DWORD stored under the
            // simulator configuration key.
            if (!out || outBytes < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
            HKEY key;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\BatteryFilter", 0,
                              KEY_READ, &key) != 0)
                return ERROR_INVALID_FUNCTION;
            DWORD type = 0, word = 0, size = sizeof word;
            LONG e = RegQueryValueExW(key, u"PowerState", nullptr, &type, reinterpret_cast<BYTE*>(&word), &size);
            RegCloseKey(key);
            // A missing key, a missing value or a wrong type all answer ERROR_INVALID_FUNCTION.
            if (e != 0 || type != REG_DWORD) return ERROR_INVALID_FUNCTION;
            std::memcpy(out, &word, sizeof word);
            if (returned) *returned = sizeof word;
            return 0;
        }
        default:
            return ERROR_INVALID_FUNCTION;
        }
    }

    PowerSource Source() const override { return PowerSource::kBattery; }
    std::u16string Describe() const override { return u"battery " + ToUtf16(name_); }

private:
    // Reads the battery once for the query; 2 when it is gone or another one is in its place.
    uint32_t CheckTag(DWORD tag, SupplyReading* r) {
        if (ReadBatterySupply(name_, r) != 0 || !r->present) return ERROR_FILE_NOT_FOUND;
        // BATTERY_TAG_INVALID never matches, so a caller that has not fetched a tag first is
        // refused.
        return tag != BATTERY_TAG_INVALID && tag == r->tag ? 0 : ERROR_FILE_NOT_FOUND;
    }

    static uint32_t PutString(const std::string& utf8, void* out, DWORD outBytes, DWORD* returned) {
        std::u16string s = ToUtf16(utf8);
        // UTF-16 plus terminator: "BAT0" needs 10 bytes, and returned carries that count.
        DWORD bytes = static_cast<DWORD>((s.size() + 1) * sizeof(char16_t));
        if (outBytes < bytes) return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(out, s.c_str(), bytes);
        if (returned) *returned = bytes;
        return 0;
    }

    uint32_t Information(const SupplyReading& r, DWORD level, void* out, DWORD outBytes, DWORD* returned) {
        // Technology, cycle count and the name strings are read from sysfs at call time.
        // Capacities come from r.
        sysfs::Attributes a(PowerSupplyDir() + "/" + name_);
        std::string text;
        switch (level) {
        case BatteryInformation: {
            if (outBytes < sizeof(BATTERY_INFORMATION)) return ERROR_INSUFFICIENT_BUFFER;
            BATTERY_INFORMATION bi{};
            bi.Capabilities = BATTERY_SYSTEM_BATTERY;
            // Relative capacity is flagged only when neither energy value is known but a
            // percentage is.
            if (r.fullMWh == BATTERY_UNKNOWN_CAPACITY && r.capacityMWh == BATTERY_UNKNOWN_CAPACITY && r.percent >= 0)
                bi.Capabilities |= BATTERY_CAPACITY_RELATIVE;
            bi.Technology = 1;
            std::string tech;
            a.Text("technology", &tech);
            // Chemistry is four characters with no terminator. An unknown or missing technology
            // yields four spaces.
            const char* chem = tech == "Li-ion" ? "LION" : tech == "Li-poly" ? "LiP " : tech == "NiMH" ? "NiMH"
                             : tech == "NiCd"   ? "NiCd" : tech == "LiFe"    ? "LiFe" : tech == "LiMn" ? "LiMn"
                                                                                      : "    ";
            std::memcpy(bi.Chemistry, chem, 4);
            bi.DesignedCapacity = r.designMWh;
            bi.FullChargedCapacity = r.fullMWh;
            int64_t cycles;
            // A cycle count outside 0 to 0xFFFE leaves the field at 0.
            if (a.Int("cycle_count", &cycles) && cycles >= 0 && cycles < 0xFFFF)
                bi.CycleCount = static_cast<DWORD>(cycles);
            std::memcpy(out, &bi, sizeof bi);
            if (returned) *returned = sizeof bi;
            return 0;
        }
        case BatteryDeviceName:
            // A missing or empty model name falls back to the sysfs entry name, so this level does
            // not fail for lack of a model.
            if (!a.Text("model_name", &text) || text.empty()) text = name_;
            return PutString(text, out, outBytes, returned);
        case BatteryManufactureName:
            // A missing manufacturer or serial attribute fails the request instead of returning an
            // empty string.
            if (!a.Text("manufacturer", &text)) return ERROR_INVALID_FUNCTION;
            return PutString(text, out, outBytes, returned);
        case BatterySerialNumber:
            if (!a.Text("serial_number", &text)) return ERROR_INVALID_FUNCTION;
            return PutString(text, out, outBytes, returned);
        default:
            return ERROR_INVALID_FUNCTION;
        }
    }

    std::string name_;
};

}  // namespace

// Opens only a battery that is listed at call time, and creates the device with the listed name.
uint32_t OpenBatteryDevice(std::u16string_view path, std::unique_ptr<Device>* dev) {
    std::string name = BatterySupplyName(path);
    if (name.empty()) return ERROR_FILE_NOT_FOUND;
    std::vector<std::string> names;
    SystemBatteryNames(&names);
    for (const std::string& n : names) {
        if (n == name) {
            *dev = std::make_unique<BatteryDevice>(n);
            return 0;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace devices
}  // namespace kivo::platform

using namespace kivo::platform;

BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> names;
    // Fails only when the power_supply directory exists but cannot be listed.
    if (!devices::SystemBatteryNames(&names)) {
        SetLastError(Win32FromErrno(errno));
        return FALSE;
    }
    SYSTEM_POWER_STATUS s{};
    s.ACLineStatus = devices::AcLineStatus(names);
    // All-ones lifetimes mean unknown. They stay that way unless computed below.
    s.BatteryLifeTime = 0xFFFFFFFFu;
    s.BatteryFullLifeTime = 0xFFFFFFFFu;

    int present = 0, percentSum = 0, percentCount = 0;
    bool charging = false, discharging = false, energyKnown = true, drawKnown = true;
    uint64_t now = 0, full = 0, draw = 0;
    for (const std::string& n : names) {
        SupplyReading r;
        if (ReadBatterySupply(n, &r) != 0 || !r.present) continue;
        ++present;
        charging |= r.charging;
        discharging |= r.discharging;
        if (r.percent >= 0) {
            percentSum += r.percent;
            ++percentCount;
        }
        // One battery without usable energy figures turns off energy weighting for all of them,
        // and the percentage falls back to averaging.
        if (r.capacityMWh == BATTERY_UNKNOWN_CAPACITY || r.fullMWh == BATTERY_UNKNOWN_CAPACITY || r.fullMWh == 0)
            energyKnown = false;
        else {
            now += r.capacityMWh;
            full += r.fullMWh;
        }
        if (r.discharging) {
            // A discharging battery without a draw reading makes the total draw unknown.
            if (r.drawMW < 0) drawKnown = false;
            else draw += static_cast<uint64_t>(r.drawMW);
        }
    }
    if (present == 0) {
        // 128 marks no system battery, and 255 an unknown percentage.
        s.BatteryFlag = 128;
        s.BatteryLifePercent = 255;
    } else {
        int percent = -1;
        // Energy-weighted and rounded: 30,000 of 50,000 plus 10,000 of 20,000 mWh gives (4,000,000
        // + 35,000) / 70,000 = 57%, capped at 100.
        if (energyKnown && full > 0) percent = static_cast<int>(std::min<uint64_t>(100, (now * 100 + full / 2) / full));
        else if (percentCount == present) percent = (percentSum + percentCount / 2) / percentCount;
        if (percent < 0) {
            s.BatteryFlag = 255;
            s.BatteryLifePercent = 255;
        } else {
            s.BatteryLifePercent = static_cast<BYTE>(percent);
            // Above 66 is high (1), below 5 critical (4) and below 33 low (2). 33 to 66 sets no
            // level bit, and 8 adds charging.
            s.BatteryFlag = percent > 66 ? 1 : percent < 5 ? 4 : percent < 33 ? 2 : 0;
            if (charging) s.BatteryFlag |= 8;
        }
        // Remaining time is computed only on battery power with known energy and draw: 40,000 mWh
        // at 10,000 mW gives 14,400 seconds. The cap keeps results below the unknown value.
        if (discharging && s.ACLineStatus == 0 && energyKnown && drawKnown && draw > 0) {
            s.BatteryLifeTime = static_cast<DWORD>(std::min<uint64_t>(0xFFFFFFFEu, now * 3600 / draw));
            s.BatteryFullLifeTime = static_cast<DWORD>(std::min<uint64_t>(0xFFFFFFFEu, full * 3600 / draw));
        }
    }
    *status = s;
    return TRUE;
}
