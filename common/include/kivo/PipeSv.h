// CPipeSv: the server side of the pipe messaging.
//
// Listens on a control pipe ("\\.\pipe\ctrlpipe_" + suffix), where clients register the name of their own
// receive pipe and unregister, and on a data pipe ("\\.\pipe\datapipe_" + suffix), where registered
// clients send commands stamped with their client id. For every registered client it keeps a session
// (id 1..100 and a sending endpoint to the client's pipe) through which it sends to one client or to all.
//
// No client can hold up the server or the other clients: every session delivers its messages on a thread
// of its own, in the order they were given, waiting at most kClientAckTimeoutMs for each acknowledgement;
// a client that fails kClientMaxFailures deliveries in a row is dropped (it may register again). Post
// queues a message and returns at once; Send and SendAll wait for the deliveries they asked for. The
// control and data pipes serve their connections at once, each within kCtrlDeadlineMs (kDataDeadlineMs),
// at most kCtrlPerUser (kDataPerUser) of them from one account at a time; an account other than root registers at most
// PIPE_MAX_CLIENTS_PER_USER clients.
//
// The owner's one callback receives PIPEEVENT_CONNECTED/DISCONNECTED (a control connection's thread, or
// the session's delivery thread when it drops its client) and PIPEEVENT_RECEIVED (a data connection's thread, one
// delivery at a time; fetch the payload with GetReceivedData during the call). The session list is guarded by one re-entrant lock that
// is never held while a message travels or the owner is called, so callbacks may call GetClientCount or
// send.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kivo/PipeRecv.h"

#define PIPE_MAX_CLIENTS 100u
#define PIPE_MAX_CLIENTS_PER_USER 8u
#define PIPE_CLIENT_ALL 0xFFFFFFFFu

class CPipeSv : public CPipeRecv {
public:
    // Deliveries to a client: the wait for its acknowledgement, the failures in a row after which it is
    // dropped, and the messages that may wait for it (beyond that its oldest waiting message is dropped).
    static constexpr DWORD kClientAckTimeoutMs = 1000;
    static constexpr unsigned kClientMaxFailures = 3;
    static constexpr size_t kClientQueueMax = 32;
    // The control pipe: connections served at once, of them from one account other than root, and the
    // time a connection has for its request.
    static constexpr unsigned kCtrlMaxConnections = 16;
    static constexpr unsigned kCtrlPerUser = 4;
    static constexpr DWORD kCtrlDeadlineMs = 2000;
    // The data pipe likewise: a client's command waits for no other client's connection.
    static constexpr unsigned kDataMaxConnections = 16;
    static constexpr unsigned kDataPerUser = 4;
    static constexpr DWORD kDataDeadlineMs = 2000;

    CPipeSv();
    ~CPipeSv() override;

    // Opens the data and control pipes. 0; 87 for a null argument; else the pipes' error (everything is
    // finalized again).
    DWORD Initialize(LPCWSTR lpszSuffix, LPPIPEEVENTFUNC lpFunc, LPVOID lpData);
    // Queues PIPE_DATA_HDR {0, dwLen} + the buffer for one client (PIPE_CLIENT_ALL: for every client) and
    // returns without waiting for any. 0; 87; 6 unknown id; 8. Any thread.
    DWORD Post(DWORD dwClientId, const void* lpBuf, DWORD dwLen);
    // Scheduling priority of the delivery threads of sessions made from now on (THREAD_PRIORITY_*; the
    // default NORMAL leaves them as they start). A server that keeps a pace sets the one of its own
    // sending thread, so that its messages do not wait for the CPU on a busy machine. Any thread.
    void SetDeliveryPriority(int nPriority) { m_nDeliveryPriority = nPriority; }
    // Sends PIPE_DATA_HDR {0, dwLen} + the buffer to one client (PIPE_CLIENT_ALL: SendAll) and waits for
    // the delivery. 0; 87; 6 unknown id (or the session closed meanwhile); 995 hAbort was set first (the
    // message still goes); else the transport's error. A client found gone (2) or without endpoint (6),
    // or failing for the kClientMaxFailures-th time in a row, is dropped and PIPEEVENT_DISCONNECTED
    // notified before this returns. *lpdwRetcode: the client's acknowledgement.
    DWORD Send(DWORD dwClientId, const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort);
    // Sends to every client at once and waits for all deliveries, dropping clients as Send does. The last
    // non-zero result in registration order (0 when all succeeded or there is none); *lpdwRetcode: the last
    // acknowledgement.
    DWORD SendAll(const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort);
    DWORD GetClientCount();
    // Closes all sessions and both pipes. Owner thread only.
    void Finalize(HANDLE hAbort);

protected:
    struct COMPLETION;
    struct DELIVERY {
        std::shared_ptr<const std::vector<BYTE>> block;   // header and payload
        std::shared_ptr<COMPLETION> done;                 // null for a posted message
        size_t slot = 0;                                  // this session's place in done
    };
    struct PIPE_SESSION {
        DWORD dwClientId;
        DWORD dwUid;    // the registrant's account
        CPipe* pPipe;   // sending endpoint to the client's pipe (owned)
        // Deliveries, guarded by mtx.
        std::mutex mtx;
        std::condition_variable cv;
        std::deque<DELIVERY> queue;
        bool bStop = false;
        unsigned nFailures = 0;   // delivery thread only
        HANDLE hAbort = nullptr;  // set to cut a delivery short when the session closes
        std::thread worker;
    };
    using SESSION_PTR = std::shared_ptr<PIPE_SESSION>;

    DWORD CreateSession(LPCWSTR lpszPipeName, DWORD dwUid, DWORD* lpdwClientHandle, HANDLE hAbort);
    DWORD CloseSession(DWORD dwClientId, HANDLE hAbort);
    DWORD CloseAllSession(HANDLE hAbort);
    PIPE_SESSION* LookupClientHandle(DWORD dwClientId);
    void Notify_Connected(DWORD dwClientId);
    void Notify_Disconnected(DWORD dwClientId);
    // May the process at the other end of the control connection register this pipe? It must own the
    // pipe's socket (root may register any). *lpdwUid: its account.
    DWORD CheckRegistrant(LPCWSTR lpszPipeName, DWORD* lpdwUid);

private:
    static DWORD OnDataRecv(PIPE_EVENT* pEvent, LPVOID lpData);
    static DWORD OnCtrlRecv(LPVOID lpData);
    static void DeliveryThread(CPipeSv* pThis, SESSION_PTR pSession);
    // Queues a message for the given sessions; with a completion each delivery reports into it.
    DWORD Enqueue(const std::vector<SESSION_PTR>& sessions, const void* lpBuf, DWORD dwLen,
                  const std::shared_ptr<COMPLETION>& done);
    DWORD SendAndWait(DWORD dwClientId, const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort);
    // A delivery thread drops its client: the session goes from the list to m_Dropped. False when it was
    // no longer on the list (closed meanwhile).
    bool DropFromList(const PIPE_SESSION* pSession);
    // A delivery is over: its result goes to whoever waits for it (nobody for a posted message).
    static void Complete(const std::shared_ptr<COMPLETION>& done, size_t slot, DWORD dwResult, DWORD dwAck);
    // Stops a session's delivery thread and frees its endpoint (the session is off the list).
    static void StopSession(const SESSION_PTR& pSession);
    // Joins the delivery threads of sessions that dropped themselves.
    void Reap();

    CPipe m_CtrlPipe;
    LPPIPEEVENTFUNC m_lpEventFunc = nullptr;
    LPVOID m_lpEventData = nullptr;
    LPPIPEEVENTFUNC m_lpDataFunc = nullptr;
    LPVOID m_lpDataData = nullptr;
    std::list<SESSION_PTR> m_Sessions;   // registration order
    std::vector<SESSION_PTR> m_Dropped;  // sessions that dropped their client, their threads not yet joined
    DWORD m_dwCount = 0;
    CRITICAL_SECTION m_csSession;        // the lists and the count; held briefly
    std::atomic<int> m_nDeliveryPriority{0};
};
