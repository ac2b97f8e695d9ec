// The five exported functions of libKIVOLog.so (C linkage, exported by name).
//
// The process's store is held by reference: every call takes its own reference under a short lock and
// works on that, so a KIVOLogFinalize in another thread never deletes a store under a running call. The
// finalisation unpublishes the store and finalises it under the store's own lock; a call that took its
// reference before then either completed on the live store or finds it finalised and answers 21, as if
// there were no store. The object itself goes with its last reference.
#include <memory>
#include <mutex>
#include <new>

#include "KIVOLog.h"
#include "KIVOLogFiles.h"
#include "KivoLogStore.h"
#include "KivoLogShared.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"

namespace {

constexpr int kReadRecoveryWaitMs = 2000;   // how long a read waits for a claimed recovery to end

// Serialises creating and destroying the process's store, so that two threads initialising at once
// cannot both create one.
std::mutex g_lifecycleMutex;

// The process's store (empty while there is none), published and taken under g_storeMutex only.
std::mutex g_storeMutex;
std::shared_ptr<CKivoLog> g_pKivoLog;

std::shared_ptr<CKivoLog> CurrentStore() {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    return g_pKivoLog;
}

void PublishStore(std::shared_ptr<CKivoLog> store) {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    g_pKivoLog = std::move(store);
}

}  // namespace

std::shared_ptr<CKivoLog> KivoLogCurrentStore() { return CurrentStore(); }

bool kivolog::StoreFileName(DWORD dwKind, const SYSTEMTIME& date, std::u16string* path) {
    path->clear();
    std::shared_ptr<CKivoLog> store = CurrentStore();
    if (!store) return false;
    SYSTEMTIME t = date;
    WCHAR name[KIVOLOG_MAX_PATH];
    if (!store->GetLogFullPath(dwKind, &t, name, KIVOLOG_MAX_PATH, FALSE)) return false;
    path->assign(name);
    return true;
}

extern "C" {

KIVOLOG_API DWORD KIVOLogInitialize(DWORD dwMode, DWORD dwInterval, DWORD bDelayWrite, DWORD dwDelayTime) {
    KIVO_ENTER(1);
    if (dwInterval == 0 || (bDelayWrite && dwDelayTime == 0)) {
        KIVO_TRACE(0, u"KIVOLOG: Invalid parameter. dwInterval:%u bDelayWrite:%u dwDelayTime:%u", dwInterval,
                   bDelayWrite, dwDelayTime);
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    std::lock_guard<std::mutex> lock(g_lifecycleMutex);
    if (CurrentStore()) {
        KIVO_TRACE(0, u"KIVOLOG: Already initialized.");
        KIVO_RETURN(1, DWORD(ERROR_ALREADY_INITIALIZED));
    }
    DWORD ret = kivolog::BindSharedCells();
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in BindSharedCells(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    std::shared_ptr<CKivoLog> store(new (std::nothrow) CKivoLog);
    if (!store) {
        KIVO_TRACE(0, u"KIVOLOG: Cannot Allocate g_KivoLog!");
        kivolog::UnbindSharedCells();
        KIVO_RETURN(1, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    ret = store->mKIVOLogInitialize(dwMode, dwInterval, bDelayWrite, dwDelayTime);
    if (ret != ERROR_SUCCESS) {
        store.reset();
        kivolog::UnbindSharedCells();
        KIVO_RETURN(1, ret);
    }
    // Published only when complete: a call racing the initialisation finds no store rather than half of one.
    PublishStore(std::move(store));
    const LONG count = kivolog::AddRefCounter(1);
    KIVO_TRACE(0, u"KIVOLOG: g_lRefCounter: %d.", count);
    KIVO_INITIALIZED(u"CKivoLog");
    KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
}

KIVOLOG_API DWORD KIVOLogWrite(const KivoLogData* pKivoLog) {
    KIVO_ENTER(1);
    const std::shared_ptr<CKivoLog> store = CurrentStore();
    if (!store) {
        KIVO_NULL_ARG(0, u"g_pKivoLog");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    if (!pKivoLog) {
        KIVO_NULL_ARG(0, u"pKivoLog");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    if (kivolog::IsRecovery()) return ERROR_BUSY;
    KIVO_RETURN(1, store->Write(pKivoLog));
}

KIVOLOG_API DWORD KIVOLogRead(DWORD dwPeriod, const SYSTEMTIME* lpTime, KivoLogReadData* pKivoLog, DWORD dwCount,
                              KivoLogReadData* pStatistics) {
    KIVO_ENTER(1);
    const std::shared_ptr<CKivoLog> store = CurrentStore();
    if (!store) {
        KIVO_NULL_ARG(0, u"g_pKivoLog");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    if (!lpTime || !pKivoLog || !pStatistics) {
        KIVO_NULL_ARG(0, !lpTime ? u"lpTime" : !pKivoLog ? u"pKivoLog" : u"pStatistics");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    // A recovery takes a moment; a claim held longer (the cells are open to every user) gets a clear
    // 170 after a bounded wait instead of a read of files being cut.
    for (int waited = 0; kivolog::IsRecovery() && waited < kReadRecoveryWaitMs; waited += 20) Sleep(20);
    if (kivolog::IsRecovery()) {
        KIVO_TRACE(0, u"KIVOLOG: a recovery is claimed for more than %d ms; the read answers busy.", kReadRecoveryWaitMs);
        KIVO_RETURN(1, DWORD(ERROR_BUSY));
    }
    KIVO_RETURN(1, store->Read(dwPeriod, lpTime, pKivoLog, dwCount, pStatistics));
}

KIVOLOG_API void KIVOLogFinalize(void) {
    KIVO_ENTER(1);
    std::lock_guard<std::mutex> lock(g_lifecycleMutex);
    // Taken out first: from here no new call finds the store.
    std::shared_ptr<CKivoLog> store;
    {
        std::lock_guard<std::mutex> storeLock(g_storeMutex);
        store.swap(g_pKivoLog);
    }
    if (!store) {
        KIVO_NULL_ARG(0, u"g_pKivoLog");
        KIVO_EXIT_VOID_ERR(1);
        return;
    }
    // Waits for a running Write, Read or Recovery (cs); later ones on this object answer 21.
    store->Finalize();
    store.reset();   // the object goes now, or with the last call still holding it
    const LONG count = kivolog::AddRefCounter(-1);
    kivolog::UnbindSharedCells();
    KIVO_TRACE(1, u"Exit g_lRefCounter: %d.", count);
}

KIVOLOG_API DWORD KIVOLogRecovery(void) {
    KIVO_ENTER(1);
    const std::shared_ptr<CKivoLog> store = CurrentStore();
    if (!store) {
        KIVO_NULL_ARG(0, u"g_pKivoLog");
        KIVO_RETURN(1, DWORD(ERROR_NOT_READY));
    }
    KIVO_RETURN(1, store->Recovery());
}

}  // extern "C"
