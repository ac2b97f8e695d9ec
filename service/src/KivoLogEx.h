// The service's single owner of the current power-log record (CKivoLogEx): setters fill it field by
// field, Write hands a copy to the log store. Between a suspend or shutdown record and the next resume
// or start record, S0 records are dropped (the S0 gate); successive store calls get distinct tick values.
#pragma once

#include "KIVOLog.h"
#include "kivo/Thread.h"
#include "kivo/platform/types.h"

class CKivoLogEx {
public:
    // The store and the tick count it is stamped against. The defaults are libKIVOLog's exports and
    // GetTickCount; tests put recording fakes in their place.
    struct Port {
        DWORD (*initialize)(DWORD dwMode, DWORD dwInterval, DWORD bDelayWrite, DWORD dwDelayTime);
        DWORD (*write)(const KivoLogData* pKivoLog);
        void (*finalize)();
        DWORD (*tickCount)();
        void (*sleep)(DWORD ms);
    };
    static Port DefaultPort();

    CKivoLogEx() : CKivoLogEx(DefaultPort()) {}
    explicit CKivoLogEx(const Port& port);
    ~CKivoLogEx() = default;
    CKivoLogEx(const CKivoLogEx&) = delete;
    CKivoLogEx& operator=(const CKivoLogEx&) = delete;

    // Clears the record; with bLogOutput opens the store as writer with the interval and delay settings
    // (its error is returned and the object stays uninitialized).
    DWORD Initialize(BOOL bLogOutput, DWORD dwInterval, BOOL bDelayWrite, DWORD dwDelayTime);
    void Finalize();
    // Opens the store again with another interval (records written from now on count that long);
    // a write from another thread waits meanwhile. The store's result (its error leaves it closed).
    DWORD Reopen(DWORD dwInterval, BOOL bDelayWrite, DWORD dwDelayTime);
    // Zeroes the record (no lock, no trace).
    void Clear();

    DWORD Set_PowStatus(DWORD dwVal);
    DWORD Set_PCWatt(DWORD dwVal);
    // The record's PC draw (mW), as last set.
    DWORD PCWatt();
    DWORD Set_BattInfo(DWORD dwStatus, DWORD dwPercent, DWORD dwCapacity);
    DWORD Set_ReductionWatt(DWORD dwVal);
    // 266 when the name was cut to fit (the cut name is stored).
    DWORD Set_PowerPlan(LPCWSTR lpszVal);
    DWORD Set_MonPow(DWORD dwStatus1, DWORD dwStatus2);
    DWORD Set_ExtDspInfo(DWORD dwMonWatt, LPCWSTR lpszName1, DWORD dwLevel1, LPCWSTR lpszName2, DWORD dwLevel2);
    DWORD Set_KIVOLevel(DWORD dwVal);
    DWORD Set_UserName(LPCWSTR lpszVal);

    DWORD Get(KivoLogData* lpData);
    // Passes the record to the store: bFull the whole record, else zeros but the status and the three
    // battery fields. S0 records are dropped while the gate is closed. The store's result.
    DWORD Write(BOOL bFull);

    DWORD GetLastWriteTick() const { return m_dwLastWriteTick; }
    bool IsAcceptingS0() const { return m_bAcceptS0; }

private:
    void _Debug(const KivoLogData& data, DWORD dwMask);

    Port m_Port;
    bool m_bInitialized = false;
    CRITICAL_SECTION m_csRecord;
    CRITICAL_SECTION m_csWrite;
    KivoLogData m_Data{};
    bool m_bAcceptS0 = true;
    bool m_bLogOutput = true;
    DWORD m_dwLastWriteTick = 0;
};
