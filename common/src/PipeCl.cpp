// CPipeCl: registration with the server, commands to it, and its messages.
#include "kivo/PipeCl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

// Unregisters only when one of the two sending pipes is still initialised, and passes no abort
// handle to Finalize.
CPipeCl::~CPipeCl() {
    if (m_CtrlPipe.IsInitialized() || m_DataPipe.IsInitialized()) Finalize(nullptr);
}

// Builds the prefix, then the suffix, then the process id zero-padded to eight hex digits. For
// example, suffix x with pid 0x1234 gives PIPE_NAME_PREFIX_DATA followed by x00001234. A null
// suffix counts as empty, and a null or zero-size buffer is left alone.
void CPipeCl::MakeOwnPipeName(LPCWSTR lpszSuffix, DWORD dwProcessId, WCHAR* lpszName, size_t cchName) {
    if (!lpszName || cchName == 0) return;
    kivo::platform::U16Printf(lpszName, cchName, u"%s%s%08x", PIPE_NAME_PREFIX_DATA, lpszSuffix ? lpszSuffix : u"",
                              dwProcessId);
}

// Checks that both service pipes belong to one trusted account, and in receive mode creates this
// process's own receive pipe. It then opens the data and control send pipes restricted to that
// account and registers over the control pipe. Receive mode needs both lpFunc and lpData. Every
// failure after the ownership check runs Finalize, so the object ends up unregistered.
DWORD CPipeCl::Initialize(DWORD dwMode, LPCWSTR lpszSuffix, DWORD* lpdwClientID, LPPIPEEVENTFUNC lpFunc,
                          LPVOID lpData, HANDLE hAbort) {
    KIVO_ENTER(2);
    if (dwMode != PIPECL_MODE_SEND_ONLY && dwMode != PIPECL_MODE_RECEIVE) KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    if (!lpszSuffix) {
        KIVO_NULL_ARG(2, u"lpszSuffix");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpdwClientID) {
        KIVO_NULL_ARG(2, u"lpdwClientID");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (dwMode == PIPECL_MODE_RECEIVE && !lpFunc) {
        KIVO_NULL_ARG(2, u"lpFunc");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (dwMode == PIPECL_MODE_RECEIVE && !lpData) {
        KIVO_NULL_ARG(2, u"lpData");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    // Already registered: a second call must not tear the registration down.
    if (m_CtrlPipe.IsInitialized() || m_DataPipe.IsInitialized()) KIVO_RETURN(2, ERROR_PIPE_BUSY);
    *lpdwClientID = 0;

    // The service's pipes must be the service's: sockets of root's (or of our own) account. Another user
    // may have put a socket of theirs in place of a stopped service's; nothing is sent to it, and the
    // service's account is the only one this client talks to from now on.
    WCHAR szCtrlName[PIPE_NAME_MAX], szDataName[PIPE_NAME_MAX];
    // Both names share the suffix; only the prefix tells the control pipe from the data pipe.
    kivo::platform::U16Printf(szCtrlName, PIPE_NAME_MAX, u"%s%s", PIPE_NAME_PREFIX_CTRL, lpszSuffix);
    kivo::platform::U16Printf(szDataName, PIPE_NAME_MAX, u"%s%s", PIPE_NAME_PREFIX_DATA, lpszSuffix);
    uint32_t dwServiceUid = 0, dwDataUid = 0;
    DWORD dwRet = kivo::platform::GetPipeOwner(szCtrlName, &dwServiceUid);
    if (dwRet == ERROR_SUCCESS) dwRet = kivo::platform::GetPipeOwner(szDataName, &dwDataUid);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in GetPipeOwner(). (code:%u)", dwRet);
        KIVO_RETURN(2, dwRet);
    }
    // The data pipe must have the same owner as the control pipe, and that owner must pass
    // IsTrustedPipeOwner. Otherwise ERROR_INVALID_OWNER is returned, and DescribeFailure turns
    // that into a message naming the owner.
    if (!kivo::platform::IsTrustedPipeOwner(dwServiceUid) || dwDataUid != dwServiceUid) {
        KIVO_TRACE(0, u"The service's pipes belong to user %u and %u, not to the service's account.", dwServiceUid,
                   dwDataUid);
        KIVO_RETURN(2, ERROR_INVALID_OWNER);
    }

    // Stays empty in send-only mode, so the CONNECT request below then carries only a NUL as the
    // name.
    m_szOwnPipeName[0] = 0;
    if (dwMode == PIPECL_MODE_RECEIVE) {
        m_lpOwnerFunc = lpFunc;
        m_lpOwnerData = lpData;
        // The pipe named after the process id first; when that name is taken (another user may have made
        // it first), names nobody can guess.
        for (int attempt = 0; attempt < kOwnPipeAttempts; ++attempt) {
            // The process-id name is rebuilt on every attempt, so the random part is appended to a
            // fresh base rather than to the previous attempt's name.
            MakeOwnPipeName(lpszSuffix, GetCurrentProcessId(), m_szOwnPipeName, PIPE_NAME_MAX);
            if (attempt > 0) {
                std::u16string random;
                // If no random suffix can be obtained, the loop stops with that error and Finalize
                // runs below.
                dwRet = kivo::platform::RandomPipeSuffix(&random);
                if (dwRet != ERROR_SUCCESS) break;
                const size_t len = kivo::platform::U16LenMax(m_szOwnPipeName, PIPE_NAME_MAX);
                kivo::platform::U16Printf(m_szOwnPipeName + len, PIPE_NAME_MAX - len, u"_%s", random.c_str());
            }
            // Applied before each Initialize attempt, so the restriction to the service's account
            // is already in place when the pipe starts receiving.
            m_Pipe.RestrictPeer(dwServiceUid);
            dwRet = CPipeRecv::Initialize(m_szOwnPipeName, OnDataRecv, this);
            if (dwRet == ERROR_SUCCESS) break;
            KIVO_TRACE(0, u"Error in CPipeRecv::Initialize(). (code:%u) %s", dwRet, m_szOwnPipeName);
        }
        if (dwRet != ERROR_SUCCESS) {
            Finalize(hAbort);
            KIVO_RETURN(2, dwRet);
        }
    }
    // A send endpoint has no callback and no receive thread. Its Initialize only prepares the lock
    // and the name, and each Send connects anew.
    dwRet = m_DataPipe.Initialize(PIPE_TYPE_SEND, szDataName, nullptr, nullptr);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_DataPipe.Initialize(). (code:%u)", dwRet);
        Finalize(hAbort);
        KIVO_RETURN(2, dwRet);
    }
    // Set after Initialize because the owner is checked when Send connects, not during Initialize.
    m_DataPipe.RestrictPeer(dwServiceUid);
    dwRet = m_CtrlPipe.Initialize(PIPE_TYPE_SEND, szCtrlName, nullptr, nullptr);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_CtrlPipe.Initialize(). (code:%u)", dwRet);
        Finalize(hAbort);
        KIVO_RETURN(2, dwRet);
    }
    m_CtrlPipe.RestrictPeer(dwServiceUid);
    DWORD dwClientId = 0;
    // Registers the name of the own pipe, which is empty in send-only mode. The acknowledgement
    // value the service sends back becomes the client id.
    dwRet = m_CtrlPipe.SendRequest(PIPEREQUEST_CONNECT, m_szOwnPipeName, 0, &dwClientId, hAbort);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_CtrlPipe.SendRequest(). (code:%u)", dwRet);
        Finalize(hAbort);
        KIVO_RETURN(2, dwRet);
    }
    if (dwClientId == 0) {
        // Refused (the service serves as many clients as it takes): nothing would ever arrive.
        KIVO_TRACE(0, u"The service refused the registration.");
        Finalize(hAbort);
        KIVO_RETURN(2, ERROR_CONNECTION_REFUSED);
    }
    KIVO_TRACE(2, u"established each connections!");
    // Kept for the data header of each Send and for the close request in Finalize.
    m_dwClientId = dwClientId;
    *lpdwClientID = dwClientId;
    KIVO_INITIALIZED(u"CPipeCl");
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Reads the owner of the control pipe only. Returns false when lpdwUid is null or the owner cannot
// be read.
bool CPipeCl::GetServerPipeOwner(LPCWSTR lpszSuffix, DWORD* lpdwUid) {
    WCHAR szCtrlName[PIPE_NAME_MAX];
    kivo::platform::U16Printf(szCtrlName, PIPE_NAME_MAX, u"%s%s", PIPE_NAME_PREFIX_CTRL, lpszSuffix ? lpszSuffix : u"");
    uint32_t owner = 0;
    if (!lpdwUid || kivo::platform::GetPipeOwner(szCtrlName, &owner) != ERROR_SUCCESS) return false;
    *lpdwUid = owner;
    return true;
}

// Turns an Initialize error into a message for the user; snprintf cuts the text to 255 characters.
std::string CPipeCl::DescribeFailure(DWORD dwError, LPCWSTR lpszSuffix) {
    char text[256];
    if (dwError == ERROR_INVALID_OWNER) {
        DWORD owner = 0;
        if (GetServerPipeOwner(lpszSuffix, &owner))
            std::snprintf(text, sizeof text,
                          "the pipes of the monitoring service belong to user %u, not to the service's account: not "
                          "connecting to them",
                          unsigned(owner));
        else
            std::snprintf(text, sizeof text,
                          "the pipes of the monitoring service do not belong to the service's account: not "
                          "connecting to them");
    } else if (dwError == ERROR_CONNECTION_REFUSED) {
        std::snprintf(text, sizeof text,
                      "the monitoring service kivomonsv refused the registration: it serves as many clients as it "
                      "takes (for this user or in all); close one and try again");
    } else if (dwError == ERROR_FILE_NOT_FOUND) {
        std::snprintf(text, sizeof text, "the monitoring service kivomonsv is not running (error %u)", dwError);
    } else {
        std::snprintf(text, sizeof text, "cannot register with the monitoring service kivomonsv (error %u)", dwError);
    }
    return text;
}

DWORD CPipeCl::Send(const void* lpBuf, DWORD dwLen, DWORD* lpdwRetCode, HANDLE hAbort) {
    KIVO_ENTER(2);
    if (!lpBuf) {
        KIVO_NULL_ARG(2, u"lpBuf");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    if (!lpdwRetCode) {
        KIVO_NULL_ARG(2, u"lpdwRetCode");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    // The block is a PIPE_DATA_HDR holding this client's id and the payload length, followed by
    // the payload.
    const size_t total = sizeof(PIPE_DATA_HDR) + size_t(dwLen);
    BYTE* pBlock = new (std::nothrow) BYTE[total];
    if (!pBlock) KIVO_RETURN(2, ERROR_NOT_ENOUGH_MEMORY);
    PIPE_DATA_HDR Hdr{m_dwClientId, dwLen};
    std::memcpy(pBlock, &Hdr, sizeof(Hdr));
    if (dwLen) std::memcpy(pBlock + sizeof(Hdr), lpBuf, dwLen);
    DWORD dwAck = 0;   // stays 0 when no connection was made (the transport's error is the result then)
    DWORD dwRet = m_DataPipe.Send(pBlock, DWORD(total), &dwAck, hAbort);
    delete[] pBlock;
    *lpdwRetCode = dwAck;
    // Only acknowledgements 0 and 1 count as accepted. Any other value, for example 5, still
    // reaches lpdwRetCode but turns the result into ERROR_ACCESS_DENIED.
    if (dwAck != 0 && dwAck != 1) {
        KIVO_TRACE(0, u"Send Error:%d", int(dwAck));
        dwRet = ERROR_ACCESS_DENIED;
    }
    KIVO_RETURN(2, dwRet);
}

// Callback of the own receive pipe. A validate event is accepted only when its dwClientId is 0 and
// refused otherwise. Every other event goes to the owner's callback with dwRetCode preset to 0,
// which that callback may change.
DWORD CPipeCl::OnDataRecv(PIPE_EVENT* pEvent, LPVOID lpData) {
    CPipeCl* pThis = static_cast<CPipeCl*>(lpData);
    KIVO_ENTER(2);
    if (!pEvent) KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    if (pEvent->dwEvent == PIPEEVENT_VALIDATE) {
        if (pEvent->dwClientId == 0) {
            pEvent->dwRetCode = PIPEACK_ACCEPTED;
        } else {
            pEvent->dwRetCode = PIPEACK_REFUSED;
            KIVO_TRACE(2, u"Not Server:%d", int(pEvent->dwClientId));
        }
    } else {
        pEvent->dwRetCode = 0;
        if (pThis->m_lpOwnerFunc) pThis->m_lpOwnerFunc(pEvent, pThis->m_lpOwnerData);
    }
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// The close request goes out while the control pipe still works; then the control pipe, the own
// receive pipe and the data pipe are torn down. Initialize also calls this on its failure paths,
// where some of the pipes were never set up.
void CPipeCl::Finalize(HANDLE hAbort) {
    KIVO_ENTER(2);
    DWORD dwAck = 0;
    // Sent with no name, so the client id travels as the request's value. The reply is ignored so
    // that teardown goes on even when the service is gone.
    if (m_CtrlPipe.IsInitialized()) m_CtrlPipe.SendRequest(PIPEREQUEST_CLOSE, nullptr, m_dwClientId, &dwAck, hAbort);
    m_CtrlPipe.Finalize(hAbort);
    CPipeRecv::Finalize(hAbort);
    m_DataPipe.Finalize(hAbort);
    m_dwClientId = 0;
    m_lpOwnerFunc = nullptr;
    m_lpOwnerData = nullptr;
    KIVO_FINALIZED(u"CPipeCl");
    KIVO_EXIT_VOID(2);
}
