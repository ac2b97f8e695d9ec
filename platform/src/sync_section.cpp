// Shared sections. A named section is the file R/run/kivo/shm/<encoded name>; every process with a
// handle (or a view) holds a shared lock on a byte far beyond the data, so "already exists" means
// another process has it open, and the first opener after everyone let go starts from zeroes again.
// An unnamed section is a memfd.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "sync_internal.h"

namespace kivo::platform::sync {
namespace {

// Far beyond the data (sections are capped at 2^40 bytes below), so locks here never overlap
// mapped bytes; an opener holds a write lock on it while it checks presence and resizes, so
// openers of one name take those steps one at a time.
constexpr off_t kGuardByte = off_t(1) << 50;
// Each open handle holds a read lock here; an opener asks whether another open file description
// holds one to learn whether the section is in use.
constexpr off_t kPresenceByte = kGuardByte + 1;
constexpr size_t kMaxNameChars = 260;

// Closing the descriptor in the destructor drops this handle's presence lock.
struct SectionObject : KernelObject {
    int fd;
    bool writable;
    SectionObject(int f, bool w) : fd(f), writable(w) {}
    ~SectionObject() override { ::close(fd); }
    Kind kind() const override { return Kind::Section; }
};

// Views by address; each keeps its section (and so the section's presence lock) alive.
struct ViewTable {
    std::mutex m;
    // Keyed by the view's start address; the value is the mapped length and the section it came
    // from.
    std::map<uintptr_t, std::pair<size_t, std::shared_ptr<SectionObject>>> byAddr;
};
ViewTable& Views() {
    // Allocated and never deleted, so the table stays usable while static objects are destroyed.
    static ViewTable* t = new ViewTable;
    return *t;
}

std::string SectionPath(LPCWSTR name, DWORD* err) {
    size_t len = U16LenMax(name, kMaxNameChars + 1);
    // A name longer than the limit fails with an empty path, which the caller treats as failure.
    if (len > kMaxNameChars) {
        *err = ERROR_FILENAME_EXCED_RANGE;
        return {};
    }
    return RuntimeSubdir("shm") + "/" + EncodeObjectName(std::u16string_view(name, len));
}

// Opens the named section; with size > 0 creates it when nobody has it open.
HANDLE OpenNamedSection(LPCWSTR name, bool writable, uint64_t size, bool* existed) {
    DWORD err = 0;
    std::string path = SectionPath(name, &err);
    if (path.empty()) return Fail(err, HANDLE(nullptr));
    const bool create = size > 0;
    bool created = false;
    // Opened writable first even for readers: only a writable descriptor can take the write lock
    // on the guard byte or truncate the file.
    int fd = OpenObjectFile(path, create, true, &created, &err);
    bool guarded = fd >= 0;
    // The read-only fallback leaves `guarded` true, so the write lock below can fail with an error
    // other than a timeout and close the handle.
    if (fd < 0 && !create && !writable && err == ERROR_ACCESS_DENIED) {
        fd = OpenObjectFile(path, false, false, &created, &err);   // a reader of a file it may not write
    }
    if (fd < 0) return Fail(err, HANDLE(nullptr));
    if (guarded && !OfdLockWait(fd, F_WRLCK, kGuardByte, kGuardWaitMs)) {
        if (errno != ETIMEDOUT) {
            err = Win32FromErrno(errno);
            ::close(fd);
            return Fail(err, HANDLE(nullptr));
        }
        guarded = false;   // held by someone who should not: go on without it
    }
    *existed = OfdHeldElsewhere(fd, F_WRLCK, kPresenceByte);
    auto fail = [&](DWORD e) {
        ::close(fd);   // also drops the guard
        return Fail(e, HANDLE(nullptr));
    };
    // A file left behind after every holder closed counts as absent for a plain open.
    if (!*existed && !create) return fail(ERROR_FILE_NOT_FOUND);
    if (create) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return fail(Win32FromErrno(errno));
        // When nobody holds the section, stale contents are cut away first. Example: a left-over
        // 4096-byte file created at 8192 is cut to 0 and grown to 8192, all zeroes; when it is in
        // use and only 4096 bytes, it grows to 8192 and keeps its data.
        if (!*existed && st.st_size != 0 && ::ftruncate(fd, 0) != 0) return fail(Win32FromErrno(errno));
        if ((!*existed || uint64_t(st.st_size) < size) && ::ftruncate(fd, off_t(size)) != 0)
            return fail(Win32FromErrno(errno));
    }
    // The presence lock is taken before the guard is released, so the next opener waiting on the
    // guard sees this one.
    if (!OfdLock(fd, F_RDLCK, kPresenceByte)) return fail(Win32FromErrno(errno));
    if (guarded) OfdUnlock(fd, kGuardByte);
    return InsertHandle(std::make_shared<SectionObject>(fd, writable));
}

}  // namespace
}  // namespace kivo::platform::sync

using namespace kivo::platform::sync;

HANDLE CreateFileMappingW(HANDLE file, const void* security, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCWSTR name) {
    if (file != INVALID_HANDLE_VALUE) return Fail(ERROR_NOT_SUPPORTED, HANDLE(nullptr));
    // Only the low byte of the protection is read; flags above it are ignored.
    DWORD page = protect & 0xFF;
    if (page != PAGE_READWRITE && page != PAGE_READONLY) return Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    uint64_t size = (uint64_t(sizeHigh) << 32) | sizeLow;
    // The cap keeps every data byte below the guard and presence bytes.
    if (size == 0 || size > (uint64_t(1) << 40)) return Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    const bool writable = page == PAGE_READWRITE;
    if (!name || !*name) {
        // An unnamed section has no file and no locks; it lives as long as its handle and views.
        int fd = ::memfd_create("kivo-section", MFD_CLOEXEC);
        if (fd < 0) return Fail(kivo::platform::Win32FromErrno(errno), HANDLE(nullptr));
        if (::ftruncate(fd, off_t(size)) != 0) {
            DWORD err = kivo::platform::Win32FromErrno(errno);
            ::close(fd);
            return Fail(err, HANDLE(nullptr));
        }
        HANDLE h = InsertHandle(std::make_shared<SectionObject>(fd, writable));
        // Cleared so a caller checking for ERROR_ALREADY_EXISTS after success sees none.
        if (h) SetLastError(ERROR_SUCCESS);
        return h;
    }
    bool existed = false;
    HANDLE h = OpenNamedSection(name, writable, size, &existed);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name) {
    if (!name || !*name) return Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    bool existed = false;
    const bool writable = (access & FILE_MAP_WRITE) != 0;
    // A size of zero opens without creating, so a section nobody holds fails with
    // ERROR_FILE_NOT_FOUND.
    return OpenNamedSection(name, writable, 0, &existed);
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes) {
    auto obj = LookupHandle(mapping);
    if (!obj) return nullptr;
    if (obj->kind() != Kind::Section) return Fail(ERROR_INVALID_HANDLE, static_cast<void*>(nullptr));
    auto sec = std::static_pointer_cast<SectionObject>(obj);
    const bool wantWrite = (access & FILE_MAP_WRITE) != 0;
    if (wantWrite && !sec->writable) return Fail(ERROR_ACCESS_DENIED, static_cast<void*>(nullptr));
    uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    // The offset must be a multiple of the page size.
    if (offset % page != 0) return Fail(ERROR_INVALID_PARAMETER, static_cast<void*>(nullptr));
    struct stat st;
    if (::fstat(sec->fd, &st) != 0) return Fail(kivo::platform::Win32FromErrno(errno), static_cast<void*>(nullptr));
    const uint64_t size = uint64_t(st.st_size);
    // A byte count of zero maps to the end: a section of 8192 bytes at offset 4096 gives a view of
    // 4096 bytes. An offset at or past the end fails.
    if (offset >= size || (bytes != 0 && bytes > size - offset))
        return Fail(ERROR_ACCESS_DENIED, static_cast<void*>(nullptr));
    size_t len = bytes != 0 ? bytes : size_t(size - offset);
    void* p = ::mmap(nullptr, len, wantWrite ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, sec->fd, off_t(offset));
    if (p == MAP_FAILED) return Fail(kivo::platform::Win32FromErrno(errno), static_cast<void*>(nullptr));
    ViewTable& v = Views();
    std::lock_guard<std::mutex> lock(v.m);
    // The table's reference keeps the descriptor, and so the presence lock, alive after the handle
    // is closed.
    v.byAddr[reinterpret_cast<uintptr_t>(p)] = {len, sec};
    return p;
}

BOOL UnmapViewOfFile(const void* view) {
    std::shared_ptr<SectionObject> keep;   // released after the table lock
    ViewTable& v = Views();
    std::lock_guard<std::mutex> lock(v.m);
    auto it = v.byAddr.find(reinterpret_cast<uintptr_t>(view));
    if (it == v.byAddr.end()) return Fail(ERROR_INVALID_ADDRESS, FALSE);
    ::munmap(const_cast<void*>(view), it->second.first);
    keep = std::move(it->second.second);
    v.byAddr.erase(it);
    return TRUE;
}
