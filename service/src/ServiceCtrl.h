// The monitoring service's controller: derives from the service framework and supplies its behaviour.
// Reads the configuration, samples on a thread timer, writes one record per tick, turns power, session,
// stop and shutdown events into power-status records, and serves the viewers and agents over the pipe
// (live notices, switching logging on and off, the plan name from the agent).
//
// One object owns the state; its work is in three parts beside the owner's life cycle (ServiceCtrl.cpp):
// sampling (ServiceSampling.cpp), power and session events (ServiceEvents.cpp) and pipe commands
// (ServicePipe.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "AppEnergy.h"
#include "KivoLevelAdapter.h"
#include "KivoLogEx.h"
#include "SystemTrace.h"
#include "kivo/PipeSv.h"
#include "kivo/Service.h"
#include "kivo/Thread.h"
#include "kivo/platform/types.h"

#define WM_PIPE_CONNECTED (WM_APP + 100)
#define WM_PIPE_RECVCMD_SWFUNC (WM_APP + 101)
#define POWPLAN_NAME_LEN 129

class CServiceCtrl : public CService {
public:
    // pKivoLevel: the Kivo-level adapter to use (null: the library's).
    explicit CServiceCtrl(IKivoLevel* pKivoLevel = nullptr);
    ~CServiceCtrl() override;

    // Reads the configuration and opens the store as writer. The store's result; registry failures
    // only leave the defaults.
    DWORD InitializeEx();
    // Closes the store (after the service has ended).
    void FinalizeEx() { m_KivoLogEx.Finalize(); }

    DWORD OnStop() override;
    DWORD OnShutdown() override;
    DWORD OnPowerEvent(DWORD dwEventType, LPVOID lpEventData) override;
    DWORD OnSessionChange(DWORD dwEventType, LPVOID lpEventData) override;
    DWORD BeforeMainLoop(SERVICE_STATUS_HANDLE hStatus) override;
    DWORD MainLoop(DWORD dwArgc, LPWSTR* lpszArgv) override;
    DWORD AfterMainLoop(SERVICE_STATUS_HANDLE hStatus) override;

    // Sampling helpers: each reads one source into the record.
    void GetWatt();
    void GetBatt();
    void GetPowPlanName(HANDLE hAbort, const GUID* lpGuid = nullptr);
    void GetMonPow(DWORD dwStatus);
    void GetExtDspInfo();
    void GetKIVOLevel();
    void GetActiveUserName();
    void SetReductionWatt();
    void RefreshAll(HANDLE hAbort, bool bWithWatt);
    void OnResume();

    // The Kivo-level library's callback (its own thread); lpParam is the controller.
    static DWORD KivoLevelNotifyProc(DWORD dwCode, LPVOID lpParam);

    // Pipe side.
    static DWORD OnRcv(PIPE_EVENT* pPipeEvent, LPVOID lpMyObj);
    static DWORD PipeProc(LPVOID lpParam);
    void OnPipeCmdSwitchFunction(DWORD dwFunction);
    void OnPipeCmdActivePowPlan(LPCWSTR lpszPowPlan);
    DWORD SendPipe_NotifySysinfo(HANDLE hAbort, DWORD dwClientId);
    DWORD SendPipe_SwitchFunction(HANDLE hAbort, DWORD dwFunction, DWORD dwClientId);
    DWORD SendPipe_ActivePowPlan(HANDLE hAbort, DWORD dwClientId);
    DWORD SendPipe_UpdateExtDspInfo();
    DWORD SendPipe_UpdateKivolevel();

    DWORD GetTimerInterval() const { return m_dwTimerIval; }
    DWORD GetFunction() const { return m_dwFunction; }
    CKivoLogEx& LogEx() { return m_KivoLogEx; }

private:
    void OnTimer(UINT_PTR uTimerId);
    // Samples every dwIval ms from now on (main loop thread, after a tick).
    void ApplyTimerInterval(DWORD dwIval);
    void WriteStatus(DWORD dwStatus);
    // Names where the power-draw readings come from in R/run/kivo/kivomonsv.source.
    void PublishPowerSource();
    void NoteWriteResult(DWORD dwRet);
    void OnPowerSettingChange(const POWERBROADCAST_SETTING* pSetting);

    bool m_bPostXP = false;
    UINT_PTR m_uTimerId = 0;
    DWORD m_dwTimerIval;
    std::atomic<DWORD> m_dwFunction{1};
    std::mutex m_mtxFunction;   // the logging switch against the timer tick
    // The record's status and its write go together: the timer tick and a power event come from different
    // threads, and a status set by one must not be written by the other.
    std::mutex m_mtxRecord;
    bool m_bRecordsKept = false;   // under m_mtxRecord: the store keeps records it could not write
    bool m_bStartWritten = false;  // under m_mtxRecord: a START was written and no END since
    bool m_bDelayWrite = false;
    DWORD m_dwDelayTime = 0;
    std::unique_ptr<CKivoLevel> m_pOwnKivoLevel;
    CPipeSv m_PipeSv;
    CSystemTrace m_SysTrace;
    CKivoLogEx m_KivoLogEx;
    CThread m_PipeThread;
    bool m_bConsumer = false;
    DWORD m_dwReductWatt = 3000;
    DWORD m_dwReductWattTwo = 0;
    WCHAR m_szPowPlanKivo[POWPLAN_NAME_LEN] = {};
    WCHAR m_szPowPlanSuperKivo[POWPLAN_NAME_LEN] = {};
    std::atomic<bool> m_bResumePending{false};
    HPOWERNOTIFY m_hPowerNotify[7] = {};
    std::unique_ptr<kivo::service::CAppEnergy> m_pApps;   // energy per application; null when off
};
