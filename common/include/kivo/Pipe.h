// One pipe endpoint (CPipe): a receiving endpoint listens on a pipe of its own and serves one sender at a
// time on a receiver thread (or several at once, each on a thread of its own: SetConcurrency); a sending
// endpoint connects to a peer's pipe for the length of one Send.
//
// Every message travels on a connection of its own: the sender connects, writes the whole message, reads
// a 4-byte acknowledgement and closes; the receiver reads the message and writes the acknowledgement from
// its callback. Each endpoint has a lock named after the pipe: name + "sv" for a receiving endpoint,
// name + "cl" for a sending one. It is private to the process (no other user can hold it); senders of
// different processes meet at the pipe, which serves one at a time and answers the others busy.
// Results are Win32 codes; traces at level 2.
#pragma once

#include <atomic>
#include <memory>

#include "kivo/PipeData.h"
#include "kivo/Thread.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/pipe.h"

#define PIPE_TYPE_RECEIVE 1u
#define PIPE_TYPE_SEND 2u

class CPipe {
public:
    // How long a receiver waits for the rest of a message that has started, and a sender for its
    // acknowledgement (the receiver may be busy with earlier senders).
    static constexpr DWORD kReceiveTimeoutMs = 5000;
    static constexpr DWORD kAckTimeoutMs = 10000;
    static constexpr DWORD kWriteTimeoutMs = 5000;
    // Connection attempts while the receiver is busy, and the wait before each further attempt.
    static constexpr int kConnectAttempts = 10;
    static constexpr DWORD kBusyWaitMs = 1000;
    // RestrictPeer: every account.
    static constexpr DWORD kAnyPeer = 0xFFFFFFFFu;
    // Concurrent serving: connections of one account that wait for one of its places (more are closed).
    static constexpr size_t kServeWaitingPerUser = 64;

    CPipe() = default;
    virtual ~CPipe();
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;

    // dwType 1 (receive: creates the pipe and starts the receiver thread, which calls lpFunc(lpData) once
    // per accepted connection) or 2 (send). 0; 231 already initialized or still open; 87 null name, bad
    // type, type 1 without callback, or a name (with the lock suffix) over 259 characters; 123 a name that
    // is no valid pipe name; 6 the pipe could not be created; else the lock's or thread's error.
    DWORD Initialize(DWORD dwType, LPCWSTR lpszPipeName, LPPIPEFUNC lpFunc, LPVOID lpData);

    // Sending endpoint: one message. *lpdwRetcode receives the acknowledgement; on a failure it is left
    // at 2 (the write failed) or 3 (no acknowledgement). 0; 21 not initialized; 87 null buffer or out;
    // 995 aborted; 2 nobody listens; 231 still busy after 10 attempts; else the transport's error.
    DWORD Send(const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort);
    // Sending endpoint: a control request (PIPEREQUEST_CONNECT with lpszName, PIPEREQUEST_CLOSE with
    // dwValue); the acknowledgement lands in *lpdwRetCode (0 first). Results as Send, 8 out of memory.
    DWORD SendRequest(DWORD dwRequest, LPCWSTR lpszName, DWORD dwValue, DWORD* lpdwRetCode, HANDLE hAbort);

    // Receiving endpoint, from the callback: reads until dwSize bytes have come or the sender's message
    // ended; *lpdwRead is the count. 0; 21; 87 null buffer; 6 no pipe or connection; 109 the sender sent
    // nothing; 995 aborted; 1460 the message stalled; else the transport's error (the connection is
    // then dropped).
    DWORD Receive(void* lpBuf, DWORD dwSize, DWORD* lpdwRead, HANDLE hAbort);
    // Receiving endpoint, from the callback: writes the 4-byte acknowledgement. 0; 21; 6; the lock's or
    // the transport's error (the connection is then dropped).
    DWORD SendAck(DWORD dwValue, HANDLE hAbort);
    // Receiving endpoint, from the callback: the process that sent the message being served.
    DWORD GetPeerCredentials(DWORD* lpdwPid, DWORD* lpdwUid) const;

    // Talks only to processes of this account from now on (kAnyPeer: to everyone, the default; Finalize
    // resets it). A receiving endpoint closes a connection of another account at once, without reading it
    // or calling the callback; a sending endpoint sends nothing over a connection whose listener runs as
    // another account (Send: 1307). Any thread.
    void RestrictPeer(DWORD dwUid) { m_dwPeerUid = dwUid; }
    // Sending endpoint: Send waits at most dwAckTimeoutMs for its write and for the acknowledgement, and
    // makes at most nConnectAttempts connection attempts while the receiver is busy (the first at once,
    // each further one waiting up to 1000 ms). Defaults: 10000 ms, 10. Owner thread, between sends.
    void SetSendLimits(DWORD dwAckTimeoutMs, int nConnectAttempts);
    // Receiving endpoint, before Initialize: serves up to nMax connections at once, each on a thread of
    // its own and within dwDeadlineMs of being taken up (a message not read by then is dropped unanswered),
    // and at most nPerUser of them at once from one account other than root: that account's further
    // connections wait for its own threads (up to kServeWaitingPerUser; beyond, they are closed at once),
    // never for a place of anyone else's. With nMax connections served, the accept loop waits for a place.
    // The callback may then run on several threads at once; Receive, SendAck and GetPeerCredentials act on
    // the connection of the calling thread and take no endpoint lock. nMax 0 or 1: one connection at a
    // time on the receiver thread (the default).
    void SetConcurrency(unsigned nMax, unsigned nPerUser, DWORD dwDeadlineMs);

    // The receiver thread's terminate event (null for a sending endpoint); callbacks pass it as the
    // abort event of their waits so that Finalize interrupts them.
    HANDLE GetTerminateEvent() const { return m_Receiver.GetTerminateEvent(); }

    // Stops the receiver thread, closes everything and clears the endpoint. Owner thread only (never the
    // receiver thread itself).
    void Finalize(HANDLE hAbort);

    bool IsInitialized() const { return m_bInitialized != 0; }
    DWORD GetType() const { return m_dwType; }
    LPCWSTR GetName() const { return m_szName; }
    LPCWSTR GetLockName() const { return m_Lock.GetName(); }

private:
    struct ServeState;

    DWORD Create();
    DWORD ReceiveStart();
    DWORD Connect();
    void Close();
    static DWORD ReceiveThread(LPVOID lpData);
    // Concurrent serving: hands an accepted connection to a thread of its own (false: it was closed).
    bool ServeOnThread(kivo::platform::PipeConnection&& conn, DWORD dwUid, HANDLE hTerminate);
    // The connection the calling thread serves (a connection thread's own, else m_Server) and the time
    // left for it.
    kivo::platform::PipeConnection& ServedConnection(DWORD* lpdwTimeoutMs, DWORD dwDefaultMs);
    bool ServesConcurrently() const { return m_nServeMax > 1; }

    kivo::platform::PipeListener m_Pipe;      // receiving endpoint: the listening pipe
    kivo::platform::PipeConnection m_Server;  // receiving endpoint: the sender being served
    kivo::platform::PipeConnection m_Client;  // sending endpoint: open only during one Send
    WCHAR m_szName[PIPE_NAME_MAX] = {};
    DWORD m_dwType = 0;
    LPPIPEFUNC m_lpFunc = nullptr;
    LPVOID m_lpData = nullptr;
    CThread m_Receiver;
    CMutexLock m_Lock;
    std::atomic<DWORD> m_bInitialized{0};   // read by the receive thread
    std::atomic<DWORD> m_dwPeerUid{kAnyPeer};
    DWORD m_dwAckTimeoutMs = kAckTimeoutMs;
    int m_nConnectAttempts = kConnectAttempts;
    unsigned m_nServeMax = 1;
    unsigned m_nServePerUser = 0;
    DWORD m_dwServeDeadlineMs = 0;
    std::shared_ptr<ServeState> m_pServe;   // shared with the connection threads, which may outlive a wait
};
