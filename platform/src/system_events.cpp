// Machine-wide events injected for tests and demos (power, monitor plug), handed on the way the real
// sources hand them on: to the running services through the built-in manager's control path, and to
// windows through their owners' delivery threads. Also the device-notification registrations.
#include <dirent.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>

#include "kivo/platform/monitor.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "service_internal.h"
#include "sync_internal.h"
#include "window_internal.h"

namespace kivo::platform::win {

// Sends a control to every service whose entry in the runtime svc folder passes svc::LockHeld,
// through the service manager as a real source would.
void NotifyServices(DWORD control, DWORD eventType, const void* data, DWORD dataSize) {
    std::string dir = RuntimeDir() + "/svc";
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            // Entries starting with '.' are skipped, which covers "." and "..".
            if (e->d_name[0] == '.') continue;
            if (svc::LockHeld(dir + "/" + e->d_name)) names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    // Returning here avoids connecting to the manager when there is no one to tell.
    if (names.empty()) return;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return;
    for (const std::string& name : names) {
        // A service that cannot be opened is skipped, and the rest are still notified;
        // SendServiceControl's result is not checked.
        SC_HANDLE service = OpenServiceW(manager, ToUtf16(name).c_str(), SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS);
        if (!service) continue;
        SendServiceControl(service, control, eventType, data, dataSize, nullptr, nullptr);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

namespace {

// Handles given out by RegisterDeviceNotificationW, kept as addresses so that
// UnregisterDeviceNotification can check a handle before treating it as a DevNotify.
struct Registrations {
    std::mutex m;
    std::set<uintptr_t> live;   // the registrations handed out (HDEVNOTIFY is the DevNotify record)
};

Registrations& R() {
    // Never destroyed, so unregistering late in process exit still finds the set.
    static Registrations* r = new Registrations;
    return *r;
}

// Byte-wise comparison of the whole GUID.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The record a handle points to: the recipient window and whether it asked for monitor
// notifications.
struct DevNotify {
    HWND hwnd;
    bool monitor;
};

}  // namespace
}  // namespace kivo::platform::win

namespace kivo::platform {

// Reaches windows only; the third SystemEvent field is 0.
void InjectMonitorChange(bool arrival) {
    win::BroadcastSystemEvent(
        win::SystemEvent{win::EventKind::Device, arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, 0});
}

// Services are told first, then windows, with the same event code.
void InjectPowerEvent(DWORD pbtEvent) {
    win::NotifyServices(SERVICE_CONTROL_POWEREVENT, pbtEvent, nullptr, 0);
    win::BroadcastSystemEvent(win::SystemEvent{win::EventKind::Power, pbtEvent, 0});
}

}  // namespace kivo::platform

using kivo::platform::sync::Fail;
using namespace kivo::platform::win;

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    auto* hdr = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    // The low two flag bits must equal the window-handle kind, and the filter must be a
    // device-interface header at least as long as everything before dbcc_name.
    if (!hdr || (flags & 0x3u) != DEVICE_NOTIFY_WINDOW_HANDLE || hdr->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        hdr->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name))
        return Fail(ERROR_INVALID_PARAMETER, HDEVNOTIFY(nullptr));
    LocalInfo info;
    // Only windows that LookupLocal finds are accepted.
    if (!LookupLocal(recipient, &info)) return Fail(ERROR_INVALID_WINDOW_HANDLE, HDEVNOTIFY(nullptr));
    // Other interface classes still get a handle, but nothing is switched on for them.
    bool monitor = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) || SameGuid(hdr->dbcc_classguid, GUID_DEVINTERFACE_MONITOR);
    auto* n = new DevNotify{recipient, monitor};
    {
        std::lock_guard<std::mutex> lock(R().m);
        // The handle is recorded before notifications are enabled; the lock is released before
        // SetDeviceNotify.
        R().live.insert(reinterpret_cast<uintptr_t>(n));
    }
    if (monitor) SetDeviceNotify(recipient, true);
    return n;
}

// A handle not in the set, including one already unregistered, fails with ERROR_INVALID_HANDLE and
// is never deleted.
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
    DevNotify* n = nullptr;
    {
        std::lock_guard<std::mutex> lock(R().m);
        auto it = R().live.find(reinterpret_cast<uintptr_t>(handle));
        if (it == R().live.end()) return Fail(ERROR_INVALID_HANDLE, FALSE);
        R().live.erase(it);
        n = static_cast<DevNotify*>(handle);
    }
    // Called outside the lock, after the handle has already left the set.
    if (n->monitor) SetDeviceNotify(n->hwnd, false);
    delete n;
    return TRUE;
}
