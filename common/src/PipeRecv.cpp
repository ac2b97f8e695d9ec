// CPipeRecv: receiving endpoint with the data-message frame.
#include "kivo/PipeRecv.h"

#include <cstring>
#include <new>

#include "kivo/platform/sync.h"

// Stops the pipe and clears the callback and delivery state.
CPipeRecv::~CPipeRecv() { Finalize(nullptr); }

DWORD CPipeRecv::Initialize(LPCWSTR lpszPipeName, LPPIPEEVENTFUNC lpFunc, LPVOID lpData) {
    KIVO_ENTER(2);
    if (!lpszPipeName) {
        KIVO_NULL_ARG(2, u"lpszPipeName");
        KIVO_RETURN(2, ERROR_INVALID_PARAMETER);
    }
    // A second Initialize on a live pipe is refused rather than replacing the callback.
    if (m_Pipe.IsInitialized()) KIVO_RETURN(2, ERROR_PIPE_BUSY);
    // The owner's callback is in place before the first sender can arrive.
    m_lpFunc = lpFunc;
    m_lpData = lpData;
    const DWORD dwRet = m_Pipe.Initialize(PIPE_TYPE_RECEIVE, lpszPipeName, OnDataRecv, this);
    // On failure the callback is cleared again, so Deliver ignores any later event.
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_Pipe.Initialize(). (code:%u)", dwRet);
        m_lpFunc = nullptr;
        m_lpData = nullptr;
    }
    KIVO_RETURN(2, dwRet);
}

// Runs once per incoming message. It reads a fixed header, asks the owner through a
// PIPEEVENT_VALIDATE event whether the client id is accepted, and reads the body. It then
// acknowledges with the validation result, and only after that hands accepted data to the
// callback.
DWORD CPipeRecv::OnDataRecv(LPVOID lpData) {
    CPipeRecv* pThis = static_cast<CPipeRecv*>(lpData);
    KIVO_ENTER(2);
    const HANDLE hAbort = pThis->m_Pipe.GetTerminateEvent();

    PIPE_DATA_HDR DataHdr{};
    DWORD dwRead = 0;
    DWORD dwRet = pThis->m_Pipe.Receive(&DataHdr, sizeof(DataHdr), &dwRead, hAbort);
    if (dwRet != ERROR_SUCCESS) KIVO_RETURN(2, dwRet);
    if (dwRead != sizeof(DataHdr)) {
        KIVO_TRACE(0, u"Error in Receive(). Short header. (%u bytes)", dwRead);
        KIVO_RETURN(2, ERROR_INVALID_DATA);
    }

    // The event starts as refused. With no callback set, Deliver returns early and the sender is
    // refused.
    PIPE_EVENT Event{PIPEEVENT_VALIDATE, DataHdr.dwClientId, DataHdr.dwDataSize, PIPEACK_REFUSED};
    pThis->Deliver(&Event, nullptr, 0);
    if (Event.dwRetCode == PIPEACK_REFUSED) KIVO_TRACE(2, u"Invalid Client!");

    if (DataHdr.dwDataSize == 0) {
        pThis->m_Pipe.SendAck(Event.dwRetCode, hAbort);
        KIVO_RETURN(2, ERROR_SUCCESS);
    }
    // Sizes of 0x80000000 and above read as negative here and are rejected before any allocation.
    if (LONG(DataHdr.dwDataSize) < 0) {
        KIVO_TRACE(0, u" Data size is integer overflow. DataHdr.dwDataSize=%lu", (unsigned long)DataHdr.dwDataSize);
        KIVO_RETURN(2, ERROR_BUFFER_OVERFLOW);
    }
    // No message is anywhere near this big: refuse instead of allocating what a peer asked for.
    if (DataHdr.dwDataSize > PIPE_MAX_DATA_SIZE) {
        KIVO_TRACE(0, u" Data size is too large. DataHdr.dwDataSize=%lu", (unsigned long)DataHdr.dwDataSize);
        KIVO_RETURN(2, ERROR_BUFFER_OVERFLOW);
    }

    BYTE* pData = new (std::nothrow) BYTE[DataHdr.dwDataSize];
    if (!pData) KIVO_RETURN(2, ERROR_NOT_ENOUGH_MEMORY);
    std::memset(pData, 0, DataHdr.dwDataSize);
    dwRet = pThis->m_Pipe.Receive(pData, DataHdr.dwDataSize, &dwRead, hAbort);
    if (dwRet == ERROR_SUCCESS && dwRead != DataHdr.dwDataSize) {
        KIVO_TRACE(0, u"Error in Receive(). Message shorter than its header. (%u of %u bytes)", dwRead,
                   DataHdr.dwDataSize);
        dwRet = ERROR_INVALID_DATA;
    }
    // The ack goes out only after the whole body has been read. A failed read or ack frees the
    // buffer without calling back.
    if (dwRet == ERROR_SUCCESS) dwRet = pThis->m_Pipe.SendAck(Event.dwRetCode, hAbort);
    if (dwRet != ERROR_SUCCESS) {
        delete[] pData;
        KIVO_RETURN(2, dwRet);
    }

    if (Event.dwRetCode != PIPEACK_ACCEPTED || !pThis->m_lpFunc) {
        KIVO_TRACE(2, u"Callback function is not ready!!");
    } else {
        KIVO_TRACE(2, u"Call callback-function.");
        PIPE_EVENT Received{PIPEEVENT_RECEIVED, DataHdr.dwClientId, DataHdr.dwDataSize, 0};
        pThis->Deliver(&Received, pData, dwRead);
    }
    delete[] pData;
    KIVO_RETURN(2, ERROR_SUCCESS);
}

// Holding m_DeliveryLock keeps callbacks from overlapping. The buffer and calling thread are
// published only for the duration of the callback, which is what GetReceivedData checks.
void CPipeRecv::Deliver(PIPE_EVENT* pEvent, BYTE* pData, DWORD dwDataLen) {
    std::lock_guard<std::mutex> lock(m_DeliveryLock);
    if (!m_lpFunc) return;
    m_pData = pData;
    m_dwDataLen = dwDataLen;
    m_dwThreadId = GetCurrentThreadId();
    m_lpFunc(pEvent, m_lpData);
    m_pData = nullptr;
    m_dwDataLen = 0;
    m_dwThreadId = 0;
}

// Works only inside a PIPEEVENT_RECEIVED callback, on the delivering thread, and returns the bytes
// copied, or 0 otherwise. The copy is cut to nBufLen: a 100-byte message into a 64-byte buffer
// copies and returns 64.
DWORD CPipeRecv::GetReceivedData(void* lpBuf, DWORD nBufLen) {
    KIVO_ENTER(2);
    if (!lpBuf) {
        KIVO_NULL_ARG(2, u"lpBuf");
        KIVO_RETURN(2, 0u);
    }
    if (m_dwThreadId.load() != GetCurrentThreadId()) {
        KIVO_TRACE(2, u"Different Thread!!");
        KIVO_RETURN(2, 0u);
    }
    if (!m_pData) {
        KIVO_TRACE(2, u"No Data!");
        KIVO_RETURN(2, 0u);
    }
    DWORD dwCopy = m_dwDataLen;
    if (nBufLen < dwCopy) {
        KIVO_TRACE(2, u"nBufLen is too few!");
        dwCopy = nBufLen;
    }
    std::memcpy(lpBuf, m_pData, dwCopy);
    KIVO_TRACE(2, u"Exit retval:%08x", dwCopy);
    return dwCopy;
}

void CPipeRecv::Finalize(HANDLE hAbort) {
    KIVO_ENTER(2);
    m_Pipe.Finalize(hAbort);
    m_lpFunc = nullptr;
    m_lpData = nullptr;
    m_pData = nullptr;   // owned by the delivery, which has ended with the receiver thread
    m_dwDataLen = 0;
    m_dwThreadId = 0;
    KIVO_EXIT_VOID(2);
}
