// CPipeSv: control and data pipes of the server, and the client sessions.
#include "kivo/PipeSv.h"

#include <chrono>
#include <cstring>
#include <new>

#include "kivo/platform/priority.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

// What Send and SendAll wait for: one result and acknowledgement per session they addressed.
struct CPipeSv::COMPLETION {
    std::mutex mtx;
    std::condition_variable cv;
    // Count of addressed sessions not yet completed; SendAndWait waits while it is nonzero.
    size_t pending = 0;
    // Indexed by the slot each delivery carries, which is the session's position in the snapshot
    // SendAndWait built.
    std::vector<DWORD> results;
    std::vector<DWORD> acks;
};

// Records one session's outcome; a null done comes from Post, which waits for nothing. The
// completion that brings pending to zero wakes the waiter, so a slot never completed leaves
// SendAndWait blocked.
void CPipeSv::Complete(const std::shared_ptr<COMPLETION>& done, size_t slot, DWORD dwResult, DWORD dwAck) {
    if (!done) return;
    std::lock_guard<std::mutex> lock(done->mtx);
    done->results[slot] = dwResult;
    done->acks[slot] = dwAck;
    if (--done->pending == 0) done->cv.notify_all();
}

CPipeSv::CPipeSv() { InitializeCriticalSection(&m_csSession); }

// Finalize still takes m_csSession, so the critical section is deleted only after it.
CPipeSv::~CPipeSv() {
    Finalize(nullptr);
    DeleteCriticalSection(&m_csSession);
}

DWORD CPipeSv::Initialize(LPCWSTR lpszSuffix, LPPIPEEVENTFUNC lpFunc, LPVOID lpData) {
    KIVO_ENTER(2);
    if (!lpszSuffix) {
        KIVO_NULL_ARG(2, u"lpszSuffix");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpFunc) {
        KIVO_NULL_ARG(2, u"lpFunc");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpData) {
        KIVO_NULL_ARG(2, u"lpData");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    KIVO_TRACE(2, u"this: %08X", DWORD(uintptr_t(this)));
    if (m_Pipe.IsInitialized() || m_CtrlPipe.IsInitialized()) KIVO_RETURN(2, ERROR_PIPE_BUSY);   // running: leave it be

    // Callbacks are in place before the pipes can deliver anything.
    m_lpDataFunc = lpFunc;
    m_lpDataData = lpData;
    // Data and connection events both go to the same owner callback and data.
    m_lpEventFunc = lpFunc;
    m_lpEventData = lpData;

    WCHAR szPipeName[PIPE_NAME_MAX];
    kivo::platform::U16Printf(szPipeName, PIPE_NAME_MAX, u"%s%s", PIPE_NAME_PREFIX_DATA, lpszSuffix);
    // The data pipe is this object's CPipeRecv base; OnDataRecv below filters by session before
    // the owner sees any data.
    SetConcurrency(kDataMaxConnections, kDataPerUser, kDataDeadlineMs);
    DWORD dwRet = CPipeRecv::Initialize(szPipeName, OnDataRecv, this);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in CPipeRecv::Initialize(). (code:%u)", dwRet);
        // Finalize undoes whichever pipe has started, leaving the object ready for another
        // Initialize.
        Finalize(nullptr);
        KIVO_RETURN(2, dwRet);
    }
    kivo::platform::U16Printf(szPipeName, PIPE_NAME_MAX, u"%s%s", PIPE_NAME_PREFIX_CTRL, lpszSuffix);
    m_CtrlPipe.SetConcurrency(kCtrlMaxConnections, kCtrlPerUser, kCtrlDeadlineMs);
    dwRet = m_CtrlPipe.Initialize(PIPE_TYPE_RECEIVE, szPipeName, OnCtrlRecv, this);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_CtrlPipe.Initialize(). (code:%u)", dwRet);
        Finalize(nullptr);
        KIVO_RETURN(2, dwRet);
    }
    KIVO_INITIALIZED(u"CPipeSv");
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Validation accepts a data message only if its header's client id names a listed session.
// Accepted data then reaches the owner with dwRetCode reset to 0.
DWORD CPipeSv::OnDataRecv(PIPE_EVENT* pEvent, LPVOID lpData) {
    CPipeSv* pThis = static_cast<CPipeSv*>(lpData);
    KIVO_ENTER(2);
    if (!pEvent) KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    if (pEvent->dwEvent == PIPEEVENT_VALIDATE) {
        EnterCriticalSection(&pThis->m_csSession);
        // Only whether a session exists is used; the pointer is not kept past the lock.
        const bool known = pThis->LookupClientHandle(pEvent->dwClientId) != nullptr;
        LeaveCriticalSection(&pThis->m_csSession);
        pEvent->dwRetCode = known ? PIPEACK_ACCEPTED : PIPEACK_REFUSED;
        if (!known) KIVO_TRACE(2, u"Invalid Client:%d", int(pEvent->dwClientId));
    } else {
        pEvent->dwRetCode = 0;
        if (pThis->m_lpDataFunc) pThis->m_lpDataFunc(pEvent, pThis->m_lpDataData);
    }
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Serves one control request. A connect registers the peer's pipe by name and acks the new client
// id, or 0 on failure. A close ends the session whose id it carries. Every path after a successful
// read sends exactly one ack.
DWORD CPipeSv::OnCtrlRecv(LPVOID lpData) {
    CPipeSv* pThis = static_cast<CPipeSv*>(lpData);
    KIVO_ENTER(2);
    CPipe& ctrl = pThis->m_CtrlPipe;
    const HANDLE hAbort = ctrl.GetTerminateEvent();

    BYTE* pBuf = new (std::nothrow) BYTE[PIPE_CTRL_MAX_MESSAGE];
    if (!pBuf) KIVO_RETURN(2, ERROR_NOT_ENOUGH_MEMORY);
    DWORD dwRead = 0;
    DWORD dwRet = ctrl.Receive(pBuf, PIPE_CTRL_MAX_MESSAGE, &dwRead, hAbort);
    if (dwRet != ERROR_SUCCESS) {
        delete[] pBuf;
        KIVO_RETURN(2, dwRet);
    }
    if (dwRead < sizeof(PIPE_REQUEST_HDR)) {
        ctrl.SendAck(PIPEACK_CTRL_BAD_REQUEST, hAbort);
        delete[] pBuf;
        KIVO_RETURN(2, ERROR_BAD_FORMAT);
    }
    PIPE_REQUEST_HDR Hdr;
    std::memcpy(&Hdr, pBuf, sizeof(Hdr));
    const BYTE* pReqData = pBuf + sizeof(Hdr);
    // Not negative: dwRead was checked against the header size just above.
    const DWORD dwDataBytes = dwRead - DWORD(sizeof(Hdr));

    switch (Hdr.dwRequest) {
        case PIPEREQUEST_CONNECT: {
            KIVO_TRACE(2, u"PIPEREQUEST_CONNECT");
            DWORD dwClientId = 0;
            dwRet = ERROR_INVALID_DATA;
            // The header's declared size must exceed 1 byte, but the name itself comes from the
            // bytes actually read.
            if (Hdr.dwDataSize > 1) {
                // The name ends at its NUL and never beyond the bytes that came.
                WCHAR szName[(PIPE_CTRL_MAX_MESSAGE - sizeof(PIPE_REQUEST_HDR)) / 2 + 1] = {};
                // Only whole WCHARs are copied, and the array has one spare zeroed element, so
                // szName stays terminated; 9 data bytes copy 8, four characters.
                std::memcpy(szName, pReqData, (dwDataBytes / 2) * 2);
                DWORD dwUid = 0;
                dwRet = pThis->CheckRegistrant(szName, &dwUid);
                if (dwRet == ERROR_SUCCESS) dwRet = pThis->CreateSession(szName, dwUid, &dwClientId, hAbort);
                if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in CreateSession(). (code:%u)", dwRet);
            }
            if (dwRet == ERROR_SUCCESS) {
                ctrl.SendAck(dwClientId, hAbort);
                // The ack goes out before the owner hears of the connection.
                pThis->Notify_Connected(dwClientId);
            } else {
                ctrl.SendAck(0, hAbort);
            }
            break;
        }
        case PIPEREQUEST_CLOSE: {
            KIVO_TRACE(2, u"PIPEREQUEST_CLOSE");
            // The request must be exactly one client id, both by the header's size and by the
            // bytes read.
            if (Hdr.dwDataSize == sizeof(DWORD) && dwRead == sizeof(Hdr) + sizeof(DWORD)) {
                DWORD dwClientId;
                std::memcpy(&dwClientId, pReqData, sizeof(dwClientId));
                dwRet = pThis->CloseSession(dwClientId, hAbort);
                if (dwRet == ERROR_SUCCESS) {
                    ctrl.SendAck(PIPEACK_CTRL_CLOSED, hAbort);
                    pThis->Notify_Disconnected(dwClientId);
                } else {
                    // An id with no session gets PIPEACK_CTRL_UNKNOWN_ID; any other failure gets
                    // PIPEACK_CTRL_FAILED.
                    ctrl.SendAck(dwRet == ERROR_INVALID_HANDLE ? PIPEACK_CTRL_UNKNOWN_ID : PIPEACK_CTRL_FAILED, hAbort);
                }
            } else {
                ctrl.SendAck(PIPEACK_CTRL_BAD_REQUEST, hAbort);
            }
            break;
        }
        default:
            KIVO_TRACE(2, u"UNKNOWN");
            ctrl.SendAck(PIPEACK_CTRL_BAD_REQUEST, hAbort);
            break;
    }
    delete[] pBuf;
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Checks that the pipe named in a connect belongs to the same user as the process on the control
// pipe; a peer with uid 0 passes whatever the owner is. The peer's uid is handed back for
// CreateSession's per-user limit.
DWORD CPipeSv::CheckRegistrant(LPCWSTR lpszPipeName, DWORD* lpdwUid) {
    KIVO_ENTER(2);
    DWORD dwPid = 0, dwUid = 0;
    DWORD dwRet = m_CtrlPipe.GetPeerCredentials(&dwPid, &dwUid);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in GetPeerCredentials(). (code:%u)", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    uint32_t owner = 0;
    dwRet = kivo::platform::GetPipeOwner(lpszPipeName, &owner);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in GetPipeOwner(). (code:%u)", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    if (dwUid != 0 && dwUid != owner) {
        KIVO_TRACE(0, u"Pipe is not the registrant's. pid:%u uid:%u owner:%u", dwPid, dwUid, owner);
        KIVO_RETURN(2, ERROR_ACCESS_DENIED);
    }
    *lpdwUid = dwUid;
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Opens a sending pipe to the client's named pipe and starts its delivery thread outside
// m_csSession; only the id choice and the list insert run under that lock.
DWORD CPipeSv::CreateSession(LPCWSTR lpszPipeName, DWORD dwUid, DWORD* lpdwClientHandle, HANDLE hAbort) {
    KIVO_ENTER(2);
    (void)hAbort;   // nothing here waits: the session's thread does the sending
    if (!lpszPipeName) {
        KIVO_NULL_ARG(2, u"lpszPipeName");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpdwClientHandle) {
        KIVO_NULL_ARG(2, u"lpdwClientHandle");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpszPipeName[0]) KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    *lpdwClientHandle = 0;
    // Joins and frees the sessions that delivery threads have dropped since the last call.
    Reap();

    SESSION_PTR pSession;
    try {
        pSession = std::make_shared<PIPE_SESSION>();
    } catch (const std::bad_alloc&) {
        KIVO_RETURN(2, ERROR_NOT_ENOUGH_MEMORY);
    }
    // Stays 0 until an id is chosen under the session lock.
    pSession->dwClientId = 0;
    pSession->dwUid = dwUid;
    pSession->pPipe = new (std::nothrow) CPipe;
    pSession->hAbort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // StopSession is not involved yet, so a half-made session releases its pipe and event here.
    if (!pSession->pPipe || !pSession->hAbort) {
        delete pSession->pPipe;
        if (pSession->hAbort) CloseHandle(pSession->hAbort);
        KIVO_RETURN(2, ERROR_NOT_ENOUGH_MEMORY);
    }
    pSession->pPipe->SetSendLimits(kClientAckTimeoutMs, 2);
    DWORD dwRet = pSession->pPipe->Initialize(PIPE_TYPE_SEND, lpszPipeName, nullptr, nullptr);
    if (dwRet == ERROR_SUCCESS) {
        try {
            pSession->worker = std::thread(DeliveryThread, this, pSession);
        } catch (const std::system_error&) {
            dwRet = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in CPipe::Initialize(). (code:%u)", dwRet);
        // StopSession joins the thread if it started and releases the pipe and event.
        StopSession(pSession);
        KIVO_RETURN(2, dwRet);
    }

    // The id and the place in the list go together: registrations may be served at the same time.
    DWORD dwClientId = 0;
    dwRet = ERROR_SUCCESS;
    {
        CStackLock lock(&m_csSession);
        DWORD dwOfUser = 0;
        for (const SESSION_PTR& s : m_Sessions)
            if (s->dwUid == dwUid) ++dwOfUser;
        // Sessions of uid 0 are not held to PIPE_MAX_CLIENTS_PER_USER.
        if (dwUid != 0 && dwOfUser >= PIPE_MAX_CLIENTS_PER_USER) {
            KIVO_TRACE(0, u"User %u has %u clients registered already.", dwUid, dwOfUser);
            dwRet = ERROR_PIPE_BUSY;
        } else {
            // The lowest free id from 1 to PIPE_MAX_CLIENTS is taken: with ids 1 and 3 in use, the
            // new session gets 2.
            for (DWORD id = 1; id <= PIPE_MAX_CLIENTS && dwClientId == 0; ++id)
                if (!LookupClientHandle(id)) dwClientId = id;
            if (dwClientId == 0) {
                KIVO_TRACE(0, u"No free client id.");
                dwRet = ERROR_PIPE_BUSY;
            } else {
                pSession->dwClientId = dwClientId;
                try {
                    // m_dwCount follows the list's size; every insert and erase adjusts both under
                    // m_csSession.
                    m_Sessions.push_back(pSession);
                    ++m_dwCount;
                } catch (const std::bad_alloc&) {
                    dwRet = ERROR_NOT_ENOUGH_MEMORY;
                }
            }
        }
    }
    if (dwRet != ERROR_SUCCESS) {
        StopSession(pSession);
        KIVO_RETURN(2, dwRet);
    }
    *lpdwClientHandle = dwClientId;
    KIVO_TRACE(2, u"Session:%u %s", dwClientId, lpszPipeName);
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Called by a delivery thread on its own session. False means CloseSession or CloseAllSession
// already took it off, and that caller does the stopping.
bool CPipeSv::DropFromList(const PIPE_SESSION* pSession) {
    CStackLock lock(&m_csSession);
    for (auto it = m_Sessions.begin(); it != m_Sessions.end(); ++it) {
        if (it->get() != pSession) continue;
        // Kept until its thread is joined: Finalize's Reap finds it however late the thread ends.
        m_Dropped.push_back(*it);
        m_Sessions.erase(it);
        --m_dwCount;
        return true;
    }
    return false;
}

// Sets bStop under the session mutex so the worker's wait predicate cannot miss it, then signals
// hAbort to cut short a Send in progress, then joins. It must not run on the session's own worker,
// since it joins that thread.
void CPipeSv::StopSession(const SESSION_PTR& pSession) {
    {
        std::lock_guard<std::mutex> lock(pSession->mtx);
        pSession->bStop = true;
    }
    if (pSession->hAbort) SetEvent(pSession->hAbort);
    pSession->cv.notify_all();
    if (pSession->worker.joinable()) pSession->worker.join();
    // Whatever still waited is told the session is gone.
    for (DELIVERY& d : pSession->queue) Complete(d.done, d.slot, ERROR_INVALID_HANDLE, 0);
    pSession->queue.clear();
    // The pipe and event are released only after the join, since the worker uses both.
    if (pSession->pPipe) {
        pSession->pPipe->Finalize(nullptr);
        delete pSession->pPipe;
        pSession->pPipe = nullptr;
    }
    if (pSession->hAbort) {
        CloseHandle(pSession->hAbort);
        pSession->hAbort = nullptr;
    }
}

// The dropped list is swapped out under m_csSession and the joins run without it. A delivery
// thread takes that lock in DropFromList and could not finish while the lock was held.
void CPipeSv::Reap() {
    std::vector<SESSION_PTR> dropped;
    {
        CStackLock lock(&m_csSession);
        dropped.swap(m_Dropped);
    }
    for (const SESSION_PTR& s : dropped) StopSession(s);
}

// One session's deliveries, one after another, until the session stops or drops its client.
void CPipeSv::DeliveryThread(CPipeSv* pThis, SESSION_PTR pSession) {
    PIPE_SESSION& s = *pSession;
    // The priority is read once, when the thread starts.
    const int nPriority = pThis->m_nDeliveryPriority.load();
    if (nPriority != THREAD_PRIORITY_NORMAL && !SetThreadPriority(GetCurrentThread(), nPriority))
        KIVO_TRACE(2, u"Error in SetThreadPriority(%d). code:%u", nPriority, GetLastError());
    for (;;) {
        DELIVERY d;
        {
            std::unique_lock<std::mutex> lock(s.mtx);
            // A stop wins over queued deliveries; those are left for StopSession to complete.
            s.cv.wait(lock, [&] { return s.bStop || !s.queue.empty(); });
            if (s.bStop) return;
            d = std::move(s.queue.front());
            s.queue.pop_front();
        }
        DWORD dwAck = 0;
        // Send reports the client's ack in dwAck. hAbort, signalled by StopSession, lets a closing
        // session cut the send short.
        const DWORD dwRet = s.pPipe->Send(d.block->data(), DWORD(d.block->size()), &dwAck, s.hAbort);
        if (dwRet == ERROR_OPERATION_ABORTED) {   // the session is closing
            Complete(d.done, d.slot, dwRet, dwAck);
            // An aborted send is not counted as a failure; the next wait sees bStop and ends the
            // thread.
            continue;
        }
        // nFailures counts failures in a row: fail, fail, success starts it over at 0.
        s.nFailures = dwRet == ERROR_SUCCESS ? 0 : s.nFailures + 1;
        const bool bGone = dwRet == ERROR_FILE_NOT_FOUND || dwRet == ERROR_INVALID_HANDLE;
        if (dwRet != ERROR_SUCCESS)
            KIVO_TRACE(0, u"Client %u: delivery failed (code:%u), %u in a row.", s.dwClientId, dwRet, s.nFailures);
        // A vanished pipe drops the client at once; other errors drop it only after
        // kClientMaxFailures in a row.
        if ((bGone || s.nFailures >= kClientMaxFailures) && pThis->DropFromList(&s)) {
            // Dropped: the owner hears of it before anyone waiting for this delivery does.
            KIVO_TRACE(0, u"Client %u dropped.", s.dwClientId);
            {
                std::lock_guard<std::mutex> lock(s.mtx);
                // From here on Enqueue refuses new deliveries, so the queue drained below gains
                // nothing later.
                s.bStop = true;
            }
            pThis->Notify_Disconnected(s.dwClientId);
            Complete(d.done, d.slot, dwRet, dwAck);
            std::deque<DELIVERY> rest;
            {
                std::lock_guard<std::mutex> lock(s.mtx);
                rest.swap(s.queue);
            }
            for (DELIVERY& r : rest) Complete(r.done, r.slot, ERROR_INVALID_HANDLE, 0);
            return;   // joined and freed by the next Reap
        }
        Complete(d.done, d.slot, dwRet, dwAck);
    }
}

// Takes the session off the list under the lock and stops it outside the lock, since StopSession
// joins a thread that may take that lock.
DWORD CPipeSv::CloseSession(DWORD dwClientId, HANDLE hAbort) {
    KIVO_ENTER(2);
    (void)hAbort;
    // 0 and PIPE_CLIENT_ALL are refused as ids to close.
    if (dwClientId == 0 || dwClientId == PIPE_CLIENT_ALL) KIVO_RETURN(2, ERROR_INVALID_HANDLE);
    SESSION_PTR pSession;
    {
        CStackLock lock(&m_csSession);
        for (auto it = m_Sessions.begin(); it != m_Sessions.end(); ++it) {
            if ((*it)->dwClientId != dwClientId) continue;
            pSession = *it;
            m_Sessions.erase(it);
            --m_dwCount;
            break;
        }
    }
    if (!pSession) KIVO_RETURN(2, ERROR_INVALID_HANDLE);
    StopSession(pSession);
    Reap();
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Empties the list in one swap under the lock, then stops each session outside it and joins any
// dropped ones.
DWORD CPipeSv::CloseAllSession(HANDLE hAbort) {
    KIVO_ENTER(2);
    (void)hAbort;
    std::list<SESSION_PTR> sessions;
    {
        CStackLock lock(&m_csSession);
        sessions.swap(m_Sessions);
        m_dwCount = 0;
    }
    for (const SESSION_PTR& s : sessions) StopSession(s);
    Reap();
    KIVO_RETURN(2, ERROR_INVALID_HANDLE);
}

// The pointer stays valid only while the session is listed; callers in this file use it just as a
// found or not-found test.
CPipeSv::PIPE_SESSION* CPipeSv::LookupClientHandle(DWORD dwClientId) {
    CStackLock lock(&m_csSession);
    for (const SESSION_PTR& s : m_Sessions)
        if (s->dwClientId == dwClientId) return s.get();
    return nullptr;
}

DWORD CPipeSv::GetClientCount() {
    CStackLock lock(&m_csSession);
    return m_dwCount;
}

// Called on the control pipe's thread, after the connect ack.
void CPipeSv::Notify_Connected(DWORD dwClientId) {
    KIVO_ENTER(2);
    PIPE_EVENT Event{PIPEEVENT_CONNECTED, dwClientId, 0, 0};
    if (m_lpEventFunc) m_lpEventFunc(&Event, m_lpEventData);
    KIVO_EXIT_VOID(2);
}

// Called from the control thread on a close request and from a delivery thread that drops its
// client, so the owner's callback may run on either.
void CPipeSv::Notify_Disconnected(DWORD dwClientId) {
    KIVO_ENTER(2);
    PIPE_EVENT Event{PIPEEVENT_DISCONNECTED, dwClientId, 0, 0};
    if (m_lpEventFunc) m_lpEventFunc(&Event, m_lpEventData);
    KIVO_EXIT_VOID(2);
}

// Copies the message once into a shared block behind a PIPE_DATA_HDR with client id 0 and size
// dwLen, and every addressed session queues a reference to that block. Slot i is the session's
// index in sessions, which matches the COMPLETION vectors.
DWORD CPipeSv::Enqueue(const std::vector<SESSION_PTR>& sessions, const void* lpBuf, DWORD dwLen,
                       const std::shared_ptr<COMPLETION>& done) {
    std::shared_ptr<std::vector<BYTE>> block;
    try {
        block = std::make_shared<std::vector<BYTE>>(sizeof(PIPE_DATA_HDR) + size_t(dwLen));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    PIPE_DATA_HDR Hdr{0, dwLen};
    std::memcpy(block->data(), &Hdr, sizeof(Hdr));
    if (dwLen) std::memcpy(block->data() + sizeof(Hdr), lpBuf, dwLen);
    for (size_t i = 0; i < sessions.size(); ++i) {
        PIPE_SESSION& s = *sessions[i];
        DELIVERY late;
        bool bDropped = false, bStopped = false;
        {
            std::lock_guard<std::mutex> lock(s.mtx);
            if (s.bStop) {
                bStopped = true;
            } else {
                if (s.queue.size() >= kClientQueueMax) {   // a client this far behind gets the newest
                    // The evicted delivery is completed with ERROR_PIPE_BUSY after the lock is
                    // released.
                    late = std::move(s.queue.front());
                    s.queue.pop_front();
                    bDropped = true;
                }
                try {
                    s.queue.push_back(DELIVERY{block, done, i});
                } catch (const std::bad_alloc&) {
                    bStopped = true;
                }
            }
        }
        // Completions run after s.mtx is released, so a session mutex and a COMPLETION mutex are
        // never held together here.
        s.cv.notify_one();
        if (bDropped) {
            KIVO_TRACE(0, u"Client %u is behind: its oldest message was dropped.", s.dwClientId);
            Complete(late.done, late.slot, ERROR_PIPE_BUSY, 0);
        }
        // A stopped session's slot completes at once, so the waiter is not left on a thread that
        // will never run it.
        if (bStopped) Complete(done, i, ERROR_INVALID_HANDLE, 0);
    }
    return ERROR_SUCCESS;
}

// Queues without waiting; PIPE_CLIENT_ALL with no sessions returns ERROR_SUCCESS having queued
// nothing.
DWORD CPipeSv::Post(DWORD dwClientId, const void* lpBuf, DWORD dwLen) {
    KIVO_ENTER(2);
    if (!lpBuf) {
        KIVO_NULL_ARG(2, u"lpBuf");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    std::vector<SESSION_PTR> sessions;
    try {
        CStackLock lock(&m_csSession);
        for (const SESSION_PTR& s : m_Sessions)
            if (dwClientId == PIPE_CLIENT_ALL || s->dwClientId == dwClientId) sessions.push_back(s);
    } catch (const std::bad_alloc&) {
        KIVO_RETURN(2, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    if (dwClientId != PIPE_CLIENT_ALL && sessions.empty()) {
        KIVO_TRACE(0, u"Invalid Client:%d", int(dwClientId));
        KIVO_RETURN(2, ERROR_INVALID_HANDLE);
    }
    KIVO_RETURN(2, Enqueue(sessions, lpBuf, dwLen, nullptr));
}

DWORD CPipeSv::Send(DWORD dwClientId, const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort) {
    KIVO_ENTER(2);
    if (!lpBuf) {
        KIVO_NULL_ARG(2, u"lpBuf");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpdwRetcode) {
        KIVO_NULL_ARG(2, u"lpdwRetcode");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (dwClientId == PIPE_CLIENT_ALL) KIVO_RETURN(2, SendAll(lpBuf, dwLen, lpdwRetcode, hAbort));
    KIVO_RETURN(2, SendAndWait(dwClientId, lpBuf, dwLen, lpdwRetcode, hAbort));
}

DWORD CPipeSv::SendAll(const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort) {
    KIVO_ENTER(2);
    if (!lpBuf) {
        KIVO_NULL_ARG(2, u"lpBuf");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpdwRetcode) {
        KIVO_NULL_ARG(2, u"lpdwRetcode");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    *lpdwRetcode = 0;
    KIVO_RETURN(2, SendAndWait(PIPE_CLIENT_ALL, lpBuf, dwLen, lpdwRetcode, hAbort));
}

// Send and SendAll: queue for the addressed sessions and wait for every delivery.
DWORD CPipeSv::SendAndWait(DWORD dwClientId, const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort) {
    std::vector<SESSION_PTR> sessions;
    std::shared_ptr<COMPLETION> done;
    try {
        {
            CStackLock lock(&m_csSession);
            for (const SESSION_PTR& s : m_Sessions)
                if (dwClientId == PIPE_CLIENT_ALL || s->dwClientId == dwClientId) sessions.push_back(s);
        }
        done = std::make_shared<COMPLETION>();
        // pending starts at the number of sessions snapshotted, and each delivery's Complete takes
        // one off.
        done->pending = sessions.size();
        done->results.assign(sessions.size(), ERROR_SUCCESS);
        done->acks.assign(sessions.size(), 0);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (dwClientId != PIPE_CLIENT_ALL && sessions.empty()) {
        KIVO_TRACE(0, u"Invalid Client:%d", int(dwClientId));
        return ERROR_INVALID_HANDLE;
    }
    // With PIPE_CLIENT_ALL and no sessions there is nothing to wait for.
    if (sessions.empty()) return ERROR_SUCCESS;
    const DWORD dwRet = Enqueue(sessions, lpBuf, dwLen, done);
    if (dwRet != ERROR_SUCCESS) return dwRet;
    std::unique_lock<std::mutex> lock(done->mtx);
    while (done->pending != 0) {
        // Without hAbort the wait has no limit; with it, the event is polled every 50 ms.
        if (!hAbort) {
            done->cv.wait(lock);
            continue;
        }
        done->cv.wait_for(lock, std::chrono::milliseconds(50));
        // On abort, queued deliveries still run later. Their Complete calls still find the
        // COMPLETION, which their own shared references keep alive.
        if (done->pending != 0 && WaitForSingleObject(hAbort, 0) == WAIT_OBJECT_0) return ERROR_OPERATION_ABORTED;
    }
    if (dwClientId != PIPE_CLIENT_ALL) {
        *lpdwRetcode = done->acks[0];
        return done->results[0];
    }
    DWORD dwResult = ERROR_SUCCESS;
    // *lpdwRetcode ends as the ack of the last successful session and the result as the last
    // failure. Results OK (ack 5), ERROR_FILE_NOT_FOUND, OK (ack 7) give ack 7 and
    // ERROR_FILE_NOT_FOUND.
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (done->results[i] == ERROR_SUCCESS) *lpdwRetcode = done->acks[i];
        else dwResult = done->results[i];
    }
    return dwResult;
}

void CPipeSv::Finalize(HANDLE hAbort) {
    KIVO_ENTER(2);
    // The control pipe stops first (its connection threads with it), so no session can be added after
    // the sessions are closed.
    m_CtrlPipe.Finalize(hAbort);
    CloseAllSession(hAbort);
    CPipeRecv::Finalize(hAbort);
    // Callbacks are cleared only after every session thread has been joined, so a disconnect
    // raised during shutdown still reaches the owner.
    m_lpEventFunc = nullptr;
    m_lpEventData = nullptr;
    m_lpDataFunc = nullptr;
    m_lpDataData = nullptr;
    KIVO_FINALIZED(u"CPipeSv");
    KIVO_EXIT_VOID(2);
}
