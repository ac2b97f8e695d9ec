// CPipeRecv: a receiving pipe endpoint that speaks the data-message frame (PIPE_DATA_HDR + payload).
//
// For every message it asks the owner to validate the header (PIPEEVENT_VALIDATE: the owner sets the
// acknowledgement, 0 accept or 4 refuse), reads the payload, acknowledges, and hands an accepted payload
// to the owner (PIPEEVENT_RECEIVED), who copies it with GetReceivedData during that call. Both events
// arrive on the endpoint's receiver thread, one message after another.
#pragma once

#include <atomic>

#include "kivo/Pipe.h"

class CPipeRecv {
public:
    CPipeRecv() = default;
    virtual ~CPipeRecv();
    CPipeRecv(const CPipeRecv&) = delete;
    CPipeRecv& operator=(const CPipeRecv&) = delete;

    // Creates the pipe and starts receiving. 0; 87 null name; else as CPipe::Initialize.
    DWORD Initialize(LPCWSTR lpszPipeName, LPPIPEEVENTFUNC lpFunc, LPVOID lpData);
    // Copies the payload being delivered (only from inside the PIPEEVENT_RECEIVED callback, on its
    // thread). Returns the bytes copied: 0 for a null buffer, another thread or no payload; at most
    // nBufLen ("nBufLen is too few!" when the payload is longer).
    DWORD GetReceivedData(void* lpBuf, DWORD nBufLen);
    // Stops receiving and frees everything. Owner thread only.
    void Finalize(HANDLE hAbort);

    // The pipe's receiver thread's terminate event (the abort event for waits inside callbacks).
    HANDLE GetTerminateEvent() const { return m_Pipe.GetTerminateEvent(); }
    LPCWSTR GetPipeName() const { return m_Pipe.GetName(); }

protected:
    // The per-connection callback of the pipe: one data message.
    static DWORD OnDataRecv(LPVOID lpData);

    CPipe m_Pipe;

private:
    LPPIPEEVENTFUNC m_lpFunc = nullptr;
    LPVOID m_lpData = nullptr;
    BYTE* m_pData = nullptr;     // the payload being delivered
    DWORD m_dwDataLen = 0;
    std::atomic<DWORD> m_dwThreadId{0};   // the thread delivering it
};
