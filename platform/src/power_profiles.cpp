// The power profile daemon's ActiveProfile followed into the scheme store (see power_profiles.h).
#include "power_profiles.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "lazy_lib.h"
#include "powerscheme_internal.h"

#ifdef KIVO_HAVE_LIBSYSTEMD
#include <systemd/sd-bus.h>
#endif

namespace kivo::platform::power {

bool PowerProfilesWanted() {
    const char* v = std::getenv("KIVO_POWER_PROFILES");
    if (v && *v) return std::strcmp(v, "0") != 0;
    return MachineRoot() == "/";
}

#ifdef KIVO_HAVE_LIBSYSTEMD

namespace {

// The daemon's older and newer names (bus name = interface name), each with its object path.
struct DaemonName {
    const char* name;
    const char* path;
};
constexpr DaemonName kDaemons[] = {
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
};
constexpr uint64_t kCallTimeoutUs = 2000000;   // a daemon that does not answer holds nobody up for long

}   // namespace

struct ProfileFollower::Impl {
    sd_bus* bus = nullptr;
    HANDLE handle = nullptr;
    std::string last;
    bool reread = true;   // ask the daemon for its profile at the next Process

    void Follow(const char* profile) {
        if (!profile || !*profile) return;
        last = profile;
        FollowPowerProfile(last);
    }

    // PropertiesChanged(s interface, a{sv} changed, as invalidated) of either name.
    static int OnPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        const char* iface = nullptr;
        if (lazy::sd_bus_message_read(m, "s", &iface) < 0) return 0;
        bool ours = false;
        for (const DaemonName& d : kDaemons) ours = ours || std::strcmp(iface, d.name) == 0;
        if (!ours || lazy::sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return 0;
        while (lazy::sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
            const char* key = nullptr;
            if (lazy::sd_bus_message_read(m, "s", &key) < 0) return 0;
            if (std::strcmp(key, "ActiveProfile") == 0) {
                const char* profile = nullptr;
                if (lazy::sd_bus_message_read(m, "v", "s", &profile) < 0) return 0;
                self->Follow(profile);
            } else if (lazy::sd_bus_message_skip(m, "v") < 0) {
                return 0;
            }
            if (lazy::sd_bus_message_exit_container(m) < 0) return 0;
        }
        // An invalidated ActiveProfile (no value sent): ask for it.
        if (lazy::sd_bus_message_exit_container(m) >= 0 && lazy::sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s") > 0) {
            const char* name = nullptr;
            while (lazy::sd_bus_message_read(m, "s", &name) > 0)
                if (std::strcmp(name, "ActiveProfile") == 0) self->reread = true;
        }
        return 0;
    }

    // The daemon (re)appeared on the bus: its profile may have changed meanwhile.
    static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char *name = nullptr, *from = nullptr, *to = nullptr;
        if (lazy::sd_bus_message_read(m, "sss", &name, &from, &to) >= 0 && to && *to)
            static_cast<Impl*>(userdata)->reread = true;
        return 0;
    }

    // Asks the daemon that is there (without starting one that is not) for its profile.
    void Reread() {
        reread = false;
        for (const DaemonName& d : kDaemons) {
            sd_bus_message* call = nullptr;
            sd_bus_message* reply = nullptr;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            const char* profile = nullptr;
            bool ok = lazy::sd_bus_message_new_method_call(bus, &call, d.name, d.path, "org.freedesktop.DBus.Properties",
                                                     "Get") >= 0 &&
                      lazy::sd_bus_message_set_auto_start(call, 0) >= 0 &&
                      lazy::sd_bus_message_append(call, "ss", d.name, "ActiveProfile") >= 0 &&
                      lazy::sd_bus_call(bus, call, 0, &error, &reply) >= 0 &&
                      lazy::sd_bus_message_read(reply, "v", "s", &profile) >= 0;
            if (ok) Follow(profile);
            lazy::sd_bus_error_free(&error);
            lazy::sd_bus_message_unref(reply);
            lazy::sd_bus_message_unref(call);
            if (ok) return;
        }
    }
};

ProfileFollower::ProfileFollower() : impl_(new Impl) {}

ProfileFollower::~ProfileFollower() {
    if (impl_->handle) CloseHandle(impl_->handle);
    if (impl_->bus) lazy::sd_bus_flush_close_unref(impl_->bus);
    delete impl_;
}

bool ProfileFollower::Open() {
    if (impl_->bus) return true;
    sd_bus* bus = nullptr;
    if (lazy::sd_bus_open_system(&bus) < 0) return false;
    lazy::sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
    bool ok = true;
    for (const DaemonName& d : kDaemons) {
        // Only the daemon itself (the owner of its name, as the bus checks) is listened to.
        ok = ok && lazy::sd_bus_match_signal(bus, nullptr, d.name, d.path, "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged", Impl::OnPropertiesChanged, impl_) >= 0;
        std::string rule = std::string(
                               "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                               "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                           d.name + "'";
        ok = ok && lazy::sd_bus_add_match(bus, nullptr, rule.c_str(), Impl::OnNameOwnerChanged, impl_) >= 0;
    }
    HANDLE h = ok ? CreateFdHandle(lazy::sd_bus_get_fd(bus), false) : nullptr;
    if (!h) {
        lazy::sd_bus_flush_close_unref(bus);
        return false;
    }
    impl_->bus = bus;
    impl_->handle = h;
    impl_->reread = true;
    return true;
}

HANDLE ProfileFollower::Handle() const { return impl_->handle; }

DWORD ProfileFollower::TimeoutMs() const {
    if (!impl_->bus) return INFINITE;
    if (impl_->reread) return 0;
    uint64_t usec = 0;
    if (lazy::sd_bus_get_timeout(impl_->bus, &usec) < 0 || usec == UINT64_MAX) return INFINITE;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
    return usec <= nowUs ? 0 : DWORD(std::min<uint64_t>((usec - nowUs + 999) / 1000, 60000));
}

void ProfileFollower::Process() {
    if (!impl_->bus) return;
    int r;
    while ((r = lazy::sd_bus_process(impl_->bus, nullptr)) > 0) {
    }
    if (r < 0) {   // the bus went away: stop following rather than wake on a dead descriptor
        CloseHandle(impl_->handle);
        impl_->handle = nullptr;
        lazy::sd_bus_flush_close_unref(impl_->bus);
        impl_->bus = nullptr;
        return;
    }
    if (impl_->reread) impl_->Reread();
}

std::string ProfileFollower::LastProfile() const { return impl_->last; }

#else   // without libsystemd the desktop's power mode is not followed

struct ProfileFollower::Impl {};
ProfileFollower::ProfileFollower() {}
ProfileFollower::~ProfileFollower() {}
bool ProfileFollower::Open() { return false; }
HANDLE ProfileFollower::Handle() const { return nullptr; }
DWORD ProfileFollower::TimeoutMs() const { return INFINITE; }
void ProfileFollower::Process() {}
std::string ProfileFollower::LastProfile() const { return std::string(); }

#endif

}   // namespace kivo::platform::power
