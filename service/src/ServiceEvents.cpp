// The monitoring service's controller, power and session events: suspend and resume, power-setting
// changes, session changes.
#include "ServiceCtrl.h"

#include <cstring>
#include <string_view>

#include "KivoLevel.h"
#include "ServiceCtrlParts.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/power.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/service.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"

namespace {

using kivo::service::kWatch;

// Compares all 16 bytes of the two GUIDs at once, so a match needs every field equal.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Session event names, by event type 1..9.
constexpr const char16_t* kSessionEvents[] = {
    u"WTS_CONSOLE_CONNECT", u"WTS_CONSOLE_DISCONNECT", u"WTS_REMOTE_CONNECT", u"WTS_REMOTE_DISCONNECT",
    u"WTS_SESSION_LOGON", u"WTS_SESSION_LOGOFF", u"WTS_SESSION_LOCK", u"WTS_SESSION_UNLOCK",
    u"WTS_SESSION_REMOTE_CONTROL"};

}  // namespace

DWORD CServiceCtrl::OnPowerEvent(DWORD dwEventType, LPVOID lpEventData) {
    KIVO_ENTER(1);
    // While logging is off every power event is dropped, a suspend included, so m_bResumePending
    // stays clear and the resume that follows writes nothing.
    if (m_dwFunction == 0) KIVO_RETURN(1, ERROR_SUCCESS);
    switch (dwEventType) {
    case PBT_APMSUSPEND:
        KIVO_TRACE(0, u"[PBT_APMSUSPEND]");
        // The flag makes one suspend give one TO_S3S4 record even if the event arrives again;
        // OnResume clears it.
        if (!m_bResumePending) {
            m_bResumePending = true;
            WriteStatus(KIVOLOG_POWERSTATUS_TO_S3S4);
        }
        break;
    case PBT_APMRESUMESUSPEND:
        KIVO_TRACE(0, u"[PBT_APMRESUMESUSPEND]");
        // Both resume kinds go to OnResume: the first to arrive writes FROM_S3S4, and the other
        // finds the flag clear and does nothing.
        OnResume();
        break;
    case PBT_APMRESUMEAUTOMATIC:
        KIVO_TRACE(0, u"[PBT_APMRESUMEAUTOMATIC]");
        OnResume();
        break;
    case PBT_APMPOWERSTATUSCHANGE:
        KIVO_TRACE(0, u"[PBT_APMPOWERSTATUSCHANGE]");
        GetBatt();
        break;
    case PBT_POWERSETTINGCHANGE:
        KIVO_TRACE(0, u"[PBT_POWERSETTINGCHANGE]");
        // A setting change without its data cannot be matched to a watched setting, so it is only
        // traced.
        if (!lpEventData) {
            KIVO_TRACE(0, u"Invalid Parameter!");
            break;
        }
        OnPowerSettingChange(static_cast<const POWERBROADCAST_SETTING*>(lpEventData));
        break;
    default: break;
    }
    KIVO_RETURN(1, ERROR_SUCCESS);
}

void CServiceCtrl::OnPowerSettingChange(const POWERBROADCAST_SETTING* pSetting) {
    int row = -1;
    // The index found is the row of kWatch, the same order as the notification handles; the cases
    // of the switch below use these row numbers, so reordering or inserting rows in kWatch changes
    // which case each setting reaches.
    for (int i = 0; i < 7; ++i) {
        if (SameGuid(kWatch[i].guid, pSetting->PowerSetting)) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        KIVO_TRACE(0, u" -- Unknown");
        return;
    }
    KIVO_TRACE(0, u" -- %s", kWatch[row].name);
    // A payload long enough for a GUID is also long enough for a DWORD, so both flags may be true;
    // memcpy reads Data without assuming its alignment.
    const bool bHasGuid = pSetting->DataLength >= sizeof(GUID);
    const bool bHasDword = pSetting->DataLength >= sizeof(DWORD);
    GUID guid{};
    DWORD dwValue = 0;
    if (bHasGuid) std::memcpy(&guid, pSetting->Data, sizeof guid);
    if (bHasDword) std::memcpy(&dwValue, pSetting->Data, sizeof dwValue);
    switch (row) {
    case 0:
        if (bHasGuid && SameGuid(guid, GUID_MIN_POWER_SAVINGS)) KIVO_TRACE(0, u"  GUID_MIN_POWER_SAVINGS");
        else if (bHasGuid && SameGuid(guid, GUID_MAX_POWER_SAVINGS)) KIVO_TRACE(0, u"  GUID_MAX_POWER_SAVINGS");
        else if (bHasGuid && SameGuid(guid, GUID_TYPICAL_POWER_SAVINGS)) KIVO_TRACE(0, u"  GUID_TYPICAL_POWER_SAVINGS");
        else KIVO_TRACE(0, u"  Unknown");
        break;
    case 1:
        // On post-XP systems the plan name is read here, with the event's GUID when the data
        // carried one; on older systems nothing is done for this setting.
        if (m_bPostXP) GetPowPlanName(nullptr, bHasGuid ? &guid : nullptr);
        break;
    case 2:
    case 3:
        // On post-XP systems both an AC/DC switch and a percentage change re-read the battery.
        if (m_bPostXP) GetBatt();
        break;
    case 4: break;
    case 5:
        if (bHasDword && dwValue == 0) KIVO_TRACE(0, u"  The computer is exiting away mode.");
        else if (bHasDword && dwValue == 1) KIVO_TRACE(0, u"  The computer is entering away mode.");
        else KIVO_TRACE(0, u"  Unknown %d", int(dwValue));
        break;
    case 6:
        // Event values become GetMonPow's seed codes: 0 (off) gives 1, 1 (on) gives 2, anything
        // else or no data gives 0. GetMonPow keeps the seed on post-XP systems, so "on" records 2
        // and 2, or 2 and 0 on a notebook.
        if (bHasDword && dwValue == 0) {
            KIVO_TRACE(0, u"  The monitor is off");
            GetMonPow(1);
        } else if (bHasDword && dwValue == 1) {
            KIVO_TRACE(0, u"  The monitor is on");
            GetMonPow(2);
        } else {
            KIVO_TRACE(0, u"  Unknown %d", int(dwValue));
            GetMonPow(0);
        }
        break;
    }
}

void CServiceCtrl::OnResume() {
    // A resume with no suspend recorded, such as one whose suspend came while logging was off,
    // writes nothing.
    if (!m_bResumePending) return;
    m_bResumePending = false;
    // The battery is read before the write so that the FROM_S3S4 record carries the state after
    // waking.
    GetBatt();
    WriteStatus(KIVOLOG_POWERSTATUS_FROM_S3S4);
}

DWORD CServiceCtrl::OnSessionChange(DWORD dwEventType, LPVOID lpEventData) {
    KIVO_ENTER(1);
    if (m_dwFunction == 0) KIVO_RETURN(1, ERROR_SUCCESS);
    // The event data is only checked for null; a null value fails the call before anything is
    // traced or read.
    if (!lpEventData) KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    // Types 1..9 index the name table at type - 1; type 7, for example, gives WTS_SESSION_LOCK.
    if (dwEventType >= 1 && dwEventType <= 9) KIVO_TRACE(0, u"%s", kSessionEvents[dwEventType - 1]);
    else KIVO_TRACE(0, u"Unknown Event.)");
    GetActiveUserName();
    // Any session change re-reads the console user; on systems older than post-XP the agents are
    // also told to update the level and asked for the plan name.
    if (!m_bPostXP) {
        SendPipe_UpdateKivolevel();
        GetPowPlanName(nullptr);
    }
    KIVO_RETURN(1, ERROR_SUCCESS);
}
