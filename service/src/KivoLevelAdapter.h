// The service's adapter over the Kivo-level library (CKivoLevel): starts the library in service mode
// with the controller's callback, turns the library's level codes into Win32 results, and turns its
// monitor information into the external-display part of the log record, looking each monitor's draw up
// in the monitor power table HKLM\Software\QEV\KIVOViewer\DspInfo.
#pragma once

#include "SystemTrace.h"
#include "kivo/platform/types.h"

#define EXT_DSP_NAME_LEN 33

typedef struct _EXT_DSP_INFO {
    DWORD dwMonWatt;                     // mW summed over the listed monitors found in the table
    WCHAR szName1[EXT_DSP_NAME_LEN];
    DWORD dwLevel1;                      // brightness level in tens, 0 when unknown
    WCHAR szName2[EXT_DSP_NAME_LEN];     // empty when there is one monitor
    DWORD dwLevel2;
} EXT_DSP_INFO;

// The monitor power table's value name for a brightness level in a monitor state (1 OFF, 2 ON), or
// null when the table has no entry for it (unknown level or state, levels above 9).
LPCWSTR GetDspInfoValueName(DWORD dwBLevel, DWORD dwMonitorState);

class CKivoLevel : public IKivoLevel {
public:
    // The library's exports the adapter uses; tests put fakes in their place.
    struct Api {
        BOOL (*initializeSrv)();
        BOOL (*finalizeSrv)();
        BOOL (*registerCallback)(DWORD (*callback)(DWORD, void*), void* context);
        DWORD (*getActiveKivoLevel)();
        DWORD (*getCurrentMonitorInfo)(void* info);   // KIVO_MONITOR_INFO*
    };
    static Api LibraryApi();

    CKivoLevel() : CKivoLevel(LibraryApi()) {}
    // bOptional: a library that cannot start in service mode is traced and Initialize succeeds, the
    // adapter staying uninitialized (the level and monitor information then read as failures, recorded
    // as 0), so that the power draw is still logged on machines where the level cannot be had.
    explicit CKivoLevel(const Api& api, bool bOptional = false) : m_Api(api), m_bOptional(bOptional) {}

    // 0; 87 for a null callback or context; 1 when the library does not start or take the callback
    // (0 when optional).
    DWORD Initialize(KIVOLEVEL_NOTIFY_PROC pFunc, LPVOID lpParam) override;
    // Forgets the initialisation; the library itself stays up until the process ends.
    void Finalize() override { m_bInitialized = false; }
    // 0 and the level; 1608 not set, 30 unknown, 50 not supported; 21 before Initialize.
    DWORD GetKIVOLevel(DWORD* lpdwLevel) override;
    // 0 and the info; the library's error (output untouched); 21 before Initialize.
    DWORD GetExtDspInfo(EXT_DSP_INFO* lpInfo, DWORD dwMonitorState) override;

private:
    Api m_Api;
    bool m_bOptional;
    bool m_bInitialized = false;
};
