// POSIX implementation of the file layer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kivo/platform/file.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"

namespace kivo::platform {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// Maps the current errno to the Win32-style code every method here returns, so it must run before
// anything else can change errno; the error paths below save the code before calling close.
uint32_t LastError() { return Win32FromErrno(errno); }

// Owns one descriptor and closes it on destruction; writable_ gates Append and Truncate, which
// answer ERROR_ACCESS_DENIED on a file opened for reading.
class PosixFile final : public File {
public:
    PosixFile(int fd, bool writable) : fd_(fd), writable_(writable) {}
    ~PosixFile() override { ::close(fd_); }

    // Loops pread until n bytes, end of file or an error, retrying on EINTR, and never moves the
    // file position; *got, when given, reports the bytes placed in buf even on error. End of file
    // is success with a short count: 10 bytes asked at offset 95 of a 100-byte file give *got 5.
    uint32_t ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
        size_t done = 0;
        char* p = static_cast<char*>(buf);
        while (done < n) {
            ssize_t r = ::pread(fd_, p + done, n - done, off_t(offset + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                if (got) *got = done;
                return LastError();
            }
            if (r == 0) break;
            done += size_t(r);
        }
        if (got) *got = done;
        return ERROR_SUCCESS;
    }

    // Uses write, not pwrite, so the O_APPEND flag set by OpenFile puts each piece at the current
    // end; a short write continues from where it stopped, and on error *written holds the bytes
    // already accepted.
    uint32_t Append(const void* data, size_t n, size_t* written) override {
        if (written) *written = 0;
        if (!writable_) return ERROR_ACCESS_DENIED;
        size_t done = 0;
        const char* p = static_cast<const char*>(data);
        while (done < n) {
            ssize_t r = ::write(fd_, p + done, n - done);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (written) *written = done;
                return LastError();
            }
            if (r == 0) {   // nothing accepted and no error: treat as a full device
                if (written) *written = done;
                return ERROR_DISK_FULL;
            }
            done += size_t(r);
        }
        if (written) *written = done;
        return ERROR_SUCCESS;
    }

    uint32_t Size(uint64_t* size) override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return LastError();
        *size = uint64_t(st.st_size);
        return ERROR_SUCCESS;
    }

    // Retries on EINTR; any other failure returns its code.
    uint32_t Truncate(uint64_t length) override {
        if (!writable_) return ERROR_ACCESS_DENIED;
        while (::ftruncate(fd_, off_t(length)) != 0) {
            if (errno != EINTR) return LastError();
        }
        return ERROR_SUCCESS;
    }

    // fdatasync flushes the data and the metadata needed to read it back, not every attribute such
    // as timestamps.
    uint32_t Sync() override {
        if (::fdatasync(fd_) != 0) return LastError();
        return ERROR_SUCCESS;
    }

    // A non-blocking flock, so a lock held through another open file description gives ERROR_BUSY
    // at once instead of waiting; EINTR retries, and the lock goes when the destructor closes the
    // descriptor.
    uint32_t TryLockExclusive() override {
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EINTR) return errno == EWOULDBLOCK ? ERROR_BUSY : LastError();
        }
        return ERROR_SUCCESS;
    }

private:
    int fd_;
    bool writable_;
};

// Opens (creating with exactly kFileMode when missing) for reading and appending.
int OpenOrCreate(const std::string& path, int extraFlags) {
    // The existing file is tried first so its mode is left as it is; creation is attempted only on
    // ENOENT, and any other failure returns -1 with errno set.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | extraFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // O_EXCL makes this call succeed only if it created the file, so the fchmod below touches only
    // files made here.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | extraFlags, kFileMode);
    if (fd >= 0) {
        ::fchmod(fd, kFileMode);   // whatever the umask took away
        return fd;
    }
    if (errno == EEXIST) return ::open(path.c_str(), O_RDWR | O_CLOEXEC | extraFlags);   // lost a race
    return -1;
}

class PosixFileSystem final : public FileSystem {
public:
    uint32_t OpenFile(std::u16string_view path, OpenMode mode, std::unique_ptr<File>* file) override {
        file->reset();
        std::string native = NativePath(path);
        if (native.empty()) return ERROR_INVALID_NAME;
        // Opened without blocking, so that a FIFO or a device put in a file's place cannot hold the
        // caller in open(); anything but a regular file is refused, then the descriptor blocks again.
        int fd = mode == OpenMode::kAppend ? OpenOrCreate(native, O_APPEND | O_NONBLOCK)
                                           : ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // EISDIR and ENXIO, which a directory, a FIFO or a device can give here, are reported as
        // access denied, the same answer as the non-regular check below.
        if (fd < 0) return errno == EISDIR || errno == ENXIO ? ERROR_ACCESS_DENIED : LastError();
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            uint32_t err = LastError();
            ::close(fd);
            return err;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            return ERROR_ACCESS_DENIED;
        }
        // Clearing O_NONBLOCK makes later reads and writes block as usual; if F_GETFL fails, the
        // flag stays set.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        *file = std::make_unique<PosixFile>(fd, mode == OpenMode::kAppend);
        return ERROR_SUCCESS;
    }

    // Reads the size first and then at most that many bytes, so a file that grows in between is
    // cut at the first size and one that shrinks gives the shorter content; on a read error, bytes
    // holds what did arrive.
    uint32_t ReadWholeFile(std::u16string_view path, std::string* bytes) override {
        bytes->clear();
        std::unique_ptr<File> f;
        uint32_t err = OpenFile(path, OpenMode::kRead, &f);
        if (err) return err;
        uint64_t size = 0;
        if ((err = f->Size(&size))) return err;
        bytes->resize(size_t(size));
        size_t got = 0;
        err = f->ReadAt(0, bytes->data(), bytes->size(), &got);
        bytes->resize(got);
        return err;
    }

    // Opens with O_TRUNC and no file-kind check, writes every byte and then syncs; a failed write
    // returns its code without syncing and leaves whatever was written.
    uint32_t WriteWholeFile(std::u16string_view path, std::string_view bytes) override {
        std::string native = NativePath(path);
        int fd = OpenOrCreate(native, O_TRUNC);
        if (fd < 0) return LastError();
        // f takes ownership of fd, so the descriptor is closed on every return.
        PosixFile f(fd, true);
        uint32_t err = f.Append(bytes.data(), bytes.size(), nullptr);
        return err ? err : f.Sync();
    }

    uint32_t FileSize(std::u16string_view path, uint64_t* size) override {
        struct stat st;
        if (::stat(NativePath(path).c_str(), &st) != 0) return LastError();
        // stat follows symbolic links; a directory is refused, so only the sizes of
        // non-directories are reported.
        if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        *size = uint64_t(st.st_size);
        return ERROR_SUCCESS;
    }

    uint32_t Truncate(std::u16string_view path, uint64_t length) override {
        if (::truncate(NativePath(path).c_str(), off_t(length)) != 0) return LastError();
        return ERROR_SUCCESS;
    }

    // Gives every name but . and .. in readdir order, unsorted.
    uint32_t ListFolder(std::u16string_view path, std::vector<DirEntry>* entries) override {
        entries->clear();
        std::string native = NativePath(path);
        DIR* dir = ::opendir(native.c_str());
        if (!dir) return LastError();
        while (struct dirent* e = ::readdir(dir)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            DirEntry entry;
            entry.name = ToUtf16(e->d_name);
            // d_type spares a stat per entry; only DT_UNKNOWN needs one, and an entry whose stat
            // fails counts as not a directory. Any other type, symbolic links included, leaves
            // isDirectory at its default.
            if (e->d_type == DT_DIR) {
                entry.isDirectory = true;
            } else if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                std::string full = native + "/" + e->d_name;
                entry.isDirectory = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            entries->push_back(std::move(entry));
        }
        ::closedir(dir);
        return ERROR_SUCCESS;
    }

    uint32_t MakeDirs(std::u16string_view path) override {
        std::string native = NativePath(path);
        if (native.empty()) return ERROR_INVALID_NAME;
        while (native.size() > 1 && native.back() == '/') native.pop_back();
        // The common case (the store asks before every record): the folder is there already.
        struct stat st;
        if (::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_SUCCESS;
        // Tries mkdir on each prefix that ends before a '/', then on the whole path. For "/a/b"
        // the empty prefix is skipped, then "/a" and "/a/b" are made, and EEXIST on any of them is
        // not an error.
        size_t pos = 0;
        while (pos <= native.size()) {
            size_t next = native.find('/', pos);
            if (next == std::string::npos) next = native.size();
            std::string cur = native.substr(0, next);
            pos = next + 1;
            if (cur.empty()) continue;
            if (::mkdir(cur.c_str(), kDirMode) == 0) {
                ::chmod(cur.c_str(), kDirMode);   // whatever the umask took away
            } else if (errno != EEXIST) {
                return LastError();
            }
        }
        // EEXIST also comes from a file in the way, so a final stat tells the cases apart: a
        // non-directory at the path gives ERROR_ALREADY_EXISTS.
        if (::stat(native.c_str(), &st) != 0) return LastError();
        return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    }

    uint32_t RemoveFile(std::u16string_view path) override {
        if (::unlink(NativePath(path).c_str()) != 0) return LastError();
        return ERROR_SUCCESS;
    }

    uint32_t RemoveDir(std::u16string_view path) override {
        if (::rmdir(NativePath(path).c_str()) != 0) return LastError();
        return ERROR_SUCCESS;
    }

    uint32_t Rename(std::u16string_view from, std::u16string_view to) override {
        // POSIX rename replaces an existing target in one step.
        if (::rename(NativePath(from).c_str(), NativePath(to).c_str()) != 0) return LastError();
        return ERROR_SUCCESS;
    }

    // stat follows links, so a dangling symbolic link counts as missing.
    bool Exists(std::u16string_view path) override {
        struct stat st;
        return ::stat(NativePath(path).c_str(), &st) == 0;
    }

    bool IsDirectory(std::u16string_view path) override {
        struct stat st;
        return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

}  // namespace

FileSystem* DefaultFileSystem() {
    // Made once on the first call; C++ guarantees that initialising the function-local static is
    // thread-safe.
    static PosixFileSystem* fs = new PosixFileSystem();   // never destroyed: usable during exit
    return fs;
}

}  // namespace kivo::platform
