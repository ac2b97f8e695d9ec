// Local pipes on Unix-domain stream sockets (see pipe.h).
#include "kivo/platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "sync_internal.h"

namespace kivo::platform {
namespace {

// The one place socket errors become Win32 codes (connect has its own meanings on top, see Connect).
uint32_t SocketError(int err) {
    switch (err) {
        case ECONNRESET: return ERROR_BROKEN_PIPE;      // the peer dropped the connection
        case EPIPE:
        case ENOTCONN: return ERROR_NO_DATA;            // the pipe is being closed
        case ECONNREFUSED:
        case ENOENT: return ERROR_FILE_NOT_FOUND;       // nobody listens
        case EAGAIN: return ERROR_PIPE_BUSY;
        case EADDRINUSE: return ERROR_ALREADY_EXISTS;
        case EMFILE:
        case ENFILE:
        case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
        default: return Win32FromErrno(err);
    }
}

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t DeadlineFor(DWORD timeoutMs) { return timeoutMs == INFINITE ? -1 : NowMs() + timeoutMs; }

// Milliseconds left until a deadline (-1 = none), as a poll time-out.
int Remaining(int64_t deadlineMs) {
    if (deadlineMs < 0) return -1;
    int64_t left = deadlineMs - NowMs();
    return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : int(left);
}

bool IsSignalled(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A socket address for a path. Paths longer than sun_path are reached through the folder's descriptor
// ("/proc/self/fd/N/NAME"), so a deep machine root still works.
struct SocketAddress {
    sockaddr_un sa{};
    socklen_t len = 0;
    int dirFd = -1;
    ~SocketAddress() {
        if (dirFd >= 0) ::close(dirFd);
    }
};

uint32_t MakeAddress(const std::string& path, SocketAddress* out) {
    out->sa.sun_family = AF_UNIX;
    std::string target = path;
    if (path.size() >= sizeof(out->sa.sun_path)) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) return ERROR_FILENAME_EXCED_RANGE;
        std::string dir = path.substr(0, slash);
        out->dirFd = ::open(dir.empty() ? "/" : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (out->dirFd < 0) return SocketError(errno);
        target = "/proc/self/fd/" + std::to_string(out->dirFd) + path.substr(slash);
        if (target.size() >= sizeof(out->sa.sun_path)) return ERROR_FILENAME_EXCED_RANGE;
    }
    std::memcpy(out->sa.sun_path, target.c_str(), target.size() + 1);
    out->len = socklen_t(offsetof(sockaddr_un, sun_path) + target.size() + 1);
    return ERROR_SUCCESS;
}

// The pipe folder: 1777 so every user may create a pipe and nobody may remove another's. When the root
// service finds it owned by someone else (made by a user's process first), it takes it over, so no user
// can replace the service's sockets.
uint32_t EnsurePipeDir() {
    const std::string dir = PipeDir();
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        uint32_t err = MakeDirs(RuntimeDir(), 0755);
        if (err != ERROR_SUCCESS) return err;
        if (::mkdir(dir.c_str(), 01777) == 0) {
            ::chmod(dir.c_str(), 01777);   // mkdir's mode was narrowed by the umask
            return ERROR_SUCCESS;
        }
        if (errno != EEXIST) return Win32FromErrno(errno);
        if (::lstat(dir.c_str(), &st) != 0) return Win32FromErrno(errno);
    }
    if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    if (::geteuid() == 0 && st.st_uid != 0) {
        if (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 01777) != 0) return Win32FromErrno(errno);
    }
    return ERROR_SUCCESS;
}

bool IsPipeWord(std::u16string_view w) {
    static const char16_t kWord[] = u"pipe";
    if (w.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        char16_t c = w[i];
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        if (c != kWord[i]) return false;
    }
    return true;
}

}  // namespace

std::string PipeDir() { return RuntimeDir() + "/pipe"; }

uint32_t ParsePipeName(std::u16string_view pipeName, std::string* path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    // "\\.\pipe\" then NAME.
    if (pipeName.size() < 9 || pipeName.substr(0, 4) != u"\\\\.\\" || !IsPipeWord(pipeName.substr(4, 4)) ||
        pipeName[8] != u'\\')
        return ERROR_INVALID_NAME;
    std::u16string_view name = pipeName.substr(9);
    if (name.empty() || name == u"." || name == u"..") return ERROR_INVALID_NAME;
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return ERROR_INVALID_NAME;
        if (c >= 0xD800 && c <= 0xDBFF) {   // a high surrogate needs its low half
            if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return ERROR_INVALID_NAME;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return ERROR_INVALID_NAME;
        }
    }
    std::string utf8 = ToUtf8(name);
    if (utf8.empty() || utf8.size() > kPipeNameMaxBytes) return ERROR_INVALID_NAME;
    *path = PipeDir() + "/" + utf8;
    return ERROR_SUCCESS;
}

uint32_t GetPipeOwner(std::u16string_view pipeName, uint32_t* uid) {
    if (!uid) return ERROR_INVALID_PARAMETER;
    std::string path;
    uint32_t err = ParsePipeName(pipeName, &path);
    if (err != ERROR_SUCCESS) return err;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno);
    if (!S_ISSOCK(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    *uid = st.st_uid;
    return ERROR_SUCCESS;
}

uint32_t CurrentUserId() { return ::geteuid(); }

bool IsTrustedPipeOwner(uint32_t uid) { return uid == 0 || uid == ::geteuid(); }

uint32_t RandomPipeSuffix(std::u16string* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Win32FromErrno(errno);
        }
        got += size_t(n);
    }
    static const char16_t kHex[] = u"0123456789abcdef";
    out->clear();
    for (unsigned char b : bytes) {
        out->push_back(kHex[b >> 4]);
        out->push_back(kHex[b & 15]);
    }
    return ERROR_SUCCESS;
}

// ---- PipeConnection ----

PipeConnection::~PipeConnection() { Close(); }

PipeConnection::PipeConnection(PipeConnection&& other) noexcept : fd_(other.fd_), readable_(other.readable_) {
    other.fd_ = -1;
    other.readable_ = nullptr;
}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        readable_ = other.readable_;
        other.fd_ = -1;
        other.readable_ = nullptr;
    }
    return *this;
}

void PipeConnection::Close() {
    if (readable_) {
        CloseHandle(readable_);
        readable_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

uint32_t PipeConnection::Connect(std::u16string_view pipeName, DWORD waitMs) {
    if (fd_ >= 0) return ERROR_ALREADY_EXISTS;
    std::string path;
    uint32_t err = ParsePipeName(pipeName, &path);
    if (err != ERROR_SUCCESS) return err;
    // Connect to the socket file itself, never through a symbolic link: a peer could otherwise swap its
    // registered pipe for a link and have a privileged sender write into some other socket. The file is
    // opened without following links and reached through its descriptor.
    const int target = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) return (errno == ENOENT || errno == ENOTDIR) ? ERROR_FILE_NOT_FOUND : SocketError(errno);
    struct stat st;
    if (::fstat(target, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        ::close(target);
        return ERROR_FILE_NOT_FOUND;   // no socket there: nobody can be listening
    }
    SocketAddress addr;
    const std::string viaFd = "/proc/self/fd/" + std::to_string(target);
    err = MakeAddress(::access("/proc/self/fd", X_OK) == 0 ? viaFd : path, &addr);
    if (err != ERROR_SUCCESS) {
        ::close(target);
        return err;
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (waitMs == 0 ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        int e = errno;
        ::close(target);
        return SocketError(e);
    }
    if (waitMs != 0) {
        // A blocking connect waits for room in the listener's queue at most this long, then says EAGAIN.
        timeval tv{time_t(waitMs / 1000), suseconds_t((waitMs % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr.sa), addr.len);
    } while (rc != 0 && errno == EINTR);
    const int connectErrno = errno;
    ::close(target);
    if (rc != 0) {
        int e = connectErrno;
        ::close(fd);
        switch (e) {
            case ENOENT:
            case ENOTDIR:
            case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;   // no socket, or nobody behind it
            case EAGAIN: return ERROR_PIPE_BUSY;              // the listener's queue is full
            case EACCES:
            case EPERM: return ERROR_ACCESS_DENIED;
            default: return SocketError(e);
        }
    }
    if (waitMs != 0) {
        timeval none{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    fd_ = fd;
    return ERROR_SUCCESS;
}

// Waits until the socket is ready for `events`, the abort event is set (995) or the deadline passes (1460).
uint32_t PipeConnection::WaitFor(short events, HANDLE abortEvent, int64_t deadlineMs) {
    if (abortEvent && events == POLLIN) {
        if (!readable_) {
            readable_ = CreateFdHandle(fd_, false);
            if (!readable_) return GetLastError();
        }
        HANDLE handles[2] = {abortEvent, readable_};
        DWORD timeout = deadlineMs < 0 ? INFINITE : DWORD(Remaining(deadlineMs));
        DWORD r = WaitForMultipleObjects(2, handles, FALSE, timeout);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return ERROR_OPERATION_ABORTED;
        if (r == WAIT_OBJECT_0 + 1) return ERROR_SUCCESS;
        if (r == WAIT_TIMEOUT) return ERROR_TIMEOUT;
        return GetLastError() ? GetLastError() : ERROR_INVALID_FUNCTION;
    }
    // Writing: the socket's buffer only fills when the receiver stops reading, so a short time slice to
    // look at the abort event is cheap here.
    for (;;) {
        if (IsSignalled(abortEvent)) return ERROR_OPERATION_ABORTED;
        int wait = Remaining(deadlineMs);
        if (abortEvent && (wait < 0 || wait > 100)) wait = 100;
        pollfd p{fd_, events, 0};
        int n = ::poll(&p, 1, wait);
        if (n > 0) return ERROR_SUCCESS;
        if (n < 0 && errno != EINTR) return SocketError(errno);
        if (n == 0 && deadlineMs >= 0 && Remaining(deadlineMs) == 0) return ERROR_TIMEOUT;
    }
}

uint32_t PipeConnection::Write(const void* buf, size_t len, HANDLE abortEvent, DWORD timeoutMs) {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!buf && len) return ERROR_INVALID_PARAMETER;
    const int64_t deadline = DeadlineFor(timeoutMs);
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::send(fd_, p + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            uint32_t err = WaitFor(POLLOUT, abortEvent, deadline);
            if (err != ERROR_SUCCESS) return err;
            continue;
        }
        return SocketError(errno);
    }
    return ERROR_SUCCESS;
}

uint32_t PipeConnection::EndMessage() {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    return ::shutdown(fd_, SHUT_WR) == 0 ? ERROR_SUCCESS : SocketError(errno);
}

uint32_t PipeConnection::Read(void* buf, size_t len, size_t* got, HANDLE abortEvent, DWORD timeoutMs) {
    if (got) *got = 0;
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!got || (!buf && len)) return ERROR_INVALID_PARAMETER;
    const int64_t deadline = DeadlineFor(timeoutMs);
    char* p = static_cast<char*>(buf);
    while (*got < len) {
        ssize_t n = ::recv(fd_, p + *got, len - *got, 0);
        if (n > 0) {
            *got += size_t(n);
            continue;
        }
        if (n == 0) break;   // the peer ended its message
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            uint32_t err = WaitFor(POLLIN, abortEvent, deadline);
            if (err != ERROR_SUCCESS) return err;
            continue;
        }
        return SocketError(errno);
    }
    return ERROR_SUCCESS;
}

uint32_t PipeConnection::GetPeerCredentials(uint32_t* pid, uint32_t* uid, uint32_t* gid) const {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return SocketError(errno);
    if (pid) *pid = uint32_t(cred.pid);
    if (uid) *uid = cred.uid;
    if (gid) *gid = cred.gid;
    return ERROR_SUCCESS;
}

// ---- PipeListener ----

PipeListener::~PipeListener() { Close(); }

uint32_t PipeListener::Create(std::u16string_view pipeName, unsigned backlog) {
    if (fd_ >= 0) return ERROR_PIPE_BUSY;
    std::string path;
    uint32_t err = ParsePipeName(pipeName, &path);
    if (err != ERROR_SUCCESS) return err;
    err = EnsurePipeDir();
    if (err != ERROR_SUCCESS) return err;
    SocketAddress addr;
    err = MakeAddress(path, &addr);
    if (err != ERROR_SUCCESS) return err;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SocketError(errno);
    auto fail = [&](uint32_t code) {
        ::close(fd);
        return code;
    };
    // Something may be there already. A socket of this account still served → refuse (another instance of
    // the same program). Anything else is replaced: a socket left by a dead process, a stray file or link,
    // and whatever another account put in its place (which root may remove from the sticky pipe folder;
    // for anyone else the removal fails and so does Create). A few rounds, as the name can be taken
    // again between the removal and the bind.
    for (int round = 0;; ++round) {
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) == 0) break;
        if (errno != EADDRINUSE || round == 3) return fail(SocketError(errno));
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;   // gone meanwhile
        const bool ours = st.st_uid == ::geteuid();
        if (ours) {
            PipeConnection probe;
            uint32_t r = probe.Connect(pipeName, 0);
            if (r == ERROR_SUCCESS || r == ERROR_PIPE_BUSY) return fail(ERROR_ALREADY_EXISTS);
        }
        uint32_t err = sync::RemoveInPlace(path, st, ours);
        if (err != ERROR_SUCCESS) return fail(err);
    }
    struct stat st;
    if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &st) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return fail(Win32FromErrno(e));
    }
    if (::listen(fd, int(backlog)) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return fail(SocketError(e));
    }
    HANDLE readable = CreateFdHandle(fd, false);
    if (!readable) {
        DWORD e = GetLastError();
        ::unlink(path.c_str());
        return fail(e ? e : ERROR_NOT_ENOUGH_MEMORY);
    }
    fd_ = fd;
    readable_ = readable;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return ERROR_SUCCESS;
}

uint32_t PipeListener::Accept(PipeConnection* conn, HANDLE abortEvent) {
    if (!conn) return ERROR_INVALID_PARAMETER;
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    conn->Close();
    for (;;) {
        if (abortEvent) {
            HANDLE handles[2] = {abortEvent, readable_};
            DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return ERROR_OPERATION_ABORTED;
            if (r != WAIT_OBJECT_0 + 1) return GetLastError() ? GetLastError() : ERROR_INVALID_FUNCTION;
        } else {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return SocketError(errno);
        }
        int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd >= 0) {
            conn->fd_ = cfd;
            return ERROR_SUCCESS;
        }
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return SocketError(errno);
    }
}

void PipeListener::Close() {
    if (readable_) {
        CloseHandle(readable_);
        readable_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        // Remove the socket unless another listener has replaced it meanwhile.
        struct stat st;
        if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
            ::unlink(path_.c_str());
    }
    path_.clear();
    dev_ = ino_ = 0;
}

}  // namespace kivo::platform
