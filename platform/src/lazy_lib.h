// libsystemd and libudev, loaded at run time on their first use: a process that never talks to logind,
// systemd or udev (a report tool, a service in a container) maps neither them nor what they pull in.
//
// Call sites keep the libraries' own names and signatures, qualified: lazy::sd_bus_open_system(&bus).
// When the library cannot be loaded (or lacks the entry point) a call returns -ENOSYS (functions
// returning int), a null pointer (functions returning a pointer), or does nothing (void).
#pragma once

#include <cerrno>
#include <type_traits>

#ifdef KIVO_HAVE_LIBSYSTEMD
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#endif
#ifdef KIVO_HAVE_LIBUDEV
#include <libudev.h>
#endif

namespace kivo::platform::lazy {

enum class Library { kSystemd, kUdev };

// The entry point name of the library, loading the library on the first call (thread-safe); null when
// the library or the name is missing.
void* Symbol(Library lib, const char* name);
// True when the library can be loaded (loads it).
bool Available(Library lib);

template <typename Fn, typename... A>
auto CallLazy(Library lib, const char* name, A... args) -> decltype(std::declval<Fn>()(args...)) {
    using R = decltype(std::declval<Fn>()(args...));
    auto fn = reinterpret_cast<Fn>(Symbol(lib, name));
    if (fn) return fn(args...);
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return R(-ENOSYS);
    }
}

#define KIVO_LAZY_FN(lib, name)                                                   \
    template <typename... A>                                                      \
    inline auto name(A... args) {                                                 \
        return CallLazy<decltype(&::name)>(Library::lib, #name, args...);         \
    }

#ifdef KIVO_HAVE_LIBSYSTEMD
KIVO_LAZY_FN(kSystemd, sd_bus_open_system)
KIVO_LAZY_FN(kSystemd, sd_bus_call_method)
KIVO_LAZY_FN(kSystemd, sd_bus_error_free)
KIVO_LAZY_FN(kSystemd, sd_bus_flush_close_unref)
KIVO_LAZY_FN(kSystemd, sd_bus_message_unref)
KIVO_LAZY_FN(kSystemd, sd_bus_message_read)
KIVO_LAZY_FN(kSystemd, sd_bus_message_get_path)
KIVO_LAZY_FN(kSystemd, sd_bus_path_decode)
KIVO_LAZY_FN(kSystemd, sd_bus_match_signal)
KIVO_LAZY_FN(kSystemd, sd_bus_get_fd)
KIVO_LAZY_FN(kSystemd, sd_bus_process)
KIVO_LAZY_FN(kSystemd, sd_bus_message_enter_container)
KIVO_LAZY_FN(kSystemd, sd_bus_message_skip)
KIVO_LAZY_FN(kSystemd, sd_bus_message_exit_container)
KIVO_LAZY_FN(kSystemd, sd_bus_message_new_method_call)
KIVO_LAZY_FN(kSystemd, sd_bus_message_set_auto_start)
KIVO_LAZY_FN(kSystemd, sd_bus_message_append)
KIVO_LAZY_FN(kSystemd, sd_bus_call)
KIVO_LAZY_FN(kSystemd, sd_bus_set_method_call_timeout)
KIVO_LAZY_FN(kSystemd, sd_bus_add_match)
KIVO_LAZY_FN(kSystemd, sd_bus_get_timeout)
KIVO_LAZY_FN(kSystemd, sd_login_monitor_new)
KIVO_LAZY_FN(kSystemd, sd_login_monitor_unref)
KIVO_LAZY_FN(kSystemd, sd_login_monitor_get_fd)
KIVO_LAZY_FN(kSystemd, sd_login_monitor_flush)
KIVO_LAZY_FN(kSystemd, sd_seat_get_active)
KIVO_LAZY_FN(kSystemd, sd_get_sessions)
KIVO_LAZY_FN(kSystemd, sd_session_get_uid)
KIVO_LAZY_FN(kSystemd, sd_pid_get_session)
#endif

#ifdef KIVO_HAVE_LIBUDEV
KIVO_LAZY_FN(kUdev, udev_new)
KIVO_LAZY_FN(kUdev, udev_unref)
KIVO_LAZY_FN(kUdev, udev_monitor_new_from_netlink)
KIVO_LAZY_FN(kUdev, udev_monitor_filter_add_match_subsystem_devtype)
KIVO_LAZY_FN(kUdev, udev_monitor_enable_receiving)
KIVO_LAZY_FN(kUdev, udev_monitor_unref)
KIVO_LAZY_FN(kUdev, udev_monitor_get_fd)
KIVO_LAZY_FN(kUdev, udev_monitor_receive_device)
KIVO_LAZY_FN(kUdev, udev_device_unref)
#endif

#undef KIVO_LAZY_FN

}  // namespace kivo::platform::lazy
