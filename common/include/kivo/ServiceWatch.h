// CServiceWatch: whether a pipe client still hears from the service, and when it should register again.
//
// The service sends every registered client a notice per sampling interval. A client that has heard
// nothing for kMissedIntervals intervals (at least kMinSilenceMs), or whose registration was refused or
// failed, has lost the service: it shows that it receives no readings and registers again every retryMs
// until a registration succeeds and a notice arrives. Pure state over the caller's millisecond clock
// (GetTickCount64); not thread-safe, the owner's thread only.
#pragma once

#include "kivo/platform/types.h"

class CServiceWatch {
public:
    static constexpr DWORD kMissedIntervals = 3;
    static constexpr DWORD kMinSilenceMs = 2000;
    static constexpr DWORD kDefaultRetryMs = 3000;

    enum class Action {
        kNone,       // nothing to do
        kLost,       // the service was just found lost: show it, then register again
        kRegister,   // lost: time for another registration attempt
    };

    explicit CServiceWatch(DWORD intervalMs, DWORD retryMs = kDefaultRetryMs);

    // A registration attempt ended: clientId 0 (refused, or the attempt failed) counts as lost.
    void Registered(ULONGLONG now, DWORD clientId);
    // A notice arrived: receiving again once registered (a notice still queued from before a loss does not
    // end it).
    void Notice(ULONGLONG now);
    // What to do at `now` (kLost once per loss; then kRegister every retryMs while lost).
    Action Check(ULONGLONG now);

    // A notice arrived since the last successful registration and the service is not lost.
    bool Receiving() const { return m_bReceiving && !m_bLost; }
    bool Lost() const { return m_bLost; }
    DWORD SilenceLimitMs() const { return m_dwSilenceMs; }

    // The service's sampling interval from the settings (DevInfo "Interval"; 5000 ms where unset or 0): a notice
    // is due in each. Read where a watch is made.
    static DWORD ServiceIntervalMs();

private:
    DWORD m_dwSilenceMs;
    DWORD m_dwRetryMs;
    ULONGLONG m_ullLastHeard = 0;      // the last notice or successful registration
    ULONGLONG m_ullLastAttempt = 0;    // the last registration attempt
    bool m_bReceiving = false;         // a notice arrived since the last successful registration
    bool m_bRegistered = false;
    bool m_bLost = false;
    bool m_bStarted = false;
};
