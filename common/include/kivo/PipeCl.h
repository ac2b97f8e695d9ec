// CPipeCl: the client side of the pipe messaging (viewer, agent).
//
// Opens a receive pipe of its own ("\\.\pipe\datapipe_" + suffix + the process id as eight lower-case
// hex digits; when another process holds that name, the same followed by "_" and sixteen random hex
// digits), registers it on the server's control pipe and so gets a client id, sends commands to the
// server's data pipe stamped with that id, accepts only messages from the server (client id 0), and
// unregisters in Finalize. The owner's callback runs on the own pipe's receiver thread.
//
// It talks only to the service's account: before anything is sent, the sockets of the server's pipes
// must belong to root (or to this process's own account), and from then on every connection to the
// server's pipes, and every connection arriving on the own pipe, must come from that account.
#pragma once

#include <string>

#include "kivo/PipeRecv.h"

#define PIPECL_MODE_SEND_ONLY 0u   // no receive pipe (its registration is refused by the server)
#define PIPECL_MODE_RECEIVE 1u

class CPipeCl : public CPipeRecv {
public:
    CPipeCl() = default;
    ~CPipeCl() override;

    // How many names the own pipe tries (the first one after the process id).
    static constexpr int kOwnPipeAttempts = 5;

    // Registers with the server of lpszSuffix. *lpdwClientID := the id. 0; 87 bad mode or null argument
    // (in mode 1 the callback and context are required); 1307 the server's pipes belong to another
    // account than root's or ours (nothing was sent); 1225 the server refused the registration (it
    // answered id 0: too many clients); else the failing step's error (typically 2: the server is not
    // running). On any failure everything is finalized again.
    DWORD Initialize(DWORD dwMode, LPCWSTR lpszSuffix, DWORD* lpdwClientID, LPPIPEEVENTFUNC lpFunc, LPVOID lpData,
                     HANDLE hAbort);
    // Sends PIPE_DATA_HDR {client id, dwLen} + the buffer to the server. *lpdwRetCode: its
    // acknowledgement. 0; 87; 8; 5 when the acknowledgement is neither 0 nor 1 (refused, or the
    // transport failed after connecting); else the transport's error.
    DWORD Send(const void* lpBuf, DWORD dwLen, DWORD* lpdwRetCode, HANDLE hAbort);
    // Unregisters (result ignored) and closes everything. Owner thread only.
    void Finalize(HANDLE hAbort);

    DWORD GetClientId() const { return m_dwClientId; }
    // What a program tells its user when Initialize failed with dwError (UTF-8, no program name): the
    // service is not running, its pipes belong to another account (naming it), it refused the
    // registration, or the error.
    static std::string DescribeFailure(DWORD dwError, LPCWSTR lpszSuffix);
    // The account that owns the server's control pipe of a suffix (what 1307 names). false when it is
    // not there.
    static bool GetServerPipeOwner(LPCWSTR lpszSuffix, DWORD* lpdwUid);
    // The name of this process's receive pipe for a suffix: "%s%s%08x" of the data-pipe prefix, the
    // suffix and the process id.
    static void MakeOwnPipeName(LPCWSTR lpszSuffix, DWORD dwProcessId, WCHAR* lpszName, size_t cchName);

private:
    static DWORD OnDataRecv(PIPE_EVENT* pEvent, LPVOID lpData);

    CPipe m_CtrlPipe;
    CPipe m_DataPipe;
    DWORD m_dwClientId = 0;
    LPPIPEEVENTFUNC m_lpOwnerFunc = nullptr;
    LPVOID m_lpOwnerData = nullptr;
    WCHAR m_szOwnPipeName[PIPE_NAME_MAX] = {};
};
