// CServiceWatch: silence and registration state of a pipe client.
#include "kivo/ServiceWatch.h"

#include <algorithm>

#include "kivo/Reg.h"

DWORD CServiceWatch::ServiceIntervalMs() {
    DWORD interval = 0;
    CReg reg;
    if (reg.OpenKey(u"Software\\QEV\\KIVOViewer\\DevInfo", KEY_READ) != ERROR_SUCCESS ||
        reg.QueryDWORDValue(u"Interval", &interval) != ERROR_SUCCESS || interval == 0)
        interval = 5000;
    return interval;
}

CServiceWatch::CServiceWatch(DWORD intervalMs, DWORD retryMs)
    : m_dwSilenceMs(std::max<DWORD>(kMinSilenceMs, DWORD(std::min<ULONGLONG>(ULONGLONG(intervalMs) * kMissedIntervals,
                                                                             0x7FFFFFFFull)))),
      m_dwRetryMs(std::max<DWORD>(retryMs, 1)) {}

void CServiceWatch::Registered(ULONGLONG now, DWORD clientId) {
    m_bStarted = true;
    m_ullLastAttempt = now;
    m_bRegistered = clientId != 0;
    m_bReceiving = false;
    if (m_bRegistered) {
        // Registered: the service's first notice is on its way; silence counts from here.
        m_ullLastHeard = now;
    } else {
        m_bLost = true;
    }
}

void CServiceWatch::Notice(ULONGLONG now) {
    m_bStarted = true;
    m_ullLastHeard = now;
    m_bReceiving = true;
    if (m_bRegistered) m_bLost = false;
}

CServiceWatch::Action CServiceWatch::Check(ULONGLONG now) {
    if (!m_bStarted) return Action::kNone;
    if (!m_bLost) {
        if (now - m_ullLastHeard < m_dwSilenceMs) return Action::kNone;
        m_bLost = true;
        m_bReceiving = false;
        m_bRegistered = false;
        m_ullLastAttempt = now;
        return Action::kLost;
    }
    if (m_bRegistered) {
        // Registered again and waiting for the first notice: a registration that brings none is lost too.
        if (now - m_ullLastHeard < m_dwSilenceMs) return Action::kNone;
        m_bRegistered = false;
    }
    if (now - m_ullLastAttempt < m_dwRetryMs) return Action::kNone;
    m_ullLastAttempt = now;
    return Action::kRegister;
}
