// The five exported functions of libKIVOLog.so (C linkage, exported by name).
#include <mutex>
#include <new>

#include "KIVOLog.h"
#include "KivoLog.h"
#include "KivoLogShared.h"
#include "kivo/TraceLog.h"

namespace {

// Serialises creating and destroying the process's store, so that two threads initialising at once
// cannot both create one.
std::mutex g_lifecycleMutex;

}  // namespace

extern "C" {

KIVOLOG_API DWORD KIVOLogInitialize(DWORD dwMode, DWORD dwInterval, DWORD bDelayWrite, DWORD dwDelayTime) {
    KIVO_ENTER(1);
    if (dwInterval == 0 || (bDelayWrite && dwDelayTime == 0)) {
        KIVO_TRACE(0, u"KIVOLOG: Invalid parameter. dwInterval:%u bDelayWrite:%u dwDelayTime:%u", dwInterval,
                   bDelayWrite, dwDelayTime);
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    std::lock_guard<std::mutex> lock(g_lifecycleMutex);
    if (g_pKivoLog) {
        KIVO_TRACE(0, u"KIVOLOG: Already initialized.");
        KIVO_RETURN(1, DWORD(ERROR_ALREADY_INITIALIZED));
    }
    DWORD ret = kivolog::BindSharedCells();
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in BindSharedCells(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    g_pKivoLog = new (std::nothrow) CKivoLog;
    if (!g_pKivoLog) {
        KIVO_TRACE(0, u"KIVOLOG: Cannot Allocate g_KivoLog!");
        kivolog::UnbindSharedCells();
        KIVO_RETURN(1, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    ret = g_pKivoLog->mKIVOLogInitialize(dwMode, dwInterval, bDelayWrite, dwDelayTime);
    if (ret != ERROR_SUCCESS) {
        delete g_pKivoLog;
        g_pKivoLog = nullptr;
        kivolog::UnbindSharedCells();
        KIVO_RETURN(1, ret);
    }
    const LONG count = kivolog::AddRefCounter(1);
    KIVO_TRACE(0, u"KIVOLOG: g_lRefCounter: %d.", count);
    KIVO_INITIALIZED(u"CKivoLog");
    KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
}

KIVOLOG_API DWORD KIVOLogWrite(const KivoLogData* pKivoLog) {
    KIVO_ENTER(1);
    if (!g_pKivoLog) {
        KIVO_NULL_ARG(0, u"g_pKivoLog");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    if (!pKivoLog) {
        KIVO_NULL_ARG(0, u"pKivoLog");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    if (kivolog::IsRecovery()) return ERROR_BUSY;
    KIVO_RETURN(1, g_pKivoLog->Write(pKivoLog));
}

KIVOLOG_API DWORD KIVOLogRead(DWORD dwPeriod, const SYSTEMTIME* lpTime, KivoLogReadData* pKivoLog, DWORD dwCount,
                              KivoLogReadData* pStatistics) {
    KIVO_ENTER(1);
    if (!g_pKivoLog) {
        KIVO_NULL_ARG(0, u"g_pKivoLog");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    if (!lpTime || !pKivoLog || !pStatistics) {
        KIVO_NULL_ARG(0, !lpTime ? u"lpTime" : !pKivoLog ? u"pKivoLog" : u"pStatistics");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    if (kivolog::IsRecovery()) KIVO_RETURN(1, DWORD(ERROR_BUSY));
    KIVO_RETURN(1, g_pKivoLog->Read(dwPeriod, lpTime, pKivoLog, dwCount, pStatistics));
}

KIVOLOG_API void KIVOLogFinalize(void) {
    KIVO_ENTER(1);
    std::lock_guard<std::mutex> lock(g_lifecycleMutex);
    if (!g_pKivoLog) {
        KIVO_NULL_ARG(0, u"g_pKivoLog");
        KIVO_EXIT_VOID_ERR(1);
        return;
    }
    g_pKivoLog->Finalize();
    delete g_pKivoLog;
    g_pKivoLog = nullptr;
    const LONG count = kivolog::AddRefCounter(-1);
    kivolog::UnbindSharedCells();
    KIVO_TRACE(1, u"Exit g_lRefCounter: %d.", count);
}

KIVOLOG_API DWORD KIVOLogRecovery(void) {
    KIVO_ENTER(1);
    if (!g_pKivoLog) {
        KIVO_NULL_ARG(0, u"g_pKivoLog");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    KIVO_RETURN(1, g_pKivoLog->Recovery());
}

}  // extern "C"
