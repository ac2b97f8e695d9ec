// Named objects as files below the runtime folder, and open-file-description byte locks on them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kivo/platform/root.h"
#include "kivo/platform/session.h"
#include "kivo/platform/text.h"
#include "sync_internal.h"

namespace kivo::platform::sync {
namespace {

constexpr size_t kMaxPlainName = 160;   // longer encodings are cut and end in a hash

bool Plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

uint64_t Fnv1a(const std::string& s, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Creates one folder that every user may create files in (sticky, like /tmp).
void MakeSharedFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 01777) == 0) ::chmod(path.c_str(), 01777);   // beat the umask
}

}  // namespace

std::string EncodeObjectName(std::u16string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    // "Local\" names and the single-instance names of the session programs are kept per login session.
    std::string utf8 = ToUtf8(SessionScopedObjectName(name));
    std::string out;
    out.reserve(utf8.size() + 16);
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (Plain(c) && !(i == 0 && c == '.')) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (out.empty()) out.assign(1, '%');   // never produced for a real name (empty names are unnamed objects)
    if (out.size() > kMaxPlainName) {
        size_t cut = kMaxPlainName - 40;
        while (cut > 0 && (out[cut - 1] == '%' || (cut > 1 && out[cut - 2] == '%'))) --cut;
        char hash[40];
        snprintf(hash, sizeof hash, "~%016llx%016llx", (unsigned long long)Fnv1a(utf8, 0xCBF29CE484222325ull),
                 (unsigned long long)Fnv1a(utf8, 0x84222325CBF29CE4ull));
        out = out.substr(0, cut) + hash;
    }
    return out;
}

std::string RuntimeSubdir(const char* sub) {
    std::string base = RuntimeDir();
    MakeDirs(base, 0755);
    // All are made together, so a later process of another user finds its folder present.
    for (const char* s : {"mutex", "shm", "cells", "claims"}) MakeSharedFolder(base + "/" + s);
    return base + "/" + sub;
}

uint32_t RemoveInPlace(const std::string& path, const struct stat& st, bool ours) {
    if (S_ISDIR(st.st_mode)) {
        if (ours) return ERROR_ALREADY_EXISTS;
        if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return ERROR_SUCCESS;
        const std::string aside = path + ".taken-" + std::to_string(::getpid()) + "-" + std::to_string(st.st_ino);
        if (::rename(path.c_str(), aside.c_str()) == 0) return ERROR_SUCCESS;
        return Win32FromErrno(errno);
    }
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ERROR_SUCCESS;
    return Win32FromErrno(errno);
}

int OpenObjectFile(const std::string& path, bool create, bool writable, bool* created, DWORD* err) {
    *created = false;
    const int access = writable ? O_RDWR : O_RDONLY;
    int fd = -1;
    if (create) {
        fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *created = true;
            ::fchmod(fd, 0666);   // every user shares the object, whatever the umask
        } else if (errno != EEXIST) {
            *err = Win32FromErrno(errno);
            return -1;
        }
    }
    if (fd < 0) {
        do {
            fd = ::open(path.c_str(), access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            *err = errno == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(errno);
            return -1;
        }
    }
    // Only a plain file with a single name: the folders are writable by everyone, so refuse anything
    // another user may have put there to make a privileged process write elsewhere.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        *err = ERROR_ACCESS_DENIED;
        return -1;
    }
    // A mutex reads its state at every acquisition, and each read would update the access time, which
    // on a disk file system dirties the inode (a journal transaction) for nothing anyone looks at.
    // Only the file's owner or a privileged process may turn that off; the others keep the default.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) {
        const int blocking = fl & ~O_NONBLOCK;
        if (::fcntl(fd, F_SETFL, blocking | O_NOATIME) != 0 && blocking != fl) ::fcntl(fd, F_SETFL, blocking);
    }
    return fd;
}

namespace {

// One byte lock call, restarted on EINTR.
int OfdCall(int fd, int cmd, short type, off_t offset) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    int r;
    do {
        r = ::fcntl(fd, cmd, &fl);
    } while (r != 0 && errno == EINTR);
    return r;
}

}  // namespace

bool OfdLock(int fd, short type, off_t offset) {
    int r = OfdCall(fd, F_OFD_SETLK, type, offset);
    if (r != 0 && errno == EACCES) errno = EAGAIN;
    return r == 0;
}

bool OfdLockWait(int fd, short type, off_t offset, int timeoutMs) {
    const int64_t deadline = MonoMs() + timeoutMs;
    for (int pauseUs = 200;; pauseUs = std::min(pauseUs * 2, 10000)) {
        if (OfdLock(fd, type, offset)) return true;
        if (errno != EAGAIN) return false;
        if (MonoMs() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        ::usleep(useconds_t(pauseUs));
    }
}

void OfdUnlock(int fd, off_t offset) { OfdCall(fd, F_OFD_SETLK, F_UNLCK, offset); }

bool OfdHeldElsewhere(int fd, short type, off_t offset) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

}  // namespace kivo::platform::sync
