// The desktop's power mode: the power profile daemon's "ActiveProfile" on the system bus (what the
// quick settings of the desktops switch), followed into the scheme store.
#pragma once

#include <string>

#include "kivo/platform/types.h"

namespace kivo::platform::power {

// True when this process should follow the daemon: KIVO_POWER_PROFILES=1 (0 turns it off), else where
// the machine root is "/".
bool PowerProfilesWanted();

// One connection to the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set) that watches the daemon under
// both of its names and hands every profile it reports (at Open, when the daemon appears, and on each
// change) to the scheme store (FollowPowerProfile). Used by one thread at a time.
class ProfileFollower {
public:
    ProfileFollower();
    ~ProfileFollower();
    ProfileFollower(const ProfileFollower&) = delete;
    ProfileFollower& operator=(const ProfileFollower&) = delete;

    // False without libsystemd or without a bus (the follower then does nothing).
    bool Open();
    // Signalled while the bus has something to process (null when not open).
    HANDLE Handle() const;
    // How long a wait may last before Process must run again (INFINITE when it need not).
    DWORD TimeoutMs() const;
    // Processes what arrived and follows the profiles it reports. When the bus is gone the follower
    // closes (Handle() null from then on).
    void Process();
    // The last profile the daemon reported ("" before any). For tests and traces.
    std::string LastProfile() const;

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

}   // namespace kivo::platform::power
