// CPipe: one endpoint of the one-message-per-connection pipe transport.
#include "kivo/Pipe.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "kivo/platform/clock.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

using kivo::platform::PipeConnection;
using kivo::platform::U16Copy;
using kivo::platform::U16LenMax;

// What the connection threads of a concurrently serving endpoint share with it. Held by each thread too,
// so that the last one to end may still signal it after the endpoint has gone.
struct CPipe::ServeState {
    std::mutex mtx;
    std::condition_variable cv;
    unsigned inFlight = 0;
    std::map<DWORD, unsigned> perUser;   // connections being served, by account
    // Connections of an account that has all its places taken: served by its threads in turn.
    std::map<DWORD, std::deque<PipeConnection>> waiting;
};

namespace {

// The connection a connection thread serves, for Receive, SendAck and GetPeerCredentials.
struct ThreadConnection {
    const CPipe* owner = nullptr;
    PipeConnection* conn = nullptr;
    ULONGLONG deadline = 0;   // tick count by which its message must have come
};
thread_local ThreadConnection t_conn;

}  // namespace

void CPipe::SetSendLimits(DWORD dwAckTimeoutMs, int nConnectAttempts) {
    m_dwAckTimeoutMs = dwAckTimeoutMs;
    m_nConnectAttempts = nConnectAttempts < 1 ? 1 : nConnectAttempts;
}

void CPipe::SetConcurrency(unsigned nMax, unsigned nPerUser, DWORD dwDeadlineMs) {
    m_nServeMax = nMax < 1 ? 1 : nMax;
    if (m_nServeMax > 1 && !m_pServe) m_pServe = std::make_shared<ServeState>();
    m_nServePerUser = nPerUser;
    m_dwServeDeadlineMs = dwDeadlineMs;
}

CPipe::~CPipe() {
    if (m_bInitialized || m_Pipe.IsOpen() || m_Client.IsOpen()) Finalize(nullptr);
}

DWORD CPipe::Initialize(DWORD dwType, LPCWSTR lpszPipeName, LPPIPEFUNC lpFunc, LPVOID lpData) {
    KIVO_ENTER(2);
    if (m_bInitialized || m_Pipe.IsOpen() || m_Client.IsOpen()) KIVO_RETURN(2, ERROR_PIPE_BUSY);
    if (!lpszPipeName) {
        KIVO_NULL_ARG(2, u"lpszPipeName");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (dwType != PIPE_TYPE_RECEIVE && dwType != PIPE_TYPE_SEND) KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    if (dwType == PIPE_TYPE_RECEIVE && !lpFunc) {
        KIVO_NULL_ARG(2, u"lpFunc");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    // The name and the name plus the lock's two-letter suffix must fit 259 characters.
    const size_t len = U16LenMax(lpszPipeName, PIPE_NAME_MAX);
    if (len + 2 > PIPE_NAME_MAX - 1) KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    std::string path;
    DWORD dwRet = kivo::platform::ParsePipeName(std::u16string_view(lpszPipeName, len), &path);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(2, u"Invalid pipe name:%s", lpszPipeName);
        KIVO_RETURN(2, dwRet);
    }

    WCHAR szLockMutexName[PIPE_NAME_MAX];
    kivo::platform::U16Printf(szLockMutexName, PIPE_NAME_MAX, u"%s%s", lpszPipeName,
                              dwType == PIPE_TYPE_RECEIVE ? u"sv" : u"cl");
    KIVO_TRACE(2, u"szLockMutexName:%s", szLockMutexName);
    // The lock serialises this endpoint's own threads only. A lock other processes could open would let
    // any local user hold it and stall this endpoint (and the service behind it); the transport itself
    // serves one sender at a time and tells the others it is busy.
    dwRet = m_Lock.InitializeLocal(szLockMutexName, 0);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Lock.Initialize(). (code:%u)", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    KIVO_TRACE(2, u"m_Lock.Initialize Success");

    U16Copy(m_szName, PIPE_NAME_MAX, lpszPipeName);
    m_dwType = dwType;
    if (dwType == PIPE_TYPE_RECEIVE) {
        m_lpFunc = lpFunc;
        m_lpData = lpData;
        dwRet = Create();
        // Initialised before the receive thread starts: a message arriving at once must find the pipe ready.
        if (dwRet == ERROR_SUCCESS) {
            m_bInitialized = 1;
            dwRet = ReceiveStart();
        }
        if (dwRet != ERROR_SUCCESS) {
            Finalize(nullptr);
            KIVO_RETURN(2, dwRet);
        }
    }
    m_bInitialized = 1;
    KIVO_RETURN(2, ERROR_SUCCESS);
}

DWORD CPipe::Create() {
    KIVO_ENTER(2);
    // Everyone may connect: the socket is 0666 in a folder every user can reach.
    const DWORD dwRet = m_Pipe.Create(m_szName);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in CreateNamedPipe(). (code:%u)", dwRet);
        KIVO_RETURN(2, ERROR_INVALID_HANDLE);
    }
    KIVO_TRACE(2, u"Created:%s", m_szName);
    KIVO_RETURN(2, ERROR_SUCCESS);
}

DWORD CPipe::ReceiveStart() {
    KIVO_ENTER(2);
    const DWORD dwRet = m_Receiver.Initialize(ReceiveThread, this);
    if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in m_Receiver.Initialize(). (code:%u)", dwRet);
    KIVO_RETURN(2, dwRet);
}

// The accept loop: one connection at a time, or each on a thread of its own (SetConcurrency), until the
// terminate event is set. Connections of an account the endpoint does not talk to are closed unread.
DWORD CPipe::ReceiveThread(LPVOID lpData) {
    CPipe* pThis = static_cast<CPipe*>(lpData);
    KIVO_ENTER(2);
    const HANDLE hTerminate = pThis->m_Receiver.GetTerminateEvent();
    DWORD dwRet = ERROR_SUCCESS;
    for (;;) {
        dwRet = pThis->m_Pipe.Accept(&pThis->m_Server, hTerminate);
        if (dwRet == ERROR_OPERATION_ABORTED) {
            KIVO_TRACE(2, u"thread terminating event.");
            pThis->m_Server.Close();
            dwRet = ERROR_SUCCESS;
            break;
        }
        if (dwRet != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in ConnectNamedPipe(). code:%u", dwRet);
            break;
        }
        uint32_t pid = 0, uid = 0, gid = 0;
        if (pThis->m_Server.GetPeerCredentials(&pid, &uid, &gid) != ERROR_SUCCESS) uid = kAnyPeer;
        const DWORD dwPeer = pThis->m_dwPeerUid;
        if (dwPeer != kAnyPeer && uid != dwPeer) {
            KIVO_TRACE(0, u"Refused a connection of user %u (pid %u) on %s.", uid, pid, pThis->m_szName);
            pThis->m_Server.Close();
            continue;
        }
        if (pThis->ServesConcurrently()) {
            if (!pThis->ServeOnThread(std::move(pThis->m_Server), uid, hTerminate)) {
                if (WaitForSingleObject(hTerminate, 0) == WAIT_OBJECT_0) break;
            }
            continue;
        }
        if (pThis->m_lpFunc) {
            KIVO_TRACE(2, u"Call callback-function.");
            pThis->m_lpFunc(pThis->m_lpData);
        } else {
            KIVO_TRACE(2, u"Callback-function is not defined.");
        }
        pThis->m_Server.Close();   // disconnect; the next sender may come
    }
    // Connection threads see the terminate event too and end within their deadline.
    if (pThis->m_pServe) {
        std::unique_lock<std::mutex> lock(pThis->m_pServe->mtx);
        pThis->m_pServe->cv.wait(lock, [&] { return pThis->m_pServe->inFlight == 0; });
    }
    KIVO_RETURN(2, dwRet);
}

bool CPipe::ServeOnThread(PipeConnection&& conn, DWORD dwUid, HANDLE hTerminate) {
    std::shared_ptr<ServeState> state = m_pServe;
    {
        std::unique_lock<std::mutex> lock(state->mtx);
        if (dwUid != 0 && m_nServePerUser != 0 && state->perUser[dwUid] >= m_nServePerUser) {
            // That account's threads take it up in turn, each within its deadline; past a bound it is closed.
            std::deque<PipeConnection>& waiting = state->waiting[dwUid];
            if (waiting.size() >= kServeWaitingPerUser) {
                KIVO_TRACE(0, u"Too many connections of user %u on %s: closed one.", dwUid, m_szName);
                conn.Close();
                return false;
            }
            waiting.push_back(std::move(conn));
            return true;
        }
        // A place frees within one deadline; look at the terminate event meanwhile.
        while (state->inFlight >= m_nServeMax) {
            state->cv.wait_for(lock, std::chrono::milliseconds(50));
            if (WaitForSingleObject(hTerminate, 0) == WAIT_OBJECT_0) {
                conn.Close();
                return false;
            }
        }
        ++state->inFlight;
        ++state->perUser[dwUid];
    }
    try {
        std::thread([this, state, dwUid, hTerminate, c = std::move(conn)]() mutable {
            for (;;) {
                t_conn = ThreadConnection{this, &c, GetTickCount64() + m_dwServeDeadlineMs};
                if (m_lpFunc) m_lpFunc(m_lpData);
                t_conn = ThreadConnection{};
                c.Close();
                std::lock_guard<std::mutex> lock(state->mtx);
                auto it = state->waiting.find(dwUid);
                if (it != state->waiting.end()) {
                    if (WaitForSingleObject(hTerminate, 0) != WAIT_OBJECT_0) {
                        c = std::move(it->second.front());
                        it->second.pop_front();
                        if (it->second.empty()) state->waiting.erase(it);
                        continue;
                    }
                    state->waiting.erase(it);   // closes them
                }
                if (--state->perUser[dwUid] == 0) state->perUser.erase(dwUid);
                --state->inFlight;
                state->cv.notify_all();
                return;
            }
        }).detach();
    } catch (const std::system_error&) {
        KIVO_TRACE(0, u"Error in starting a connection thread on %s.", m_szName);
        std::lock_guard<std::mutex> lock(state->mtx);
        if (--state->perUser[dwUid] == 0) state->perUser.erase(dwUid);
        --state->inFlight;
        return false;
    }
    return true;
}

PipeConnection& CPipe::ServedConnection(DWORD* lpdwTimeoutMs, DWORD dwDefaultMs) {
    if (t_conn.owner == this && t_conn.conn) {
        const ULONGLONG now = GetTickCount64();
        const ULONGLONG left = t_conn.deadline > now ? t_conn.deadline - now : 0;
        *lpdwTimeoutMs = left < dwDefaultMs ? DWORD(left) : dwDefaultMs;
        return *t_conn.conn;
    }
    *lpdwTimeoutMs = dwDefaultMs;
    return m_Server;
}

DWORD CPipe::Connect() {
    KIVO_ENTER(2);
    if (m_Client.IsOpen()) KIVO_RETURN(2, ERROR_ALREADY_EXISTS);
    for (int attempt = 0; attempt < m_nConnectAttempts; ++attempt) {
        // The first attempt does not wait; after a busy answer each attempt waits up to 1000 ms for the
        // receiver to take a sender off its queue.
        const DWORD dwRet = m_Client.Connect(m_szName, attempt == 0 ? 0 : kBusyWaitMs);
        if (dwRet == ERROR_SUCCESS) {
            // The listener's account, as it was when it started listening.
            const DWORD dwPeer = m_dwPeerUid;
            uint32_t pid = 0, uid = 0, gid = 0;
            if (dwPeer != kAnyPeer &&
                (m_Client.GetPeerCredentials(&pid, &uid, &gid) != ERROR_SUCCESS || uid != dwPeer)) {
                KIVO_TRACE(0, u"%s is served by user %u (pid %u), not by user %u.", m_szName, uid, pid, dwPeer);
                m_Client.Close();
                KIVO_RETURN(2, ERROR_INVALID_OWNER);
            }
            KIVO_TRACE(2, u"Connected:%s", m_szName);
            KIVO_RETURN(2, ERROR_SUCCESS);
        }
        if (dwRet != ERROR_PIPE_BUSY) {
            KIVO_TRACE(0, u"Error in CreateFile(). (code:%u)", dwRet);
            KIVO_RETURN(2, dwRet);
        }
        KIVO_TRACE(2, u"ERROR_PIPE_BUSY");
    }
    KIVO_RETURN(2, ERROR_PIPE_BUSY);
}

DWORD CPipe::Send(const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort) {
    KIVO_ENTER(2);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpBuf) {
        KIVO_NULL_ARG(2, u"lpBuf");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpdwRetcode) {
        KIVO_NULL_ARG(2, u"lpdwRetcode");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    DWORD dwRet = m_Lock.Lock(hAbort);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Lock.Lock(). (code:%u)", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    dwRet = Connect();
    if (dwRet != ERROR_SUCCESS) {
        m_Lock.Unlock();
        KIVO_RETURN(2, dwRet);
    }

    *lpdwRetcode = 2;
    KIVO_TRACE(2, u"Send to %s.", m_szName);
    dwRet = m_Client.Write(lpBuf, dwLen, hAbort, m_dwAckTimeoutMs < kWriteTimeoutMs ? m_dwAckTimeoutMs : kWriteTimeoutMs);
    if (dwRet == ERROR_SUCCESS) dwRet = m_Client.EndMessage();
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in WriteFile(). (code:%u)", dwRet);
        m_Client.Close();
        m_Lock.Unlock();
        KIVO_RETURN(2, dwRet);
    }

    *lpdwRetcode = 3;
    KIVO_TRACE(2, u"wait for ACK...");
    DWORD dwAck = 0;
    size_t got = 0;
    dwRet = m_Client.Read(&dwAck, sizeof(dwAck), &got, hAbort, m_dwAckTimeoutMs);
    if (dwRet == ERROR_SUCCESS && got != sizeof(dwAck)) dwRet = ERROR_BROKEN_PIPE;   // closed without answer
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in ReadFile(). (code:%u)", dwRet);
        m_Client.Close();
        m_Lock.Unlock();
        KIVO_RETURN(2, dwRet);
    }
    *lpdwRetcode = dwAck;
    KIVO_TRACE(2, u"Received ACK.");
    m_Client.Close();
    m_Lock.Unlock();
    KIVO_RETURN(2, ERROR_SUCCESS);
}

DWORD CPipe::SendRequest(DWORD dwRequest, LPCWSTR lpszName, DWORD dwValue, DWORD* lpdwRetCode, HANDLE hAbort) {
    KIVO_ENTER(2);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpdwRetCode) {
        KIVO_NULL_ARG(2, u"lpdwRetCode");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    *lpdwRetCode = 0;
    DWORD dwRet = m_Lock.Lock(hAbort);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Lock.Lock(). (code:%u)", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    // Header, then the name with its NUL, or the u32 value.
    const size_t nameLen = lpszName ? U16LenMax(lpszName, PIPE_NAME_MAX) : 0;
    const size_t total = lpszName ? nameLen * 2 + 10 : 12;
    BYTE* pBlock = new (std::nothrow) BYTE[total];
    if (!pBlock) {
        m_Lock.Unlock();
        KIVO_RETURN(2, ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memset(pBlock, 0, total);
    PIPE_REQUEST_HDR hdr{dwRequest, DWORD(total - sizeof(PIPE_REQUEST_HDR))};
    std::memcpy(pBlock, &hdr, sizeof(hdr));
    if (lpszName)
        std::memcpy(pBlock + sizeof(hdr), lpszName, nameLen * 2);   // the NUL is already there
    else
        std::memcpy(pBlock + sizeof(hdr), &dwValue, sizeof(dwValue));
    dwRet = Send(pBlock, DWORD(total), lpdwRetCode, hAbort);
    delete[] pBlock;
    m_Lock.Unlock();
    KIVO_RETURN(2, dwRet);
}

DWORD CPipe::Receive(void* lpBuf, DWORD dwSize, DWORD* lpdwRead, HANDLE hAbort) {
    KIVO_ENTER(2);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    if (!lpBuf) {
        KIVO_NULL_ARG(2, u"lpBuf");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    DWORD dwTimeout = 0;
    kivo::platform::PipeConnection& conn = ServedConnection(&dwTimeout, kReceiveTimeoutMs);
    // A connection thread's connection is its own: no lock is needed around it.
    const bool bLock = &conn == &m_Server;
    if (!m_Pipe.IsOpen() || !conn.IsOpen()) KIVO_RETURN(2, ERROR_INVALID_HANDLE);
    DWORD dwRet = bLock ? m_Lock.Lock(hAbort) : ERROR_SUCCESS;
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Lock.Lock(). (code:%u)", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    KIVO_TRACE(2, u"Read from %s.", m_szName);
    size_t got = 0;
    dwRet = conn.Read(lpBuf, dwSize, &got, hAbort, dwTimeout);
    if (dwRet == ERROR_SUCCESS && got == 0 && dwSize != 0) dwRet = ERROR_BROKEN_PIPE;   // nothing came
    if (lpdwRead) *lpdwRead = DWORD(got);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in ReadFile(). (code:%u)", dwRet);
        conn.Close();
        if (bLock) m_Lock.Unlock();
        KIVO_RETURN(2, dwRet);
    }
    if (bLock) m_Lock.Unlock();
    KIVO_RETURN(2, ERROR_SUCCESS);
}

DWORD CPipe::SendAck(DWORD dwValue, HANDLE hAbort) {
    KIVO_ENTER(2);
    if (!m_bInitialized) {
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    DWORD dwTimeout = 0;
    kivo::platform::PipeConnection& conn = ServedConnection(&dwTimeout, kWriteTimeoutMs);
    const bool bLock = &conn == &m_Server;
    if (!bLock) dwTimeout = kWriteTimeoutMs;   // four bytes always fit: the deadline is for what the peer sends
    if (!m_Pipe.IsOpen() || !conn.IsOpen()) KIVO_RETURN(2, ERROR_INVALID_HANDLE);
    KIVO_TRACE(2, u"Snd ACK to %s.", m_szName);
    DWORD dwRet = bLock ? m_Lock.Lock(hAbort) : ERROR_SUCCESS;
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Lock.Lock(). (code:%u)", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    dwRet = conn.Write(&dwValue, sizeof(dwValue), hAbort, dwTimeout);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in WriteFile(). (code:%u)", dwRet);
        conn.Close();
        if (bLock) m_Lock.Unlock();
        KIVO_RETURN(2, dwRet);
    }
    if (bLock) m_Lock.Unlock();
    KIVO_RETURN(2, ERROR_SUCCESS);
}

DWORD CPipe::GetPeerCredentials(DWORD* lpdwPid, DWORD* lpdwUid) const {
    const kivo::platform::PipeConnection& conn =
        t_conn.owner == this && t_conn.conn ? *t_conn.conn : m_Server;
    if (!conn.IsOpen()) return ERROR_INVALID_HANDLE;
    uint32_t pid = 0, uid = 0, gid = 0;
    const uint32_t dwRet = conn.GetPeerCredentials(&pid, &uid, &gid);
    if (dwRet == ERROR_SUCCESS) {
        if (lpdwPid) *lpdwPid = pid;
        if (lpdwUid) *lpdwUid = uid;
    }
    return dwRet;
}

void CPipe::Close() {
    KIVO_ENTER(2);
    m_Server.Close();
    m_Pipe.Close();
    m_Client.Close();   // a socket has nothing to flush
    KIVO_EXIT_VOID(2);
}

void CPipe::Finalize(HANDLE hAbort) {
    KIVO_ENTER(2);
    m_bInitialized = 0;
    // Ask the receiver thread to stop first: a callback blocked on a slow sender (holding the lock)
    // gives up at once instead of keeping Finalize waiting for the lock.
    if (HANDLE hTerminate = m_Receiver.GetTerminateEvent()) SetEvent(hTerminate);
    m_Lock.Lock(hAbort);   // result ignored: a failed wait must not keep the endpoint alive
    m_Receiver.Terminate();
    Close();
    m_Receiver.Finalize();
    m_Lock.Unlock();
    m_Lock.Close();
    m_szName[0] = 0;
    m_dwType = 0;
    m_lpFunc = nullptr;
    m_lpData = nullptr;
    m_dwPeerUid = kAnyPeer;
    KIVO_EXIT_VOID(2);
}
