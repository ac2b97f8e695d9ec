// System-wide cells on Windows: one named section per set holding a slot per open instance (the owning
// process, when it started, its flag claims and its counter shares), changed under one named mutex per
// set. A slot whose process no longer runs (or whose id now names a later process) counts for nothing and
// is taken by the next instance that needs one, so a claim never outlives its owner.
#include <cstring>
#include <string>

#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "win32_sys.h"

namespace kivo::platform {
namespace {

constexpr unsigned kMaxCells = 64;
constexpr unsigned kSlots = 1024;

struct Slot {
    uint32_t pid;         // 0: free
    uint32_t reserved;
    uint64_t started;     // the owner's start time, against a reused process id
    uint64_t claims;      // flag cells claimed by this instance
    int32_t shares[kMaxCells];
};

bool Alive(const Slot& s) {
    if (s.pid == 0) return false;
    uint64_t started = 0;
    return sys::ProcessStartTime(s.pid, &started) && started == s.started;
}

// Holds the set's mutex for one operation.
class Locked {
public:
    explicit Locked(HANDLE m) : m_(m) {
        const DWORD r = WaitForSingleObject(m_, INFINITE);
        held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0;
    }
    ~Locked() {
        if (held_) ReleaseMutex(m_);
    }
    bool held() const { return held_; }

private:
    HANDLE m_;
    bool held_ = false;
};

}  // namespace

struct SharedCells::Impl {
    HANDLE section = nullptr;
    HANDLE mutex = nullptr;
    Slot* slots = nullptr;
    unsigned mine = 0;
    unsigned count = 0;

    ~Impl() {
        if (slots) UnmapViewOfFile(slots);
        if (section) CloseHandle(section);
        if (mutex) CloseHandle(mutex);
    }
    // The system-wide value of a cell; the set's mutex is held.
    int32_t Sum(unsigned cell, bool flagOnly) const {
        bool claimed = false;
        int32_t total = 0;
        for (unsigned i = 0; i < kSlots; ++i) {
            const Slot& s = slots[i];
            if (s.pid == 0 || (!(s.claims >> cell & 1) && (flagOnly || s.shares[cell] == 0))) continue;
            if (i != mine && !Alive(s)) continue;
            if (s.claims >> cell & 1) claimed = true;
            if (!flagOnly) total += s.shares[cell];
        }
        return (claimed ? 1 : 0) + total;
    }
};

uint32_t SharedCells::Open(const char* name, unsigned count) {
    Close();
    if (!name || !*name || count == 0 || count > kMaxCells) return ERROR_INVALID_PARAMETER;
    auto impl = new Impl();
    const std::u16string base = u"kivocells." + ToUtf16(name);
    impl->mutex = CreateMutexW(nullptr, FALSE, (base + u".lock").c_str());
    impl->section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DWORD(sizeof(Slot) * kSlots),
                                       base.c_str());
    if (impl->section) impl->slots = static_cast<Slot*>(MapViewOfFile(impl->section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!impl->mutex || !impl->slots) {
        const uint32_t err = GetLastError() ? GetLastError() : ERROR_INVALID_FUNCTION;
        delete impl;
        return err;
    }
    uint64_t started = 0;
    sys::ProcessStartTime(sys::CurrentProcessId(), &started);
    {
        Locked lock(impl->mutex);
        if (!lock.held()) {
            delete impl;
            return ERROR_INVALID_HANDLE;
        }
        unsigned free = kSlots;
        for (unsigned i = 0; i < kSlots && free == kSlots; ++i) {
            if (impl->slots[i].pid == 0 || !Alive(impl->slots[i])) free = i;
        }
        if (free == kSlots) {
            delete impl;
            return ERROR_NOT_ENOUGH_QUOTA;
        }
        Slot& s = impl->slots[free];
        std::memset(&s, 0, sizeof s);
        s.pid = sys::CurrentProcessId();
        s.started = started;
        impl->mine = free;
    }
    impl->count = count;
    impl_ = impl;
    return 0;
}

void SharedCells::Close() {
    if (!impl_) return;
    {
        Locked lock(impl_->mutex);
        std::memset(&impl_->slots[impl_->mine], 0, sizeof(Slot));
    }
    delete impl_;
    impl_ = nullptr;
}

SharedCells::~SharedCells() { Close(); }

uint32_t SharedCells::TryClaim(unsigned cell) {
    if (!impl_ || cell >= impl_->count) return 1;
    Locked lock(impl_->mutex);
    if (!lock.held() || impl_->Sum(cell, true) != 0) return 1;
    impl_->slots[impl_->mine].claims |= uint64_t(1) << cell;
    return 0;
}

void SharedCells::Release(unsigned cell) {
    if (!impl_ || cell >= impl_->count) return;
    Locked lock(impl_->mutex);
    impl_->slots[impl_->mine].claims &= ~(uint64_t(1) << cell);
}

int32_t SharedCells::Add(unsigned cell, int32_t delta) {
    if (!impl_ || cell >= impl_->count) return 0;
    Locked lock(impl_->mutex);
    impl_->slots[impl_->mine].shares[cell] += delta;
    return impl_->Sum(cell, false);
}

int32_t SharedCells::Read(unsigned cell) const {
    if (!impl_ || cell >= impl_->count) return 0;
    Locked lock(impl_->mutex);
    return impl_->Sum(cell, false);
}

bool SharedCells::IsClaimed(unsigned cell) const {
    if (!impl_ || cell >= impl_->count) return false;
    Locked lock(impl_->mutex);
    return impl_->Sum(cell, true) != 0;
}

}  // namespace kivo::platform
