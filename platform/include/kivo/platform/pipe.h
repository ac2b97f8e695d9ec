// Local pipes: the transport under the pipe classes.
//
// A pipe "\\.\pipe\NAME" is a Unix-domain stream socket R/run/kivo/pipe/NAME below the machine root.
// Every message travels on a connection of its own: the sender connects, writes the whole message, ends
// it (EndMessage: its writing side is shut down, so the receiver sees where the message stops), reads the
// receiver's answer and closes. The receiver listens on one socket and serves one connection at a time.
//
// Semantics the callers rely on:
// - nobody listens (no socket file, or a stale one left by a dead process): Connect fails with 2 at once;
// - the listener's queue of waiting senders is full: Connect answers 231 (busy) after at most waitMs;
// - names coming from a peer are checked by ParsePipeName, so they never leave the pipe folder;
// - the pipe folder is created 1777 and sockets 0666, so ordinary users reach pipes the root service
//   made, and may make their own.
//
// Results are Win32 codes (0 = success); no exceptions. Socket errors are translated in one helper.
#pragma once

#include <string>
#include <string_view>

#include "kivo/platform/types.h"

namespace kivo::platform {

// Longest NAME (UTF-8 bytes) after "\\.\pipe\". Keeps every socket address within the kernel's limit.
constexpr size_t kPipeNameMaxBytes = 80;
// How many senders may wait for a listener before Connect reports busy.
constexpr unsigned kPipeDefaultBacklog = 100;

// R/run/kivo/pipe.
std::string PipeDir();

// Checks a pipe name and gives the socket path for it. The name must be "\\.\pipe\" (the word "pipe" in
// any letter case) followed by NAME: not empty, not "." or "..", without "/", "\", NUL or other control
// characters or unpaired surrogates, at most kPipeNameMaxBytes UTF-8 bytes. 0 and *path set, or 123
// (ERROR_INVALID_NAME); 87 for a null out-pointer. Any thread.
uint32_t ParsePipeName(std::u16string_view pipeName, std::string* path);

// The user owning the socket of a pipe: 0 with *uid, 2 when there is no such socket (a file of another
// kind, or a symbolic link, counts as none), 123 for an invalid name.
uint32_t GetPipeOwner(std::u16string_view pipeName, uint32_t* uid);

// The account this process runs as (its effective user id). Any thread.
uint32_t CurrentUserId();
// Whether a pipe whose socket belongs to uid may be trusted as a service's: root's, or this process's own
// account's (a service run by the same user, as in a private machine root). Any thread.
bool IsTrustedPipeOwner(uint32_t uid);
// Sixteen lower-case hexadecimal digits from the kernel's random source, for pipe names nobody can guess.
// 0, or the translated error.
uint32_t RandomPipeSuffix(std::u16string* out);

// One connection: a sender's connection to a listener, or one the listener accepted.
// A connection is used by one thread at a time. Waits take an optional abort event (any waitable
// handle of the sync layer): when it is signalled the operation ends with 995.
class PipeConnection {
public:
    PipeConnection() = default;
    ~PipeConnection();
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;
    PipeConnection(PipeConnection&& other) noexcept;
    PipeConnection& operator=(PipeConnection&& other) noexcept;

    // Sender side: connects to the pipe's listener. waitMs 0 answers busy at once; otherwise Connect
    // waits up to waitMs for room in the listener's queue. 0; 2 nobody listens; 231 busy; 5 no
    // permission; 123 invalid name; 183 this connection is already open; else the translated error.
    uint32_t Connect(std::u16string_view pipeName, DWORD waitMs);

    // Writes all len bytes. 0; 995 aborted; 1460 not all written within timeoutMs; 232 the peer closed
    // its end; 6 not open; else the translated error.
    uint32_t Write(const void* buf, size_t len, HANDLE abortEvent, DWORD timeoutMs);
    // Sender side: the message is complete (the receiver's reads then end at its last byte).
    uint32_t EndMessage();
    // Reads until len bytes have arrived or the peer ended its message; *got is the count (which may be
    // less than len, also 0). 0; 995 aborted; 1460 time-out; 109 the peer dropped the connection
    // (reset); 6 not open. timeoutMs INFINITE waits without limit.
    uint32_t Read(void* buf, size_t len, size_t* got, HANDLE abortEvent, DWORD timeoutMs);

    // The process at the other end (as it was when the connection was made). 0, 6 not open, or the
    // translated error.
    uint32_t GetPeerCredentials(uint32_t* pid, uint32_t* uid, uint32_t* gid) const;

    bool IsOpen() const { return fd_ >= 0; }
    void Close();

private:
    friend class PipeListener;
    uint32_t WaitFor(short events, HANDLE abortEvent, int64_t deadlineMs);

    int fd_ = -1;
    HANDLE readable_ = nullptr;   // a sync-layer handle on fd_, made for the first abortable read
};

// The receiving end: one listening socket. Create, Accept and Close are for one owner thread at a time
// (the receiver thread accepts; its owner creates and closes it when that thread is not running).
class PipeListener {
public:
    PipeListener() = default;
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Creates the socket (and the pipe folder) and starts listening. A socket left behind by a dead
    // process is replaced, and so is anything another account has put at that name, served or not (root
    // may remove it from the pipe folder; for another caller that fails with 5). 0; 183 another process of
    // this account is listening on that name; 123 invalid name; 231 this listener is already open; else
    // the translated error.
    uint32_t Create(std::u16string_view pipeName, unsigned backlog = kPipeDefaultBacklog);
    // Waits for the next sender and hands its connection over (a connection still open in *conn is
    // closed first). 0; 995 when abortEvent was signalled first; 6 not open; else the translated error.
    uint32_t Accept(PipeConnection* conn, HANDLE abortEvent);
    // Stops listening and removes the socket (only when it is still the one this listener made).
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }

private:
    int fd_ = -1;
    HANDLE readable_ = nullptr;   // sync-layer handle: signalled while a sender waits
    std::string path_;
    unsigned long long dev_ = 0, ino_ = 0;
};

}  // namespace kivo::platform
