// CPipeSv: control and data pipes of the server, and the client sessions.
#include "kivo/PipeSv.h"

#include <cstring>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"


CPipeSv::CPipeSv() {
    InitializeCriticalSection(&m_csSend);
    InitializeCriticalSection(&m_csSession);
}

CPipeSv::~CPipeSv() {
    Finalize(nullptr);
    DeleteCriticalSection(&m_csSession);
    DeleteCriticalSection(&m_csSend);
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
    m_lpEventFunc = lpFunc;
    m_lpEventData = lpData;

    WCHAR szPipeName[PIPE_NAME_MAX];
    kivo::platform::U16Printf(szPipeName, PIPE_NAME_MAX, u"%s%s", PIPE_NAME_PREFIX_DATA, lpszSuffix);
    DWORD dwRet = CPipeRecv::Initialize(szPipeName, OnDataRecv, this);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in CPipeRecv::Initialize(). (code:%u)", dwRet);
        Finalize(nullptr);
        KIVO_RETURN(2, dwRet);
    }
    kivo::platform::U16Printf(szPipeName, PIPE_NAME_MAX, u"%s%s", PIPE_NAME_PREFIX_CTRL, lpszSuffix);
    dwRet = m_CtrlPipe.Initialize(PIPE_TYPE_RECEIVE, szPipeName, OnCtrlRecv, this);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_CtrlPipe.Initialize(). (code:%u)", dwRet);
        Finalize(nullptr);
        KIVO_RETURN(2, dwRet);
    }
    KIVO_INITIALIZED(u"CPipeSv");
    KIVO_RETURN(2, ERROR_SUCCESS);
}

DWORD CPipeSv::OnDataRecv(PIPE_EVENT* pEvent, LPVOID lpData) {
    CPipeSv* pThis = static_cast<CPipeSv*>(lpData);
    KIVO_ENTER(2);
    if (!pEvent) KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    if (pEvent->dwEvent == PIPEEVENT_VALIDATE) {
        EnterCriticalSection(&pThis->m_csSession);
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
    const DWORD dwDataBytes = dwRead - DWORD(sizeof(Hdr));

    switch (Hdr.dwRequest) {
        case PIPEREQUEST_CONNECT: {
            KIVO_TRACE(2, u"PIPEREQUEST_CONNECT");
            DWORD dwClientId = 0;
            dwRet = ERROR_INVALID_DATA;
            if (Hdr.dwDataSize > 1) {
                // The name ends at its NUL and never beyond the bytes that came.
                WCHAR szName[(PIPE_CTRL_MAX_MESSAGE - sizeof(PIPE_REQUEST_HDR)) / 2 + 1] = {};
                std::memcpy(szName, pReqData, (dwDataBytes / 2) * 2);
                dwRet = pThis->CheckRegistrant(szName);
                if (dwRet == ERROR_SUCCESS) dwRet = pThis->CreateSession(szName, &dwClientId, hAbort);
                if (dwRet != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in CreateSession(). (code:%u)", dwRet);
            }
            if (dwRet == ERROR_SUCCESS) {
                ctrl.SendAck(dwClientId, hAbort);
                pThis->Notify_Connected(dwClientId);
            } else {
                ctrl.SendAck(0, hAbort);
            }
            break;
        }
        case PIPEREQUEST_CLOSE: {
            KIVO_TRACE(2, u"PIPEREQUEST_CLOSE");
            if (Hdr.dwDataSize == sizeof(DWORD) && dwRead == sizeof(Hdr) + sizeof(DWORD)) {
                DWORD dwClientId;
                std::memcpy(&dwClientId, pReqData, sizeof(dwClientId));
                dwRet = pThis->CloseSession(dwClientId, hAbort);
                if (dwRet == ERROR_SUCCESS) {
                    ctrl.SendAck(PIPEACK_CTRL_CLOSED, hAbort);
                    pThis->Notify_Disconnected(dwClientId);
                } else {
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

DWORD CPipeSv::CheckRegistrant(LPCWSTR lpszPipeName) {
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
    KIVO_RETURN(2, ERROR_SUCCESS);
}

DWORD CPipeSv::CreateSession(LPCWSTR lpszPipeName, DWORD* lpdwClientHandle, HANDLE hAbort) {
    KIVO_ENTER(2);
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

    // Sends wait while the new pipe is made (sessions are made on the control thread only, one at a time).
    CStackLock send(&m_csSend);
    DWORD dwClientId = 0;
    {
        CStackLock lock(&m_csSession);
        for (DWORD id = 1; id <= PIPE_MAX_CLIENTS && dwClientId == 0; ++id)
            if (!LookupClientHandle(id)) dwClientId = id;
    }
    if (dwClientId == 0) {
        KIVO_TRACE(0, u"No free client id.");
        KIVO_RETURN(2, ERROR_PIPE_BUSY);
    }
    CPipe* pPipe = new (std::nothrow) CPipe;
    if (!pPipe) KIVO_RETURN(2, ERROR_NOT_ENOUGH_MEMORY);
    DWORD dwRet = ERROR_PIPE_BUSY;
    for (int attempt = 0; attempt < 10; ++attempt) {
        dwRet = pPipe->Initialize(PIPE_TYPE_SEND, lpszPipeName, nullptr, nullptr);
        if (dwRet != ERROR_PIPE_BUSY) break;
        if (hAbort && WaitForSingleObject(hAbort, 1000) == WAIT_OBJECT_0) {
            dwRet = ERROR_OPERATION_ABORTED;
            break;
        }
        if (!hAbort) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in CPipe::Initialize(). (code:%u)", dwRet);
        pPipe->Finalize(hAbort);
        delete pPipe;
        KIVO_RETURN(2, dwRet);
    }
    PIPE_SESSION* pSession = nullptr;
    {
        CStackLock lock(&m_csSession);
        try {
            m_Sessions.push_back(PIPE_SESSION{dwClientId, pPipe});
            pSession = &m_Sessions.back();
            ++m_dwCount;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!pSession) {
        pPipe->Finalize(hAbort);
        delete pPipe;
        KIVO_RETURN(2, ERROR_NOT_ENOUGH_MEMORY);
    }
    *lpdwClientHandle = dwClientId;
    KIVO_TRACE(2, u"Session:%u %s", dwClientId, lpszPipeName);
    KIVO_RETURN(2, ERROR_SUCCESS);
}

DWORD CPipeSv::CloseSession(DWORD dwClientId, HANDLE hAbort) {
    KIVO_ENTER(2);
    if (dwClientId == 0 || dwClientId == PIPE_CLIENT_ALL) KIVO_RETURN(2, ERROR_INVALID_HANDLE);
    CStackLock send(&m_csSend);   // no send is using the pipe while it goes
    CPipe* pPipe = nullptr;
    bool found = false;
    {
        CStackLock lock(&m_csSession);
        for (auto it = m_Sessions.begin(); it != m_Sessions.end(); ++it) {
            if (it->dwClientId != dwClientId) continue;
            pPipe = it->pPipe;
            m_Sessions.erase(it);
            --m_dwCount;
            found = true;
            break;
        }
    }
    if (!found) KIVO_RETURN(2, ERROR_INVALID_HANDLE);
    if (pPipe) {
        pPipe->Finalize(hAbort);
        delete pPipe;
    } else {
        KIVO_TRACE(2, u"pPipe is not exist!");
    }
    KIVO_RETURN(2, ERROR_SUCCESS);
}

DWORD CPipeSv::CloseAllSession(HANDLE hAbort) {
    KIVO_ENTER(2);
    CStackLock send(&m_csSend);
    std::list<PIPE_SESSION> sessions;
    {
        CStackLock lock(&m_csSession);
        sessions.swap(m_Sessions);
        m_dwCount = 0;
    }
    for (PIPE_SESSION& s : sessions) {
        if (s.pPipe) {
            s.pPipe->Finalize(hAbort);
            delete s.pPipe;
        } else {
            KIVO_TRACE(2, u"pPipe is not exist!");
        }
    }
    KIVO_RETURN(2, ERROR_INVALID_HANDLE);
}

CPipeSv::PIPE_SESSION* CPipeSv::LookupClientHandle(DWORD dwClientId) {
    CStackLock lock(&m_csSession);
    for (PIPE_SESSION& s : m_Sessions)
        if (s.dwClientId == dwClientId) return &s;
    return nullptr;
}

DWORD CPipeSv::GetClientCount() {
    CStackLock lock(&m_csSession);
    return m_dwCount;
}

void CPipeSv::Notify_Connected(DWORD dwClientId) {
    KIVO_ENTER(2);
    PIPE_EVENT Event{PIPEEVENT_CONNECTED, dwClientId, 0, 0};
    if (m_lpEventFunc) m_lpEventFunc(&Event, m_lpEventData);
    KIVO_EXIT_VOID(2);
}

void CPipeSv::Notify_Disconnected(DWORD dwClientId) {
    KIVO_ENTER(2);
    PIPE_EVENT Event{PIPEEVENT_DISCONNECTED, dwClientId, 0, 0};
    if (m_lpEventFunc) m_lpEventFunc(&Event, m_lpEventData);
    KIVO_EXIT_VOID(2);
}

DWORD CPipeSv::send_hdr_data(CPipe* pPipe, const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort) {
    KIVO_ENTER(2);
    if (!pPipe) {
        KIVO_TRACE(0, u"pPipe is NULL.");
        KIVO_RETURN(2, ERROR_INVALID_HANDLE);
    }
    const size_t total = sizeof(PIPE_DATA_HDR) + size_t(dwLen);
    BYTE* pBlock = new (std::nothrow) BYTE[total];
    if (!pBlock) KIVO_RETURN(2, ERROR_NOT_ENOUGH_MEMORY);
    PIPE_DATA_HDR Hdr{0, dwLen};
    std::memcpy(pBlock, &Hdr, sizeof(Hdr));
    if (dwLen) std::memcpy(pBlock + sizeof(Hdr), lpBuf, dwLen);
    const DWORD dwRet = pPipe->Send(pBlock, DWORD(total), lpdwRetcode, hAbort);
    delete[] pBlock;
    KIVO_RETURN(2, dwRet);
}

// A client found gone: its session ends and the owner hears of it (on the sending thread).
void CPipeSv::DropSession(DWORD dwClientId, HANDLE hAbort) {
    if (CloseSession(dwClientId, hAbort) == ERROR_SUCCESS) Notify_Disconnected(dwClientId);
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

    CStackLock send(&m_csSend);
    CPipe* pPipe = nullptr;
    {
        CStackLock lock(&m_csSession);
        PIPE_SESSION* pSession = LookupClientHandle(dwClientId);
        if (!pSession) {
            KIVO_TRACE(0, u"Invalid Client:%d", int(dwClientId));
            KIVO_RETURN(2, ERROR_INVALID_HANDLE);
        }
        pPipe = pSession->pPipe;
    }
    const DWORD dwRet = send_hdr_data(pPipe, lpBuf, dwLen, lpdwRetcode, hAbort);
    if (dwRet == ERROR_FILE_NOT_FOUND || dwRet == ERROR_INVALID_HANDLE) DropSession(dwClientId, hAbort);
    KIVO_RETURN(2, dwRet);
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
    // The sessions as they stand; none of their pipes can go while m_csSend is held.
    CStackLock send(&m_csSend);
    std::vector<PIPE_SESSION> sessions;
    try {
        CStackLock lock(&m_csSession);
        sessions.assign(m_Sessions.begin(), m_Sessions.end());
    } catch (const std::bad_alloc&) {
        KIVO_RETURN(2, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    DWORD dwResult = ERROR_SUCCESS;
    for (const PIPE_SESSION& s : sessions) {
        const DWORD dwClientId = s.dwClientId;
        DWORD dwAck = 0;
        const DWORD dwRet = send_hdr_data(s.pPipe, lpBuf, dwLen, &dwAck, hAbort);
        if (dwRet == ERROR_SUCCESS) *lpdwRetcode = dwAck;
        if (dwRet != ERROR_SUCCESS) {
            dwResult = dwRet;
            if (dwRet == ERROR_FILE_NOT_FOUND || dwRet == ERROR_INVALID_HANDLE) DropSession(dwClientId, hAbort);
        }
    }
    KIVO_RETURN(2, dwResult);
}

void CPipeSv::Finalize(HANDLE hAbort) {
    KIVO_ENTER(2);
    // The control pipe stops first, so no session can be added after the sessions are closed.
    m_CtrlPipe.Finalize(hAbort);
    CloseAllSession(hAbort);
    CPipeRecv::Finalize(hAbort);
    m_lpEventFunc = nullptr;
    m_lpEventData = nullptr;
    m_lpDataFunc = nullptr;
    m_lpDataData = nullptr;
    KIVO_FINALIZED(u"CPipeSv");
    KIVO_EXIT_VOID(2);
}
