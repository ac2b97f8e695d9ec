// The log record builder (CKivoLogEx).
#include "KivoLogEx.h"

#include <cstring>

#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/text.h"

namespace {

// The dump's line for a field with named values: the name for values inside the table, else "undefined!!".
const char16_t* NameOf(DWORD v, const char16_t* const* names, DWORD count) {
    // Example: NameOf(4, kBattery, 4) falls outside the table and gives "undefined!!"; NameOf(2,
    // kBattery, 4) gives "DC".
    return v < count ? names[v] : u"undefined!!";
}

const char16_t* const kPowerStatus[] = {u"UNKNOWN", u"S0", u"FROM_S3S4", u"TO_S3S4", u"TO_S5", u"START", u"END"};
const char16_t* const kBattery[] = {u"Unknown", u"AC", u"DC", u"Charging"};
const char16_t* const kOnOff[] = {u"Unknown", u"OFF", u"ON"};
const char16_t* const kLevel[] = {u"Unknown", u"Level1", u"Level2", u"Level3", u"Level4", u"Level5"};

// Wrappers so DefaultPort can hold plain function pointers; another Port can supply its own clock
// and sleep.
void SleepMs(DWORD ms) { Sleep(ms); }
DWORD TickCount() { return GetTickCount(); }

}  // namespace

CKivoLogEx::Port CKivoLogEx::DefaultPort() {
    return Port{KIVOLogInitialize, KIVOLogWrite, KIVOLogFinalize, TickCount, SleepMs};
}

CKivoLogEx::CKivoLogEx(const Port& port) : m_Port(port) {}

// The record is zeroed and both locks created before the store is opened; with bLogOutput FALSE no
// store is opened and every Write returns 0 without writing. A failed store open returns its error
// with m_bInitialized false, so the setters then answer ERROR_NOT_READY.
DWORD CKivoLogEx::Initialize(BOOL bLogOutput, DWORD dwInterval, BOOL bDelayWrite, DWORD dwDelayTime) {
    KIVO_ENTER(1);
    Clear();
    m_bLogOutput = bLogOutput != FALSE;
    InitializeCriticalSection(&m_csRecord);
    InitializeCriticalSection(&m_csWrite);
    if (m_bLogOutput) {
        DWORD dwRet = m_Port.initialize(KIVOLOG_MODE_WRITER, dwInterval, bDelayWrite ? 1 : 0, dwDelayTime);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in KIVOLogInitialize(). (code:%u)", dwRet);
            KIVO_RETURN(1, dwRet);
        }
    }
    m_bInitialized = true;
    KIVO_INITIALIZED(u"CKivoLogEx");
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// The store is finalized only if it was opened and Initialize finished, matching the condition
// under which Initialize opened it.
void CKivoLogEx::Finalize() {
    KIVO_ENTER(1);
    DeleteCriticalSection(&m_csRecord);
    DeleteCriticalSection(&m_csWrite);
    if (m_bLogOutput && m_bInitialized) m_Port.finalize();
    KIVO_FINALIZED(u"CKivoLogEx");
    m_bInitialized = false;
    KIVO_EXIT_VOID(1);
}

// Zeroes the whole record, so strings become empty and every status field reads 0, which _Debug
// shows as its Unknown or UNKNOWN name.
void CKivoLogEx::Clear() { std::memset(&m_Data, 0, sizeof m_Data); }

// Shared opening of every setter, Reopen, Get and Write: trace the entry, then answer
// ERROR_NOT_READY until Initialize has succeeded.
#define KIVOLOGEX_SETTER_BEGIN()      \
    KIVO_ENTER(1);                    \
    if (!m_bInitialized) {            \
        KIVO_NOT_INITIALIZED();       \
        return ERROR_NOT_READY;       \
    }

DWORD CKivoLogEx::Reopen(DWORD dwInterval, BOOL bDelayWrite, DWORD dwDelayTime) {
    KIVOLOGEX_SETTER_BEGIN();
    if (!m_bLogOutput) KIVO_RETURN(1, ERROR_SUCCESS);
    // Holding m_csWrite keeps a concurrent Write from reaching the store between the finalize and
    // the new initialize; the new open's result is returned.
    CStackLock lock(&m_csWrite);
    m_Port.finalize();
    const DWORD dwRet = m_Port.initialize(KIVOLOG_MODE_WRITER, dwInterval, bDelayWrite ? 1 : 0, dwDelayTime);
    if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in KIVOLogInitialize(). (code:%u)", dwRet);
    KIVO_RETURN(1, dwRet);
}

DWORD CKivoLogEx::Set_PowStatus(DWORD dwVal) {
    KIVOLOGEX_SETTER_BEGIN();
    // m_csRecord guards m_Data; each setter changes only its own fields under it and traces just
    // those fields through the mask given to _Debug.
    CStackLock lock(&m_csRecord);
    m_Data.dwPowerStatus = dwVal;
    _Debug(m_Data, 0x1);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CKivoLogEx::Set_PCWatt(DWORD dwVal) {
    KIVOLOGEX_SETTER_BEGIN();
    CStackLock lock(&m_csRecord);
    m_Data.dwPCWatt = dwVal;
    _Debug(m_Data, 0x2);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// Reads under the same lock, without the initialization check the setters make.
DWORD CKivoLogEx::PCWatt() {
    CStackLock lock(&m_csRecord);
    return m_Data.dwPCWatt;
}

DWORD CKivoLogEx::Set_BattInfo(DWORD dwStatus, DWORD dwPercent, DWORD dwCapacity) {
    KIVOLOGEX_SETTER_BEGIN();
    CStackLock lock(&m_csRecord);
    m_Data.dwBatteryStatus = dwStatus;
    m_Data.dwBatteryLifePercent = dwPercent;
    m_Data.dwBatteryCapacity = dwCapacity;
    // 0x38 selects the three battery lines of _Debug: status, percent and capacity.
    _Debug(m_Data, 0x38);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CKivoLogEx::Set_ReductionWatt(DWORD dwVal) {
    KIVOLOGEX_SETTER_BEGIN();
    CStackLock lock(&m_csRecord);
    m_Data.dwReductionWatt = dwVal;
    _Debug(m_Data, 0x40);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CKivoLogEx::Set_PowerPlan(LPCWSTR lpszVal) {
    KIVOLOGEX_SETTER_BEGIN();
    if (!lpszVal) {
        KIVO_NULL_ARG(0, u"lpszVal");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    CStackLock lock(&m_csRecord);
    DWORD dwRet = kivo::platform::U16Copy(m_Data.szPowerPlan, KIVOLOG_POWERPLAN_LEN, lpszVal);
    if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in StringCchCopy(). (code:%u)", dwRet);
    _Debug(m_Data, 0x80);
    KIVO_RETURN(1, dwRet);
}

DWORD CKivoLogEx::Set_MonPow(DWORD dwStatus1, DWORD dwStatus2) {
    KIVOLOGEX_SETTER_BEGIN();
    CStackLock lock(&m_csRecord);
    m_Data.dwMonitorStatus1 = dwStatus1;
    m_Data.dwMonitorStatus2 = dwStatus2;
    // 0x12000 selects the two monitor-status lines of _Debug.
    _Debug(m_Data, 0x12000);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CKivoLogEx::Set_ExtDspInfo(DWORD dwMonWatt, LPCWSTR lpszName1, DWORD dwLevel1, LPCWSTR lpszName2,
                                 DWORD dwLevel2) {
    KIVOLOGEX_SETTER_BEGIN();
    if (!lpszName1) {
        KIVO_NULL_ARG(0, u"lpszName1");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    if (!lpszName2) {
        KIVO_NULL_ARG(0, u"lpszName2");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    CStackLock lock(&m_csRecord);
    m_Data.dwMonWatt = dwMonWatt;
    DWORD dwRet = ERROR_SUCCESS;
    // Both names are copied even when the first copy fails; dwRet keeps the last failing code, and
    // the watt and levels are stored regardless.
    for (auto [dst, src] : {std::pair{m_Data.szMonitorName1, lpszName1}, std::pair{m_Data.szMonitorName2, lpszName2}}) {
        DWORD e = kivo::platform::U16Copy(dst, KIVOLOG_MONITORNAME_LEN, src);
        if (e != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in StringCchCopy(). (code:%u)", e);
            dwRet = e;
        }
    }
    m_Data.dwLCDLevel1 = dwLevel1;
    m_Data.dwLCDLevel2 = dwLevel2;
    // 0x2D004 selects monitor watt, both names and both LCD levels in _Debug.
    _Debug(m_Data, 0x2D004);
    KIVO_RETURN(1, dwRet);
}

DWORD CKivoLogEx::Set_KIVOLevel(DWORD dwVal) {
    KIVOLOGEX_SETTER_BEGIN();
    CStackLock lock(&m_csRecord);
    m_Data.dwKIVOLevel = dwVal;
    _Debug(m_Data, 0x40000);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CKivoLogEx::Set_UserName(LPCWSTR lpszVal) {
    KIVOLOGEX_SETTER_BEGIN();
    if (!lpszVal) {
        KIVO_NULL_ARG(0, u"lpszVal");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    CStackLock lock(&m_csRecord);
    DWORD dwRet = kivo::platform::U16Copy(m_Data.szUserName, KIVOLOG_USERNAME_LEN, lpszVal);
    if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in StringCchCopy(). (code:%u)", dwRet);
    _Debug(m_Data, 0x80000);
    KIVO_RETURN(1, dwRet);
}

DWORD CKivoLogEx::Get(KivoLogData* lpData) {
    KIVOLOGEX_SETTER_BEGIN();
    if (!lpData) {
        KIVO_NULL_ARG(0, u"lpData");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    CStackLock lock(&m_csRecord);
    *lpData = m_Data;
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD CKivoLogEx::Write(BOOL bFull) {
    KIVOLOGEX_SETTER_BEGIN();
    if (!m_bLogOutput) {
        KIVO_TRACE(0, u"Do not output log.");
        KIVO_RETURN(1, ERROR_SUCCESS);
    }
    KivoLogData data{};
    KivoLogData current{};
    // Get takes m_csRecord and releases it before m_csWrite is taken below, so this method never
    // holds both locks at once.
    Get(&current);
    if (bFull) {
        data = current;
    } else {
        // A partial record keeps only the power status and the three battery fields; everything
        // else stays zero.
        data.dwPowerStatus = current.dwPowerStatus;
        data.dwBatteryStatus = current.dwBatteryStatus;
        data.dwBatteryLifePercent = current.dwBatteryLifePercent;
        data.dwBatteryCapacity = current.dwBatteryCapacity;
    }
    CStackLock lock(&m_csWrite);
    DWORD dwRet = ERROR_SUCCESS;
    const DWORD status = data.dwPowerStatus;
    // S0 records are written only after a FROM_S3S4 or START record has opened the gate; a TO_S3S4
    // or TO_S5 record is still written and closes it afterwards. Example: START, S0, TO_S5, S0
    // writes the first three and drops the last.
    if (status == KIVOLOG_POWERSTATUS_FROM_S3S4 || status == KIVOLOG_POWERSTATUS_START) m_bAcceptS0 = true;
    if (status != KIVOLOG_POWERSTATUS_S0 || m_bAcceptS0) {
        // The store drops a record stamped in the same millisecond as the one before, so successive
        // calls must be at least a whole millisecond apart: not on the same tick, and not on adjacent
        // ticks either (the store stamps the local time, whose millisecond edges need not be the tick's).
        // After the pause the tick is read again, since a sleep may last longer than asked.
        DWORD now = m_Port.tickCount();
        // Example: last write at tick 1000 and now 1001 triggers the pause; a reading of 1012
        // after it becomes the stamp, while a reading of 1005 from a short sleep, or one behind
        // now, gives 1011 instead.
        if (m_dwLastWriteTick >= now || now - m_dwLastWriteTick == 1) {
            m_Port.sleep(10);
            DWORD after = m_Port.tickCount();
            now = (after - now >= 10 && after - now < 0x80000000u) ? after : now + 10;
        }
        dwRet = m_Port.write(&data);
        if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in KIVOLogWrite(). code:%u", dwRet);
        // The tick is recorded even when the store reports an error, so the next call still keeps
        // its distance from this attempt.
        m_dwLastWriteTick = now;
    }
    // Checked after the write, so the closing record itself is stored before S0 records are
    // refused.
    if (status == KIVOLOG_POWERSTATUS_TO_S3S4 || status == KIVOLOG_POWERSTATUS_TO_S5) m_bAcceptS0 = false;
    _Debug(data, 0xFFFFF);
    KIVO_RETURN(1, dwRet);
}

// Each mask bit selects one field line, in the record's field order; the whole dump is skipped
// when g_TraceLog has level 0 disabled, and Write passes 0xFFFFF for all twenty fields.
void CKivoLogEx::_Debug(const KivoLogData& d, DWORD dwMask) {
    if (!g_TraceLog.IsEnabled(0)) return;
    KIVO_TRACE(0, u"== KivoLogData =========================");
    if (dwMask & 0x1)
        KIVO_TRACE(0, u"dwPowerStatus        : %s (%u)", NameOf(d.dwPowerStatus, kPowerStatus, 7), d.dwPowerStatus);
    if (dwMask & 0x2) KIVO_TRACE(0, u"dwPCWatt             : %u [mW]", d.dwPCWatt);
    if (dwMask & 0x4) KIVO_TRACE(0, u"dwMonWatt            : %u [mW]", d.dwMonWatt);
    if (dwMask & 0x8)
        KIVO_TRACE(0, u"dwBatteryStatus      : %s (%u)", NameOf(d.dwBatteryStatus, kBattery, 4), d.dwBatteryStatus);
    if (dwMask & 0x10) KIVO_TRACE(0, u"dwBatteryLifePercent : %u [%%]", d.dwBatteryLifePercent);
    if (dwMask & 0x20) KIVO_TRACE(0, u"dwBatteryCapacity    : %u [mWh]", d.dwBatteryCapacity);
    if (dwMask & 0x40) KIVO_TRACE(0, u"dwReductionWatt      : %u [mW]", d.dwReductionWatt);
    if (dwMask & 0x80) KIVO_TRACE(0, u"szPowerPlan          : %s", d.szPowerPlan);
    if (dwMask & 0x100) KIVO_TRACE(0, u"dwCPUUsage           : %u [%%]", d.dwCPUUsage);
    if (dwMask & 0x200)
        KIVO_TRACE(0, u"dwInputStatus        : %s (%u)", NameOf(d.dwInputStatus, kOnOff, 3), d.dwInputStatus);
    if (dwMask & 0x400) KIVO_TRACE(0, u"dwHDDUsage           : %u [%%]", d.dwHDDUsage);
    if (dwMask & 0x800)
        KIVO_TRACE(0, u"dwSCRStatus          : %s (%u)", NameOf(d.dwSCRStatus, kOnOff, 3), d.dwSCRStatus);
    if (dwMask & 0x1000) KIVO_TRACE(0, u"szMonitorName1       : %s", d.szMonitorName1);
    if (dwMask & 0x2000)
        KIVO_TRACE(0, u"dwMonitorStatus1     : %s (%u)", NameOf(d.dwMonitorStatus1, kOnOff, 3), d.dwMonitorStatus1);
    if (dwMask & 0x4000) KIVO_TRACE(0, u"dwLCDLevel1          : %u", d.dwLCDLevel1);
    if (dwMask & 0x8000) KIVO_TRACE(0, u"szMonitorName2       : %s", d.szMonitorName2);
    if (dwMask & 0x10000)
        KIVO_TRACE(0, u"dwMonitorStatus2     : %s (%u)", NameOf(d.dwMonitorStatus2, kOnOff, 3), d.dwMonitorStatus2);
    if (dwMask & 0x20000) KIVO_TRACE(0, u"dwLCDLevel2          : %u", d.dwLCDLevel2);
    if (dwMask & 0x40000)
        KIVO_TRACE(0, u"dwKIVOLevel           : %s (%u)", NameOf(d.dwKIVOLevel, kLevel, 6), d.dwKIVOLevel);
    if (dwMask & 0x80000) KIVO_TRACE(0, u"szUserName           : %s", d.szUserName);
    KIVO_TRACE(0, u"=======================================");
}
