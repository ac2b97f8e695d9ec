// The monitoring service's controller, pipe commands: clients' registrations and commands (logging
// switch, the agent's plan name, level updates) and the notices sent to them.
#include "ServiceCtrl.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "KivoLevel.h"
#include "ServiceCtrlParts.h"
#include "kivo/PipeCommand.h"
#include "kivo/PipeSysInfo.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/power.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/service.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"

// Runs in the pipe server's callback with the controller as lpMyObj. Connections and switch
// commands are posted to the pipe thread, so their replies, registry write and record work happen
// there; the plan and level commands are handled right here. Every path returns 0.
DWORD CServiceCtrl::OnRcv(PIPE_EVENT* pPipeEvent, LPVOID lpMyObj) {
    if (!lpMyObj) {
        KIVO_NULL_ARG(0, u"lpMyObj");
        return 0;
    }
    if (!pPipeEvent) {
        KIVO_NULL_ARG(0, u"pPipeEvent");
        return 0;
    }
    CServiceCtrl* pThis = static_cast<CServiceCtrl*>(lpMyObj);
    switch (pPipeEvent->dwEvent) {
    case PIPEEVENT_CONNECTED:
        KIVO_TRACE(0, u"PIPEEVENT_CONNECTED");
        KIVO_TRACE(0, u" count: %u", pThis->m_PipeSv.GetClientCount());
        // The new client's id travels in wParam so that PipeProc sends the current sysinfo to that
        // client alone.
        pThis->m_PipeThread.PostMsg(WM_PIPE_CONNECTED, pPipeEvent->dwClientId, 0);
        break;
    case PIPEEVENT_DISCONNECTED:
        KIVO_TRACE(0, u"PIPEEVENT_DISCONNECTED");
        KIVO_TRACE(0, u" count: %u", pThis->m_PipeSv.GetClientCount());
        break;
    case PIPEEVENT_VALIDATE:
        break;
    case PIPEEVENT_RECEIVED: {
        KIVO_TRACE(0, u"PIPEEVENT_RECEIVED");
        const DWORD dwSize = pPipeEvent->dwDataSize;
        // Fewer than 4 bytes cannot hold a command word, so the message is dropped.
        if (dwSize < 4) {
            KIVO_TRACE(0, u" Invalid data size. pPipeEvent->dwDataSize=%lu", (unsigned long)dwSize);
            break;
        }
        // The buffer is sized to the announced length; nothrow makes an allocation failure drop
        // only this message.
        std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[dwSize]);
        if (!buf) {
            KIVO_TRACE(0, u" Failed to allocating memory. (lpBuf)");
            break;
        }
        const DWORD dwGot = pThis->m_PipeSv.GetReceivedData(buf.get(), dwSize);
        if (dwGot == 0) {
            KIVO_TRACE(0, u" Error in GetReceivedData().");
            break;
        }
        const PipeCommand cmd = DecodePipeCommand(buf.get(), dwGot);
        switch (cmd.dwCommand) {
        case PIPECMD_SWITCH_FUNCTION:
            KIVO_TRACE(0, u"PIPECMD_SWITCH_FUNCTION");
            // A switch command is acted on only when the decode reports it complete, so a short
            // message cannot switch logging with a missing value.
            if (cmd.bComplete) pThis->m_PipeThread.PostMsg(WM_PIPE_RECVCMD_SWFUNC, cmd.dwFunction, 0);
            break;
        case PIPECMD_ACTIVE_POWERPLAN:
            KIVO_TRACE(0, u"PIPECMD_ACTIVE_POWERPLAN");
            pThis->OnPipeCmdActivePowPlan(cmd.strPowerPlan.c_str());
            break;
        case PIPECMD_UPDATE_KIVOLEVEL:
            KIVO_TRACE(0, u"PIPECMD_UPDATE_KIVOLEVEL");
            // On post-XP systems the update request is ignored.
            if (!pThis->m_bPostXP) pThis->GetKIVOLevel();
            break;
        default: KIVO_TRACE(0, u"Unknown Command."); break;
        }
        break;
    }
    default: KIVO_TRACE(0, u"Unknown Event."); break;
    }
    return 0;
}

// Body of the pipe thread: it sleeps until its terminate event is set or a message is posted, and
// serves the two messages OnRcv posts. It returns 0 on terminate and the wait's error code on
// failure.
DWORD CServiceCtrl::PipeProc(LPVOID lpParam) {
    if (!lpParam) return ERROR_INVALID_PARAMETER;
    CServiceCtrl* pThis = static_cast<CServiceCtrl*>(lpParam);
    HANDLE hAbort = pThis->m_PipeThread.GetTerminateEvent();
    for (;;) {
        const DWORD dwWait = MsgWaitForMultipleObjects(1, &hAbort, FALSE, INFINITE, QS_ALLPOSTMESSAGE);
        if (dwWait == WAIT_OBJECT_0) {
            KIVO_TRACE(0, u"thread terminating event.");
            return 0;
        }
        // The second wait result means posted messages are queued; the inner loop drains all of
        // them, because the wait wakes only for messages that arrived since the queue was last
        // checked. Any other message is removed and ignored.
        if (dwWait == WAIT_OBJECT_0 + 1) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_PIPE_CONNECTED) {
                    KIVO_TRACE(0, u"WM_PIPE_CONNECTED");
                    pThis->SendPipe_NotifySysinfo(hAbort, DWORD(msg.wParam));
                } else if (msg.message == WM_PIPE_RECVCMD_SWFUNC) {
                    KIVO_TRACE(0, u"WM_PIPE_RECVCMD_SWFUNC");
                    pThis->OnPipeCmdSwitchFunction(DWORD(msg.wParam));
                }
            }
            continue;
        }
        if (dwWait == WAIT_FAILED) {
            const DWORD dwRet = GetLastError();
            KIVO_TRACE(0, u"Error in WaitForMultipleObjects(). code:%u", dwRet);
            return dwRet;
        }
        // Any other wait result is traced and the thread waits again.
        KIVO_TRACE(0, u"Unknown Code:%d", int(dwWait));
    }
}

// Runs on the pipe thread. Only 0 (off) and 1 (on) are accepted, and a value equal to the current
// one does nothing, so a repeated command writes no second START or END.
void CServiceCtrl::OnPipeCmdSwitchFunction(DWORD dwFunction) {
    KIVO_ENTER(1);
    if (dwFunction != 0 && dwFunction != 1) {
        KIVO_TRACE(0, u"Invalid parameter!");
        KIVO_EXIT_VOID(1);
        return;
    }
    if (dwFunction == m_dwFunction) {
        KIVO_TRACE(0, u"No change.");
        KIVO_EXIT_VOID(1);
        return;
    }
    {
        // The new value is stored as the Function value under the viewer key; a registry failure
        // is only traced and the switch still goes ahead.
        CReg reg;
        DWORD dwRet = reg.OpenKey(kivo::service::kViewerKey, KEY_WRITE);
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_KIVOVIEWER). code:%u", dwRet);
        } else {
            dwRet = reg.SetDWORDValue(kivo::service::kFunctionValue, dwFunction);
            if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in SetDWORDValue(REGENTRY_FUNCTION). code:%u", dwRet);
            reg.Close();
        }
    }
    {
        // Ticks wait while the record changes hands: the flag and the START/END record change together.
        std::lock_guard<std::mutex> lock(m_mtxFunction);
        // Switching on starts a fresh record: the store is cleared and every reading taken,
        // wattage included, and on post-XP systems the monitor is seeded as on (2), since those
        // systems otherwise learn it only from events.
        if (dwFunction == 1) {
            m_KivoLogEx.Clear();
            RefreshAll(nullptr, true);
            if (m_bPostXP) GetMonPow(2);
        }
        // START or END is written before m_dwFunction changes, both under m_mtxFunction, so a tick
        // waiting on the lock sees the new value: when switching off, END is written, 0 is stored,
        // and the waiting tick then returns without an S0 record.
        WriteStatus(dwFunction == 1 ? KIVOLOG_POWERSTATUS_START : KIVOLOG_POWERSTATUS_END);
        m_dwFunction = dwFunction;
    }
    // Clients are told only after the lock is released; on switching on, every client also gets
    // the fresh record's sysinfo.
    HANDLE hAbort = m_PipeThread.GetTerminateEvent();
    SendPipe_SwitchFunction(hAbort, dwFunction, PIPE_CLIENT_ALL);
    if (dwFunction == 1) SendPipe_NotifySysinfo(hAbort, PIPE_CLIENT_ALL);
    KIVO_TRACE(0, u"m_dwFunction:%u", DWORD(m_dwFunction));
    KIVO_EXIT_VOID(1);
}

void CServiceCtrl::OnPipeCmdActivePowPlan(LPCWSTR lpszPowPlan) {
    if (!lpszPowPlan) {
        KIVO_NULL_ARG(0, u"lpszPowPlan");
        KIVO_EXIT_VOID_ERR(0);
        return;
    }
    // The agent's plan name is taken only on systems older than post-XP; post-XP systems read the
    // plan themselves in GetPowPlanName and ignore this command.
    if (!m_bPostXP) m_KivoLogEx.Set_PowerPlan(lpszPowPlan);
}

namespace {

// Hands one command to the delivery of a client or of all, tracing the outcome with the command's name.
// Nobody waits for a client here: each client's session delivers on its own thread.
DWORD SendCommand(CPipeSv& sv, const void* lpBuf, DWORD dwLen, DWORD dwClientId, HANDLE hAbort,
                  const char16_t* lpszName) {
    (void)hAbort;
    // Post's result is returned unchanged; hAbort is accepted but plays no part.
    const DWORD dwRet = sv.Post(dwClientId, lpBuf, dwLen);
    if (dwRet == ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Succeeded in sending pipe data (%s).", lpszName);
    } else {
        KIVO_TRACE(0, u"Failed in sending pipe data (%s). (code:%u)", lpszName, dwRet);
    }
    return dwRet;
}

}  // namespace

DWORD CServiceCtrl::SendPipe_NotifySysinfo(HANDLE hAbort, DWORD dwClientId) {
    // A copy of the current record is read through Get and turned into the wire form by
    // PipeBuildSysInfo.
    KivoLogData data{};
    m_KivoLogEx.Get(&data);
    PIPEDATA_SYSINFO info;
    PipeBuildSysInfo(&data, &info);
    return SendCommand(m_PipeSv, &info, sizeof info, dwClientId, hAbort, u"PIPECMD_NOTIFY_SYSINFO");
}

DWORD CServiceCtrl::SendPipe_SwitchFunction(HANDLE hAbort, DWORD dwFunction, DWORD dwClientId) {
    PIPEDATA_SWFUNC cmd{PIPECMD_SWITCH_FUNCTION, dwFunction};
    return SendCommand(m_PipeSv, &cmd, sizeof cmd, dwClientId, hAbort, u"PIPECMD_SWITCH_FUNCTION");
}

DWORD CServiceCtrl::SendPipe_ActivePowPlan(HANDLE hAbort, DWORD dwClientId) {
    PIPEDATA_POWPLAN cmd;
    // Only the command word is set and the plan field stays zeroed. GetPowPlanName sends this to
    // all clients on older systems, and the plan name comes back as the same command, handled in
    // OnRcv.
    std::memset(&cmd, 0, sizeof cmd);
    cmd.dwCommand = PIPECMD_ACTIVE_POWERPLAN;
    return SendCommand(m_PipeSv, &cmd, sizeof cmd, dwClientId, hAbort, u"PIPECMD_ACTIVE_POWERPLAN");
}

DWORD CServiceCtrl::SendPipe_UpdateExtDspInfo() {
    PIPEDATA_COMMAND cmd{PIPECMD_UPDATE_EXTDSPINFO};
    return SendCommand(m_PipeSv, &cmd, sizeof cmd, PIPE_CLIENT_ALL, nullptr, u"PIPECMD_UPDATE_EXTDSPINFO");
}

DWORD CServiceCtrl::SendPipe_UpdateKivolevel() {
    // Post-XP systems send no level notices; the caller gets ERROR_NOT_SUPPORTED.
    if (m_bPostXP) return ERROR_NOT_SUPPORTED;
    PIPEDATA_COMMAND cmd{PIPECMD_UPDATE_KIVOLEVEL};
    return SendCommand(m_PipeSv, &cmd, sizeof cmd, PIPE_CLIENT_ALL, nullptr, u"PIPECMD_UPDATE_KIVOLEVEL");
}
