// Display monitors and DDC/CI over a provider: the fake configured below the machine root, or
// libddcutil (KIVO_HAVE_DDCUTIL) at machine root "/".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

#include "kivo/platform/monitor.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "sync_internal.h"

#ifdef KIVO_HAVE_DDCUTIL
#include <dlfcn.h>
#include <ddcutil_c_api.h>
#endif

namespace kivo::platform {
namespace {

using sync::Fail;

// ---- the fake ----

class FakeMonitors : public MonitorProvider {
public:
    // Parses the whole configuration once, so the set of monitors is fixed for the life of this
    // provider; edits to the file take effect only through a new provider built by
    // CurrentMonitorProvider.
    explicit FakeMonitors(const std::string& text) { Parse(text); }

    // Returns one entry per [monitor] section in file order. Its position in this vector is the
    // physical index used by every other call and encoded by PhysicalHandle. It bypasses Request,
    // so it is neither logged nor subject to configured failures.
    std::vector<PhysicalMonitorInfo> Monitors() override {
        std::vector<PhysicalMonitorInfo> out;
        for (auto& m : monitors_) out.push_back(PhysicalMonitorInfo{m.description, m.display});
        return out;
    }
    // An absent or empty capabilities= value is reported as invalid data rather than as an empty
    // success.
    uint32_t Capabilities(unsigned index, std::string* text) override {
        Mon* m = Request("caps-string", index);
        if (!m) return error_;
        if (m->caps.empty()) return ERROR_GRAPHICS_DDCCI_INVALID_DATA;
        *text = m->caps;
        return 0;
    }
    // The brightness flag comes only from a parsed brightness= line; a vcp10= line alone does not
    // set it.
    uint32_t CapabilityFlags(unsigned index, DWORD* caps) override {
        Mon* m = Request("caps-flags", index);
        if (!m) return error_;
        *caps = m->hasBrightness ? MC_CAPS_BRIGHTNESS : MC_CAPS_NONE;
        return 0;
    }
    // Fails with not-supported unless a brightness= line with three numbers was parsed.
    uint32_t Brightness(unsigned index, DWORD* mn, DWORD* cur, DWORD* mx) override {
        Mon* m = Request("brightness", index);
        if (!m) return error_;
        if (!m->hasBrightness) return ERROR_GRAPHICS_DDCCI_VCP_NOT_SUPPORTED;
        *mn = m->bMin;
        *cur = m->bCur;
        *mx = m->bMax;
        return 0;
    }
    // Parse fills only code 0x10 (from vcp10=), so every other code is reported as not supported.
    uint32_t GetVcp(unsigned index, BYTE code, DWORD* cur, DWORD* mx) override {
        Mon* m = Request("get-vcp", index);
        if (!m) return error_;
        auto it = m->vcp.find(code);
        if (it == m->vcp.end()) return ERROR_GRAPHICS_DDCCI_VCP_NOT_SUPPORTED;
        *cur = it->second.first;
        *mx = it->second.second;
        return 0;
    }
    // A value above the configured maximum is rejected and the current value is left unchanged.
    // For example, with vcp10=50 100, setting 150 fails with invalid data, while setting 80 stores
    // 80. When brightness= is also configured, that 80 is copied into bCur, so Brightness reflects
    // it.
    uint32_t SetVcp(unsigned index, BYTE code, DWORD value) override {
        Mon* m = Request("set-vcp", index);
        if (!m) return error_;
        auto it = m->vcp.find(code);
        if (it == m->vcp.end()) return ERROR_GRAPHICS_DDCCI_VCP_NOT_SUPPORTED;
        if (value > it->second.second) return ERROR_GRAPHICS_DDCCI_INVALID_DATA;
        it->second.first = value;
        if (code == 0x10 && m->hasBrightness) m->bCur = value;
        return 0;
    }

private:
    // One [monitor] section; the defaults apply to any key the section leaves out.
    struct Mon {
        unsigned display = 1;
        std::u16string description = u"Generic PnP Monitor";
        std::string caps;
        bool hasBrightness = false;
        DWORD bMin = 0, bCur = 0, bMax = 0;
        std::map<BYTE, std::pair<DWORD, DWORD>> vcp;
        // The number of leading calls that fail with failError, counted separately per call name
        // in calls.
        unsigned failFirst = 0;
        uint32_t failError = ERROR_GRAPHICS_I2C_ERROR_TRANSMITTING_DATA;
        std::map<std::string, unsigned> calls;
    };

    // Reads key=value lines. Trailing spaces and CR are stripped, but leading spaces are not, and
    // the value keeps everything after the first '='. Lines before the first [monitor], lines
    // without '=', and unknown keys are ignored, and a repeated key overwrites the earlier value.
    void Parse(const std::string& text) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(pos, nl - pos);
            // On a last line with no newline, nl is text.size(), so pos moves past the end and the
            // loop ends.
            pos = nl + 1;
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            if (line == "[monitor]") {
                monitors_.emplace_back();
                continue;
            }
            size_t eq = line.find('=');
            if (eq == std::string::npos || monitors_.empty()) continue;
            std::string key = line.substr(0, eq), val = line.substr(eq + 1);
            Mon& m = monitors_.back();
            unsigned long a = 0, b = 0, c = 0;
            // strtoul yields 0 for text that is not a number, so display=abc puts the monitor on
            // display 0.
            if (key == "display") m.display = unsigned(std::strtoul(val.c_str(), nullptr, 10));
            if (key == "description") m.description = ToUtf16(val);
            if (key == "capabilities") m.caps = val;
            // Needs all three numbers ("min cur max"); otherwise the whole line is ignored and
            // hasBrightness keeps its earlier value.
            if (key == "brightness" && std::sscanf(val.c_str(), "%lu %lu %lu", &a, &b, &c) == 3) {
                m.hasBrightness = true;
                m.bMin = DWORD(a), m.bCur = DWORD(b), m.bMax = DWORD(c);
            }
            if (key == "vcp10" && std::sscanf(val.c_str(), "%lu %lu", &a, &b) == 2) m.vcp[0x10] = {DWORD(a), DWORD(b)};
            if (key == "fail") m.failFirst = unsigned(std::strtoul(val.c_str(), nullptr, 10));
            // Base 0 accepts decimal, or hex with a 0x prefix.
            if (key == "error") m.failError = uint32_t(std::strtoul(val.c_str(), nullptr, 0));
        }
    }

    // Logs the request and applies the configured failures; null (error_ set) when it fails.
    Mon* Request(const char* call, unsigned index) {
        // Serialises the log appends and the per-call counters across threads.
        std::lock_guard<std::mutex> lock(m_);
        // Logged before any check, so the log has one line such as "brightness 0" for every
        // request, including those that then fail.
        std::string line = std::string(call) + " " + std::to_string(index) + "\n";
        // The directory is created on every request so that logging still works if the runtime
        // directory was removed. If open fails, the request proceeds without a log line.
        MakeDirs(RuntimeDir(), 0755);
        int fd = ::open((RuntimeDir() + "/monitors.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
        // The caller returns error_ when this returns null.
        if (index >= monitors_.size()) {
            error_ = ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE;
            return nullptr;
        }
        Mon& m = monitors_[index];
        // Compares before incrementing. With fail=2, the first two "brightness" requests fail and
        // the third succeeds; with the default 0, none fail.
        if (m.calls[call]++ < m.failFirst) {
            error_ = m.failError;
            return nullptr;
        }
        return &m;
    }

    std::mutex m_;
    std::vector<Mon> monitors_;
    uint32_t error_ = 0;
};

#ifdef KIVO_HAVE_DDCUTIL
// The entry points of libddcutil, loaded once (null when the library is not installed).
struct Ddca {
    // Each field has the type of the library's own declaration, so calls through it are checked
    // against the real signatures.
    decltype(&ddca_get_display_info_list2) infoList;
    decltype(&ddca_free_display_info_list) freeList;
    decltype(&ddca_open_display2) open;
    decltype(&ddca_close_display) close;
    decltype(&ddca_get_capabilities_string) caps;
    decltype(&ddca_get_non_table_vcp_value) getVcp;
    decltype(&ddca_set_non_table_vcp_value) setVcp;
};

// The function-local static is initialised once, even with concurrent callers. A missing library
// or any missing entry point leaves it null for the rest of the process, with no retry. The loaded
// library is never closed and the table is never freed.
const Ddca* LoadDdca() {
    static const Ddca* api = []() -> const Ddca* {
        void* lib = nullptr;
        // Sonames are tried in this order, and the first that loads is used.
        for (const char* name : {"libddcutil.so.5", "libddcutil.so.4", "libddcutil.so"})
            if ((lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
        if (!lib) return nullptr;
        auto* a = new Ddca;
        bool ok = true;
        // Casts each dlsym result to its field's own pointer type; ok stays false once any symbol
        // is missing.
        auto sym = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            ok = ok && fn != nullptr;
        };
        sym(a->infoList, "ddca_get_display_info_list2");
        sym(a->freeList, "ddca_free_display_info_list");
        sym(a->open, "ddca_open_display2");
        sym(a->close, "ddca_close_display");
        sym(a->caps, "ddca_get_capabilities_string");
        sym(a->getVcp, "ddca_get_non_table_vcp_value");
        sym(a->setVcp, "ddca_set_non_table_vcp_value");
        if (!ok) {
            delete a;
            return nullptr;
        }
        return a;
    }();
    return api;
}

// Real monitors through libddcutil: each DDC-capable display is one display monitor with one physical
// monitor. Requests open the display for their own duration.
class DdcutilMonitors : public MonitorProvider {
public:
    // Takes a snapshot of the display list; displays attached later are not seen by this provider.
    // refs_ and names_ are parallel vectors indexed by physical index.
    explicit DdcutilMonitors(const Ddca& api) : api_(api) {
        DDCA_Display_Info_List* list = nullptr;
        if (api_.infoList(false, &list) == 0 && list) {
            for (int i = 0; i < list->ct; ++i) {
                refs_.push_back(list->info[i].dref);
                names_.push_back(ToUtf16(list->info[i].model_name));
            }
            api_.freeList(list);
        }
    }
    std::vector<PhysicalMonitorInfo> Monitors() override {
        std::vector<PhysicalMonitorInfo> out;
        // Gives physical monitor i the display number i+1, so displays start at 1 and each holds
        // exactly one physical monitor.
        for (size_t i = 0; i < names_.size(); ++i) out.push_back(PhysicalMonitorInfo{names_[i], unsigned(i + 1)});
        return out;
    }
    // The string is allocated by the library and released here with free. text is left unchanged
    // on failure.
    uint32_t Capabilities(unsigned index, std::string* text) override {
        return With(index, [&](DDCA_Display_Handle dh) {
            char* caps = nullptr;
            DDCA_Status s = api_.caps(dh, &caps);
            if (s == 0 && caps) *text = caps;
            std::free(caps);
            return s;
        });
    }
    // Probes brightness by reading code 0x10. Any failure, including an I/O error, reports "no
    // brightness" and still returns success.
    uint32_t CapabilityFlags(unsigned index, DWORD* caps) override {
        DWORD a, b;
        *caps = GetVcp(index, 0x10, &a, &b) == 0 ? MC_CAPS_BRIGHTNESS : MC_CAPS_NONE;
        return 0;
    }
    // The minimum is always 0; the current and maximum values come from the 0x10 read.
    uint32_t Brightness(unsigned index, DWORD* mn, DWORD* cur, DWORD* mx) override {
        *mn = 0;
        return GetVcp(index, 0x10, cur, mx);
    }
    // Joins the high and low bytes; for example, sh=1 and sl=44 give 300.
    uint32_t GetVcp(unsigned index, BYTE code, DWORD* cur, DWORD* mx) override {
        return With(index, [&](DDCA_Display_Handle dh) {
            DDCA_Non_Table_Vcp_Value v{};
            DDCA_Status s = api_.getVcp(dh, code, &v);
            if (s == 0) {
                *cur = DWORD(v.sh << 8 | v.sl);
                *mx = DWORD(v.mh << 8 | v.ml);
            }
            return s;
        });
    }
    // Sends the high and low bytes of value, so only its low 16 bits reach the monitor; for
    // example, 300 goes out as 1 and 44.
    uint32_t SetVcp(unsigned index, BYTE code, DWORD value) override {
        return With(index, [&](DDCA_Display_Handle dh) {
            return api_.setVcp(dh, code, uint8_t(value >> 8), uint8_t(value));
        });
    }

private:
    // The index is checked before locking, and the display is opened for this request only and
    // always closed. A failed open becomes monitor-no-longer-exists, and any nonzero library
    // status becomes an I2C transmit error.
    template <typename F>
    uint32_t With(unsigned index, F f) {
        if (index >= refs_.size()) return ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE;
        std::lock_guard<std::mutex> lock(m_);
        DDCA_Display_Handle dh = nullptr;
        if (api_.open(refs_[index], true, &dh) != 0) return ERROR_GRAPHICS_MONITOR_NO_LONGER_EXISTS;
        DDCA_Status s = f(dh);
        api_.close(dh);
        return s == 0 ? 0 : ERROR_GRAPHICS_I2C_ERROR_TRANSMITTING_DATA;
    }
    // Refers to the table from LoadDdca, which is never freed, so this reference stays valid.
    const Ddca& api_;
    std::mutex m_;
    std::vector<DDCA_Display_Ref> refs_;
    std::vector<std::u16string> names_;
};
#endif

// Reports no monitors, so EnumDisplayMonitors invokes no callback and every per-monitor request
// fails with an invalid handle.
class NoMonitors : public MonitorProvider {
public:
    std::vector<PhysicalMonitorInfo> Monitors() override { return {}; }
    uint32_t Capabilities(unsigned, std::string*) override { return ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE; }
    uint32_t CapabilityFlags(unsigned, DWORD*) override { return ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE; }
    uint32_t Brightness(unsigned, DWORD*, DWORD*, DWORD*) override { return ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE; }
    uint32_t GetVcp(unsigned, BYTE, DWORD*, DWORD*) override { return ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE; }
    uint32_t SetVcp(unsigned, BYTE, DWORD) override { return ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE; }
};

// The process-wide provider cache guarded by m. It is rebuilt when source changes and pinned when
// overridden.
struct Choice {
    std::mutex m;
    std::shared_ptr<MonitorProvider> provider;
    bool overridden = false;
    std::string source;   // what it was chosen from: fake file path + mtime, or the root
};

// Allocated and never destroyed, so it remains usable from other static destructors at process
// exit.
Choice& C() {
    static Choice* c = new Choice;
    return *c;
}

// Tags occupy bits 40 and up, and the low 32 bits carry the display number or the physical index.
// A decoder accepts a handle only when its bits above 32 equal its tag exactly.
constexpr uintptr_t kMonitorTag = uintptr_t(0x4D4F4E) << 40;    // display monitors
constexpr uintptr_t kPhysicalTag = uintptr_t(0x504859) << 40;   // physical monitors

HMONITOR MonitorHandle(unsigned display) { return reinterpret_cast<HMONITOR>(kMonitorTag | display); }
// Rejects null, physical-monitor handles, and any value carrying other high bits.
bool DisplayOf(HMONITOR h, unsigned* display) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if ((v & ~uintptr_t(0xFFFFFFFF)) != kMonitorTag) return false;
    *display = unsigned(v & 0xFFFFFFFF);
    return true;
}
// Stores index+1 so that index 0 does not produce the bare tag, which IndexOf rejects. For
// example, index 0 is encoded as kPhysicalTag|1 and decodes back to 0.
HANDLE PhysicalHandle(unsigned index) { return reinterpret_cast<HANDLE>(kPhysicalTag | (index + 1)); }
bool IndexOf(HANDLE h, unsigned* index) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if ((v & ~uintptr_t(0xFFFFFFFF)) != kPhysicalTag || (v & 0xFFFFFFFF) == 0) return false;
    *index = unsigned((v & 0xFFFFFFFF) - 1);
    return true;
}

// Returns the distinct display numbers in order of first appearance; for example, displays 2, 1, 2
// give [2, 1].
std::vector<unsigned> Displays(const std::vector<PhysicalMonitorInfo>& mons) {
    std::vector<unsigned> out;
    for (auto& m : mons) {
        bool seen = false;
        for (unsigned d : out) seen = seen || d == m.display;
        if (!seen) out.push_back(m.display);
    }
    return out;
}

// Runs a provider request on a physical-monitor handle with the Win32 result shape.
template <typename F>
BOOL Ddc(HANDLE physical, F f) {
    // The provider is fetched afresh on each request, so a changed fake file applies immediately.
    // A nonzero provider error is reported through Fail with FALSE.
    unsigned index;
    if (!IndexOf(physical, &index)) return Fail(ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE, FALSE);
    uint32_t err = f(*CurrentMonitorProvider(), index);
    return err == 0 ? TRUE : Fail(err, FALSE);
}

}  // namespace

// The fake file's path lies under the machine root.
std::string FakeMonitorFile() { return UnderRoot("etc/kivo/monitors.fake"); }

// An override wins. Otherwise the provider is keyed by the fake file's path, mtime and size, or by
// the machine root when there is no such file, and it is rebuilt only when that key changes. A
// rebuild discards the fake's call counters and any VCP values it stored.
std::shared_ptr<MonitorProvider> CurrentMonitorProvider() {
    Choice& c = C();
    std::lock_guard<std::mutex> lock(c.m);
    if (c.overridden && c.provider) return c.provider;
    std::string path = FakeMonitorFile();
    struct stat st;
    std::string source;
    bool fake = ::stat(path.c_str(), &st) == 0;
    if (fake) {
        // For example, "<path>@12.5#120" for an mtime of 12 s plus 5 ns and a size of 120 bytes,
        // so any edit that changes the mtime or size forces a rebuild.
        source = path + "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "#" +
                 std::to_string(st.st_size);
    } else {
        source = MachineRoot();
    }
    if (c.provider && c.source == source) return c.provider;
    c.source = source;
    if (fake) {
        std::string text;
        // An unreadable file gives empty text and thus a fake with no monitors; a read error keeps
        // whatever was read so far.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
            ::close(fd);
        }
        c.provider = std::make_shared<FakeMonitors>(text);
    } else {
#ifdef KIVO_HAVE_DDCUTIL
        // Real hardware is used only when the machine root is "/" and libddcutil loads with every
        // entry point; in any other case the result is NoMonitors.
        if (MachineRoot() == "/") {
            if (const Ddca* api = LoadDdca()) {
                c.provider = std::make_shared<DdcutilMonitors>(*api);
                return c.provider;
            }
        }
#endif
        c.provider = std::make_shared<NoMonitors>();
    }
    return c.provider;
}

// A non-null provider pins it until the next call. Null clears the override and the provider, so
// the next CurrentMonitorProvider rebuilds from the files; clearing source also forces that
// rebuild.
void SetMonitorProvider(std::shared_ptr<MonitorProvider> provider) {
    Choice& c = C();
    std::lock_guard<std::mutex> lock(c.m);
    c.overridden = provider != nullptr;
    c.provider = std::move(provider);
    c.source.clear();
}

}  // namespace kivo::platform

using namespace kivo::platform;
using kivo::platform::sync::Fail;

// Only whole-desktop enumeration is supported, so a device context or clip rectangle is rejected.
// Each display is passed with an all-zero rectangle. A callback returning FALSE stops the
// enumeration, and the function still returns TRUE.
BOOL EnumDisplayMonitors(HDC hdc, LPRECT clip, MONITORENUMPROC proc, LPARAM data) {
    if (hdc || clip || !proc) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    for (unsigned d : Displays(CurrentMonitorProvider()->Monitors())) {
        RECT r{0, 0, 0, 0};
        if (!proc(MonitorHandle(d), nullptr, &r, data)) break;
    }
    return TRUE;
}

// Counts the physical monitors on this display; zero, as after the fake file drops the display, is
// reported as monitor-no-longer-exists.
BOOL GetNumberOfPhysicalMonitorsFromHMONITOR(HMONITOR monitor, DWORD* count) {
    unsigned display;
    if (!count || !DisplayOf(monitor, &display)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD n = 0;
    for (auto& m : CurrentMonitorProvider()->Monitors()) n += m.display == display ? 1 : 0;
    if (n == 0) return Fail(ERROR_GRAPHICS_MONITOR_NO_LONGER_EXISTS, FALSE);
    *count = n;
    return TRUE;
}

// Fills at most count entries in provider order. Each handle encodes the provider-wide index, not
// the position within the display. Descriptions are cut to one character less than the field,
// leaving the terminator from memset. Filling fewer than count entries returns FALSE even though
// the filled entries were written.
BOOL GetPhysicalMonitorsFromHMONITOR(HMONITOR monitor, DWORD count, LPPHYSICAL_MONITOR monitors) {
    unsigned display;
    if (!monitors || !DisplayOf(monitor, &display)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto all = CurrentMonitorProvider()->Monitors();
    DWORD filled = 0;
    for (unsigned i = 0; i < all.size() && filled < count; ++i) {
        if (all[i].display != display) continue;
        PHYSICAL_MONITOR& pm = monitors[filled++];
        pm.hPhysicalMonitor = PhysicalHandle(i);
        std::memset(pm.szPhysicalMonitorDescription, 0, sizeof pm.szPhysicalMonitorDescription);
        size_t n = std::min<size_t>(all[i].description.size(), PHYSICAL_MONITOR_DESCRIPTION_SIZE - 1);
        std::memcpy(pm.szPhysicalMonitorDescription, all[i].description.data(), n * sizeof(char16_t));
    }
    if (filled == 0) return Fail(ERROR_GRAPHICS_MONITOR_NO_LONGER_EXISTS, FALSE);
    if (filled < count) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    return TRUE;
}

// Nothing is released; the call only checks that the handle carries the physical tag.
BOOL DestroyPhysicalMonitor(HANDLE physicalMonitor) {
    unsigned index;
    return IndexOf(physicalMonitor, &index) ? TRUE : Fail(ERROR_GRAPHICS_INVALID_PHYSICAL_MONITOR_HANDLE, FALSE);
}

// Stops at the first bad handle and returns FALSE; the entries before it were already accepted.
BOOL DestroyPhysicalMonitors(DWORD count, LPPHYSICAL_MONITOR monitors) {
    if (count && !monitors) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    for (DWORD i = 0; i < count; ++i)
        if (!DestroyPhysicalMonitor(monitors[i].hPhysicalMonitor)) return FALSE;
    return TRUE;
}

// The length includes the terminating NUL; for example, "abc" gives 4.
BOOL GetCapabilitiesStringLength(HANDLE physicalMonitor, DWORD* length) {
    if (!length) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    return Ddc(physicalMonitor, [&](MonitorProvider& p, unsigned i) {
        std::string caps;
        uint32_t err = p.Capabilities(i, &caps);
        if (err == 0) *length = DWORD(caps.size() + 1);
        return err;
    });
}

// The buffer must hold the string plus its NUL, which the length from GetCapabilitiesStringLength
// exactly does. On any failure the buffer is left unchanged.
BOOL CapabilitiesRequestAndCapabilitiesReply(HANDLE physicalMonitor, char* buffer, DWORD length) {
    if (!buffer || length == 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    return Ddc(physicalMonitor, [&](MonitorProvider& p, unsigned i) {
        std::string caps;
        uint32_t err = p.Capabilities(i, &caps);
        if (err != 0) return err;
        if (caps.size() + 1 > length) return uint32_t(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(buffer, caps.c_str(), caps.size() + 1);
        return uint32_t(0);
    });
}

BOOL GetMonitorCapabilities(HANDLE physicalMonitor, DWORD* capabilities, DWORD* supportedColorTemperatures) {
    if (!capabilities || !supportedColorTemperatures) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *supportedColorTemperatures = 0;
    return Ddc(physicalMonitor, [&](MonitorProvider& p, unsigned i) { return p.CapabilityFlags(i, capabilities); });
}

BOOL GetMonitorBrightness(HANDLE physicalMonitor, DWORD* minimum, DWORD* current, DWORD* maximum) {
    if (!minimum || !current || !maximum) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    return Ddc(physicalMonitor, [&](MonitorProvider& p, unsigned i) { return p.Brightness(i, minimum, current, maximum); });
}

// Writes VCP code 0x10. Range checking, if any, is left to the provider: the fake rejects values
// above its maximum.
BOOL SetMonitorBrightness(HANDLE physicalMonitor, DWORD value) {
    return Ddc(physicalMonitor, [&](MonitorProvider& p, unsigned i) { return p.SetVcp(i, 0x10, value); });
}

// type and maximum are optional and written only on success, and type is always MC_SET_PARAMETER.
BOOL GetVCPFeatureAndVCPFeatureReply(HANDLE physicalMonitor, BYTE code, MC_VCP_CODE_TYPE* type, DWORD* current,
                                     DWORD* maximum) {
    if (!current) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    return Ddc(physicalMonitor, [&](MonitorProvider& p, unsigned i) {
        DWORD mx = 0;
        uint32_t err = p.GetVcp(i, code, current, &mx);
        if (err == 0) {
            if (maximum) *maximum = mx;
            if (type) *type = MC_SET_PARAMETER;
        }
        return err;
    });
}

BOOL SetVCPFeature(HANDLE physicalMonitor, BYTE code, DWORD value) {
    return Ddc(physicalMonitor, [&](MonitorProvider& p, unsigned i) { return p.SetVcp(i, code, value); });
}
