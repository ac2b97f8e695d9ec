// A stand-in for the power profile daemon on a private system bus (DBUS_SYSTEM_BUS_ADDRESS): owns the
// daemon's name and serves its ActiveProfile property. Usage: fake_power_profiles PROFILE. Prints
// "ready" once the name is owned; then every line on standard input is a new profile, set and announced
// with PropertiesChanged as the daemon does, answered "set PROFILE". Ends at the end of its input.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kName = "net.hadess.PowerProfiles";
constexpr const char* kPath = "/net/hadess/PowerProfiles";

std::string g_profile;

int GetProfile(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", g_profile.c_str());
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveProfile", "s", GetProfile, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

}   // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_power_profiles PROFILE\n");
        return 2;
    }
    g_profile = argv[1];
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0 || sd_bus_add_object_vtable(bus, nullptr, kPath, kName, kVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, kName, 0) < 0) {
        std::fprintf(stderr, "fake_power_profiles: no bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string pending;
    for (;;) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}};
        if (poll(fds, 2, 1000) < 0) break;
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        char buf[256];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            g_profile = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            sd_bus_emit_properties_changed(bus, kPath, kName, "ActiveProfile", nullptr);
            sd_bus_flush(bus);
            std::printf("set %s\n", g_profile.c_str());
            std::fflush(stdout);
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
