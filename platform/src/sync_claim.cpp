// Private claims: R/run/kivo/claims/<encoded name>, mode 0600, owned by the claiming account; the claim is
// an exclusive open-file-description lock on byte 0, taken without waiting and dropped by the kernel when
// the process ends.
//
// The folder is shared (sticky, like /tmp) so that any account can keep claims of its own there. Nobody
// else can open a claim file, so nobody else can hold or test its lock; what another account leaves under
// a name (a file, link, socket or folder made while the name was free) is removed before the name is
// claimed, which root may do in a sticky folder and an ordinary account may not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kivo/platform/root.h"
#include "sync_internal.h"

namespace kivo::platform {

using namespace sync;

namespace {

// Root keeps the folder its own (another account may have made it in a machine root it could write to
// at the time): with its sticky bit, its owner is the only one beside root who may remove others' files.
uint32_t EnsureClaimsFolder(const std::string& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return Win32FromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & 07777) != 01777)) {
        if (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 01777) != 0) return Win32FromErrno(errno);
    }
    return ERROR_SUCCESS;
}

bool IsOwnClaimFile(const struct stat& st, uid_t me) {
    return S_ISREG(st.st_mode) && st.st_uid == me && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

}  // namespace

uint32_t PrivateClaim::Claim(std::u16string_view name) {
    if (fd_ >= 0) return ERROR_SUCCESS;
    if (name.empty()) return ERROR_INVALID_PARAMETER;
    const std::string dir = RuntimeSubdir("claims");
    uint32_t err = EnsureClaimsFolder(dir);
    if (err != ERROR_SUCCESS) return err;
    const std::string path = dir + "/" + EncodeObjectName(name);
    const uid_t me = ::geteuid();
    // A few rounds: the name may be taken again between a removal and the creation.
    for (int round = 0; round < 4; ++round) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST) return Win32FromErrno(errno);
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) continue;   // gone meanwhile
            if (!IsOwnClaimFile(st, me)) {
                err = RemoveInPlace(path, st, st.st_uid == me);
                if (err != ERROR_SUCCESS) return err == ERROR_ALREADY_EXISTS ? ERROR_ACCESS_DENIED : err;
                continue;
            }
            fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                if (errno == ENOENT) continue;
                return Win32FromErrno(errno);
            }
            struct stat now;
            if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino || !IsOwnClaimFile(now, me)) {
                ::close(fd);
                continue;
            }
        }
        if (!OfdLock(fd, F_WRLCK, 0)) {
            const int e = errno;
            ::close(fd);
            return e == EAGAIN ? ERROR_ALREADY_EXISTS : Win32FromErrno(e);
        }
        fd_ = fd;
        return ERROR_SUCCESS;
    }
    return ERROR_ACCESS_DENIED;
}

void PrivateClaim::Release() {
    if (fd_ < 0) return;
    ::close(fd_);   // drops the lock; the file stays for the next claim of this account
    fd_ = -1;
}

}  // namespace kivo::platform
