// System-wide cells: R/run/kivo/cells/<encoded name>, with every claim an open-file-description lock
// the kernel drops when its process ends.
//
//   flag cell c      exclusive lock on byte kFlagBase + c, taken without waiting;
//   contributor k    exclusive lock on kAliveBase + k (the slot is in use) and, once its shares are
//                    zeroed, on kReadyBase + k (its shares count);
//   shares           int32 [kMaxCells] of contributor k at kSlotData + k * kSlotBytes;
//   header           magic and the number of slots ever used (readers look no further).
//
// A reader adds the shares of the slots whose ready lock is held, so a crashed contributor's shares
// vanish with its lock and the next contributor to take the slot zeroes them before counting again.
// The files are read and written with pread/pwrite (never mapped): a file shortened by another user
// only reads as zeroes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "sync_internal.h"

namespace kivo::platform {

using namespace sync;

namespace {

constexpr unsigned kMaxCells = 64;
constexpr unsigned kMaxSlots = 1024;
constexpr off_t kLockBase = off_t(1) << 30;
constexpr off_t kGuardByte = kLockBase;
constexpr off_t kFlagBase = kLockBase + 0x1000;
constexpr off_t kAliveBase = kLockBase + 0x2000;
constexpr off_t kReadyBase = kLockBase + 0x4000;
constexpr off_t kSlotData = 4096;
constexpr size_t kSlotBytes = kMaxCells * sizeof(int32_t);
constexpr uint32_t kMagic = 0x4C43564B;   // "KVCL"

struct Header {
    uint32_t magic;
    uint32_t slotsUsed;
};

bool PreadAll(int fd, void* buf, size_t n, off_t off) {
    char* p = static_cast<char*>(buf);
    std::memset(p, 0, n);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, p + done, n - done, off + off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;   // beyond the end: zeroes
        done += size_t(r);
    }
    return true;
}

bool PwriteAll(int fd, const void* buf, size_t n, off_t off) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd, p + done, n - done, off + off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

}  // namespace

struct SharedCells::Impl {
    int fd = -1;
    unsigned count = 0;
    unsigned slot = 0;
    mutable std::mutex m;
    int32_t shares[kMaxCells] = {};
    bool claimed[kMaxCells] = {};

    int32_t ReadLocked(unsigned cell) const {
        uint32_t sum = 0;   // wraps like the interlocked arithmetic it stands for
        if (claimed[cell] || OfdHeldElsewhere(fd, F_WRLCK, kFlagBase + off_t(cell))) sum += 1;
        sum += uint32_t(shares[cell]);
        Header h{};
        PreadAll(fd, &h, sizeof h, 0);
        unsigned used = h.magic == kMagic ? std::min(h.slotsUsed, kMaxSlots) : 0;
        for (unsigned k = 0; k < used; ++k) {
            if (k == slot || !OfdHeldElsewhere(fd, F_WRLCK, kReadyBase + off_t(k))) continue;
            int32_t v = 0;
            PreadAll(fd, &v, sizeof v, kSlotData + off_t(k * kSlotBytes + cell * sizeof(int32_t)));
            sum += uint32_t(v);
        }
        return int32_t(sum);
    }
};

uint32_t SharedCells::Open(const char* name, unsigned count) {
    Close();
    if (!name || !*name || count == 0 || count > kMaxCells) return ERROR_INVALID_PARAMETER;
    std::string path = RuntimeSubdir("cells") + "/" + EncodeObjectName(ToUtf16(name));
    bool created = false;
    DWORD err = 0;
    int fd = OpenObjectFile(path, true, true, &created, &err);
    if (fd < 0) return err;
    auto fail = [fd](DWORD e) {
        ::close(fd);
        return e;
    };
    // A guard held past kGuardWaitMs is held by someone who should not: go on without it (the slot
    // itself is taken by a lock of its own, so two openers never share one).
    const bool guarded = OfdLockWait(fd, F_WRLCK, kGuardByte, kGuardWaitMs);
    if (!guarded && errno != ETIMEDOUT) return fail(Win32FromErrno(errno));
    unsigned slot = kMaxSlots;
    for (unsigned k = 0; k < kMaxSlots; ++k) {
        if (OfdLock(fd, F_WRLCK, kAliveBase + off_t(k))) {
            slot = k;
            break;
        }
        if (errno != EAGAIN) return fail(Win32FromErrno(errno));
    }
    if (slot == kMaxSlots) return fail(ERROR_NOT_ENOUGH_QUOTA);
    static const char zeroes[kSlotBytes] = {};
    if (!PwriteAll(fd, zeroes, kSlotBytes, kSlotData + off_t(slot * kSlotBytes))) return fail(Win32FromErrno(errno));
    Header h{};
    PreadAll(fd, &h, sizeof h, 0);
    if (h.magic != kMagic) h = Header{kMagic, 0};
    if (h.slotsUsed < slot + 1) {
        h.slotsUsed = slot + 1;
        if (!PwriteAll(fd, &h, sizeof h, 0)) return fail(Win32FromErrno(errno));
    }
    if (!OfdLock(fd, F_WRLCK, kReadyBase + off_t(slot))) return fail(Win32FromErrno(errno));
    if (guarded) OfdUnlock(fd, kGuardByte);

    impl_ = new Impl;
    impl_->fd = fd;
    impl_->count = count;
    impl_->slot = slot;
    return ERROR_SUCCESS;
}

void SharedCells::Close() {
    if (!impl_) return;
    ::close(impl_->fd);   // drops every claim and the slot at once
    delete impl_;
    impl_ = nullptr;
}

SharedCells::~SharedCells() { Close(); }

uint32_t SharedCells::TryClaim(unsigned cell) {
    if (!impl_ || cell >= impl_->count) return 1;
    std::lock_guard<std::mutex> lock(impl_->m);
    if (impl_->claimed[cell]) return 1;
    if (!OfdLock(impl_->fd, F_WRLCK, kFlagBase + off_t(cell))) return 1;
    impl_->claimed[cell] = true;
    return 0;
}

void SharedCells::Release(unsigned cell) {
    if (!impl_ || cell >= impl_->count) return;
    std::lock_guard<std::mutex> lock(impl_->m);
    if (!impl_->claimed[cell]) return;
    OfdUnlock(impl_->fd, kFlagBase + off_t(cell));
    impl_->claimed[cell] = false;
}

int32_t SharedCells::Add(unsigned cell, int32_t delta) {
    if (!impl_ || cell >= impl_->count) return 0;
    std::lock_guard<std::mutex> lock(impl_->m);
    int32_t& share = impl_->shares[cell];
    share = int32_t(uint32_t(share) + uint32_t(delta));
    PwriteAll(impl_->fd, &share, sizeof share,
              kSlotData + off_t(impl_->slot * kSlotBytes + cell * sizeof(int32_t)));
    return impl_->ReadLocked(cell);
}

bool SharedCells::IsClaimed(unsigned cell) const {
    if (!impl_ || cell >= impl_->count) return false;
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->claimed[cell] || OfdHeldElsewhere(impl_->fd, F_WRLCK, kFlagBase + off_t(cell));
}

int32_t SharedCells::Read(unsigned cell) const {
    if (!impl_ || cell >= impl_->count) return 0;
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->ReadLocked(cell);
}

}  // namespace kivo::platform
