// CPipeRecv: a receiving pipe endpoint that speaks the data-message frame (PIPE_DATA_HDR + payload).
//
// For every message it asks the owner to validate the header (PIPEEVENT_VALIDATE: the owner sets the
// acknowledgement, 0 accept or 4 refuse), reads the payload, acknowledges, and hands an accepted payload
// to the owner (PIPEEVENT_RECEIVED), who copies it with GetReceivedData during that call. The owner's
// events come one at a time: on the endpoint's receiver thread, or, when the pipe serves several
// connections at once (SetConcurrency), on the connections' threads in turn (a delivery lock, never held
// while a message is read), so a sender that stalls holds up no other sender.
#pragma once

#include <atomic>
#include <mutex>

#include "kivo/Pipe.h"

class CPipeRecv {
public:
    CPipeRecv() = default;
    virtual ~CPipeRecv();
    CPipeRecv(const CPipeRecv&) = delete;
    CPipeRecv& operator=(const CPipeRecv&) = delete;

    // Before Initialize: serve several senders at once, each within a deadline (see CPipe::SetConcurrency).
    void SetConcurrency(unsigned nMax, unsigned nPerUser, DWORD dwDeadlineMs) {
        m_Pipe.SetConcurrency(nMax, nPerUser, dwDeadlineMs);
    }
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
    // Calls the owner's callback with the delivery lock held.
    void Deliver(PIPE_EVENT* pEvent, BYTE* pData, DWORD dwDataLen);

    LPPIPEEVENTFUNC m_lpFunc = nullptr;
    LPVOID m_lpData = nullptr;
    std::mutex m_DeliveryLock;   // one owner event at a time; guards the three below
    BYTE* m_pData = nullptr;     // the payload being delivered
    DWORD m_dwDataLen = 0;
    std::atomic<DWORD> m_dwThreadId{0};   // the thread delivering it
};
