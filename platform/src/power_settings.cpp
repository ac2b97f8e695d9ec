// Power-setting notifications: the registrations, and the delivery of a change of the active scheme to
// the service of this process.
//
// While the service this process runs is registered (with its status handle) for the active scheme or
// the scheme personality, one thread watches the scheme store's ActivePowerScheme through the
// registry's change notification (so a change by any process counts: kivopowercfg, the level tool, a
// platform profile) and hands each new scheme to the service as SERVICE_CONTROL_POWEREVENT /
// PBT_POWERSETTINGCHANGE, in line with every other control. Where wanted (power_profiles.h) the same
// thread follows the desktop's power mode into the store, which then notifies like any other change.
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "kivo/platform/power.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/service.h"
#include "kivo/platform/sync.h"
#include "power_profiles.h"
#include "service_internal.h"

namespace kivo::platform::power {
namespace {

constexpr GUID kActiveScheme = {0x31F9F286, 0x5084, 0x42FE, {0xB7, 0x20, 0x2B, 0x02, 0x64, 0x99, 0x37, 0x63}};
constexpr GUID kPersonality = {0x245D8541, 0x3943, 0x4422, {0xB0, 0x25, 0x13, 0xA7, 0x84, 0xF6, 0x79, 0xB7}};
// A notification the starting service could not take yet is tried again, for up to 30 s.
constexpr DWORD kRetryMs = 200;
constexpr int kRetries = 150;
constexpr const char16_t* kSchemesKey = u"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";

struct Registration {
    bool toService;   // the recipient is this process's service
    GUID setting;
};

struct State {
    std::mutex m;
    std::map<uintptr_t, Registration> regs;
    uintptr_t next = 1;
    std::thread watcher;
    HANDLE stop = nullptr;
};

State& S() {
    static State* s = new State;   // never destroyed: a registration may outlive static destruction
    return *s;
}

// Called with S().m held.
bool ServiceWants(const GUID& setting) {
    for (const auto& [id, r] : S().regs)
        if (r.toService && SameGuid(r.setting, setting)) return true;
    return false;
}

bool ReadActive(GUID* scheme) {
    GUID* block = nullptr;
    if (PowerGetActiveScheme(nullptr, &block) != 0 || !block) return false;
    *scheme = *block;
    LocalFree(block);
    return true;
}

// False when the service cannot take it yet (still starting): the caller tries again shortly.
bool Notify(const GUID& setting, const GUID& value) {
    alignas(POWERBROADCAST_SETTING) unsigned char buf[offsetof(POWERBROADCAST_SETTING, Data) + sizeof(GUID)] = {};
    auto* p = reinterpret_cast<POWERBROADCAST_SETTING*>(buf);
    p->PowerSetting = setting;
    p->DataLength = sizeof(GUID);
    std::memcpy(buf + offsetof(POWERBROADCAST_SETTING, Data), &value, sizeof value);
    return svc::DeliverToOwnService(SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, buf, DWORD(sizeof buf)) !=
           ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

// A new active scheme: the settings the service asked for, the scheme first. The personality of the
// three standard plans is the plan itself; other plans have none the store knows.
// False when the service could not take it yet.
bool NotifyScheme(const GUID& scheme) {
    bool active, personality;
    {
        std::lock_guard<std::mutex> lock(S().m);
        active = ServiceWants(kActiveScheme);
        personality = ServiceWants(kPersonality);
    }
    if (active && !Notify(kActiveScheme, scheme)) return false;
    if (personality && (SameGuid(scheme, GUID_MAX_POWER_SAVINGS) || SameGuid(scheme, GUID_MIN_POWER_SAVINGS) ||
                        SameGuid(scheme, GUID_TYPICAL_POWER_SAVINGS)))
        Notify(kPersonality, scheme);
    return true;
}

void Watch(HANDLE stop) {
    ProfileFollower follower;
    if (PowerProfilesWanted()) follower.Open();
    GUID last{};
    bool haveLast = ReadActive(&last);   // the scheme the service read at its start
    HKEY key = nullptr;
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!changed || RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSchemesKey, 0, KEY_READ | KEY_NOTIFY, &key) != 0) {
        if (changed) CloseHandle(changed);
        return;
    }
    bool armed = false;
    int pending = 0;   // tries left to tell `last` (the service was starting)
    for (;;) {
        follower.Process();
        if (!armed) {
            if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) != 0) break;
            armed = true;
            // Read after arming, so that a change made before the notification was armed is not lost.
            GUID now{};
            if (ReadActive(&now) && (!haveLast || !SameGuid(now, last))) {
                last = now;
                haveLast = true;
                pending = kRetries;
            }
        }
        if (pending > 0) pending = NotifyScheme(last) ? 0 : pending - 1;
        const bool following = follower.Handle() != nullptr;
        HANDLE handles[3] = {stop, changed, follower.Handle()};
        const DWORD count = following ? 3 : 2;
        DWORD timeout = following ? follower.TimeoutMs() : INFINITE;
        if (pending > 0 && (timeout == INFINITE || timeout > kRetryMs)) timeout = kRetryMs;
        const DWORD w = WaitForMultipleObjects(count, handles, FALSE, timeout);
        if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) break;
        if (w == WAIT_OBJECT_0 + 1) armed = false;
    }
    RegCloseKey(key);
    CloseHandle(changed);
}

// Starts or ends the watcher as the service's registrations come and go. Called without S().m held.
void UpdateWatcher() {
    std::thread ending;
    HANDLE endingStop = nullptr;
    {
        std::lock_guard<std::mutex> lock(S().m);
        const bool want = ServiceWants(kActiveScheme) || ServiceWants(kPersonality);
        if (want && !S().watcher.joinable()) {
            S().stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (S().stop) S().watcher = std::thread(Watch, S().stop);
        } else if (!want && S().watcher.joinable()) {
            SetEvent(S().stop);
            ending = std::move(S().watcher);
            endingStop = S().stop;
            S().stop = nullptr;
        }
    }
    if (ending.joinable()) ending.join();
    if (endingStop) CloseHandle(endingStop);
}

}   // namespace
}   // namespace kivo::platform::power

using namespace kivo::platform::power;

HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const GUID* setting, DWORD flags) {
    if (!recipient || !setting || (flags != DEVICE_NOTIFY_SERVICE_HANDLE && flags != DEVICE_NOTIFY_WINDOW_HANDLE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool toService = flags == DEVICE_NOTIFY_SERVICE_HANDLE && kivo::platform::svc::IsOwnStatusHandle(recipient);
    uintptr_t id;
    {
        std::lock_guard<std::mutex> lock(S().m);
        id = S().next++;
        S().regs[id] = Registration{toService, *setting};
    }
    if (toService) UpdateWatcher();
    return reinterpret_cast<HPOWERNOTIFY>(id);
}

BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle) {
    bool toService;
    {
        std::lock_guard<std::mutex> lock(S().m);
        auto it = S().regs.find(reinterpret_cast<uintptr_t>(handle));
        if (it == S().regs.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        toService = it->second.toService;
        S().regs.erase(it);
    }
    if (toService) UpdateWatcher();
    return TRUE;
}
