// CPipeSv: the server side of the pipe messaging.
//
// Listens on a control pipe ("\\.\pipe\ctrlpipe_" + suffix), where clients register the name of their own
// receive pipe and unregister, and on a data pipe ("\\.\pipe\datapipe_" + suffix), where registered
// clients send commands stamped with their client id. For every registered client it keeps a session
// (id 1..100 and a sending endpoint to the client's pipe) through which it sends to one client or to all.
//
// The owner's one callback receives PIPEEVENT_CONNECTED/DISCONNECTED (control thread, or the sending
// thread when a send finds a client gone) and PIPEEVENT_RECEIVED (data thread; fetch the payload with
// GetReceivedData during the call). Sessions are guarded by one lock, held across a whole send or
// broadcast; it is re-entrant, so callbacks may call GetClientCount or send.
#pragma once

#include <list>

#include "kivo/PipeRecv.h"

#define PIPE_MAX_CLIENTS 100u
#define PIPE_CLIENT_ALL 0xFFFFFFFFu

class CPipeSv : public CPipeRecv {
public:
    CPipeSv();
    ~CPipeSv() override;

    // Opens the data and control pipes. 0; 87 for a null argument; else the pipes' error (everything is
    // finalized again).
    DWORD Initialize(LPCWSTR lpszSuffix, LPPIPEEVENTFUNC lpFunc, LPVOID lpData);
    // Sends PIPE_DATA_HDR {0, dwLen} + the buffer to one client (PIPE_CLIENT_ALL: SendAll). 0; 87; 6
    // unknown id; else the transport's error. A client found gone (2) or without endpoint (6) is dropped
    // and PIPEEVENT_DISCONNECTED notified. *lpdwRetcode: the client's acknowledgement.
    DWORD Send(DWORD dwClientId, const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort);
    // Sends to every client in registration order, dropping those found gone. The last non-zero result
    // of any client (0 when all succeeded or there is none); *lpdwRetcode: the last acknowledgement.
    DWORD SendAll(const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort);
    DWORD GetClientCount();
    // Closes all sessions and both pipes. Owner thread only.
    void Finalize(HANDLE hAbort);

protected:
    struct PIPE_SESSION {
        DWORD dwClientId;
        CPipe* pPipe;   // sending endpoint to the client's pipe (owned)
    };

    DWORD CreateSession(LPCWSTR lpszPipeName, DWORD* lpdwClientHandle, HANDLE hAbort);
    DWORD CloseSession(DWORD dwClientId, HANDLE hAbort);
    DWORD CloseAllSession(HANDLE hAbort);
    PIPE_SESSION* LookupClientHandle(DWORD dwClientId);
    void Notify_Connected(DWORD dwClientId);
    void Notify_Disconnected(DWORD dwClientId);
    // May the process at the other end of the control connection register this pipe? It must own the
    // pipe's socket (root may register any).
    DWORD CheckRegistrant(LPCWSTR lpszPipeName);

private:
    static DWORD OnDataRecv(PIPE_EVENT* pEvent, LPVOID lpData);
    static DWORD OnCtrlRecv(LPVOID lpData);
    DWORD send_hdr_data(CPipe* pPipe, const void* lpBuf, DWORD dwLen, DWORD* lpdwRetcode, HANDLE hAbort);
    void DropSession(DWORD dwClientId, HANDLE hAbort);

    CPipe m_CtrlPipe;
    LPPIPEEVENTFUNC m_lpEventFunc = nullptr;
    LPVOID m_lpEventData = nullptr;
    LPPIPEEVENTFUNC m_lpDataFunc = nullptr;
    LPVOID m_lpDataData = nullptr;
    std::list<PIPE_SESSION> m_Sessions;   // registration order
    DWORD m_dwCount = 0;
    // Two locks, always taken in this order. m_csSend is held through a whole send (and while a session's
    // pipe is made or destroyed), so a pipe is never destroyed under a send; m_csSession guards only the
    // session list and is held briefly. A client may send to us while we send to it: the check of its
    // incoming message needs only m_csSession, so it never waits for our send to end.
    CRITICAL_SECTION m_csSend;
    CRITICAL_SECTION m_csSession;
};
