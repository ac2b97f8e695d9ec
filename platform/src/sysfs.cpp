/*
 * Caches open sysfs folders and their attribute files so that a repeated read costs one pread.
 * ReadText splits a path into folder and file name. Lookup then finds or reopens the folder in the
 * shared Kept cache and decides whether what it holds is still current, and ReadKept serves the
 * file from a held descriptor or opens it with openat. ListDir keeps a sorted listing in the same
 * Folder record, while Rescan and DropKept invalidate or empty the cache. Every cache access runs
 * under Kept's one mutex, and Attributes builds on ReadText by parsing a uevent file into
 * name/value pairs.
 */
#include "sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

namespace kivo::platform::sysfs {

namespace {

constexpr int64_t kRescanNs = 60'000'000'000;   // everything kept is looked up afresh at least this often
constexpr int64_t kStillNs = 2'000'000'000;     // a folder unchanged this long is trusted to show a change
// At most this many folders stay open; opening another evicts the one with the smallest lastUse,
// whose destructor closes its descriptors.
constexpr size_t kMaxFolders = 24;
constexpr size_t kMaxFilesPerFolder = 12;       // further files of one folder are opened at each read
// Bytes read per file: longer content is cut to this size before trailing blanks are trimmed.
constexpr size_t kReadMax = 4096;

// Folder times are stamped from the kernel's real time, so a folder's age is taken from the kernel's clock
// itself, not from what a time-shifting preload shows the process (only when a folder is looked up).
int64_t KernelRealtimeNanos() {
    timespec t{};
    ::syscall(SYS_clock_gettime, CLOCK_REALTIME, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Steady clock for the rescan interval; checkedAt and the comparison against it both use it, so
// wall-clock jumps neither shorten nor stretch the minute.
int64_t MonotonicNanos() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// One cached folder: its open descriptor, the identity and modification time seen at the last
// check, the generation and time of that check, a recency stamp, and the cached listing and file
// descriptors (names and files are emptied by Forget).
struct Folder {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    int64_t checkedAt = 0;
    uint64_t generation = 0;
    uint64_t lastUse = 0;
    bool trusted = false;
    bool listed = false;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, int>> files;   // -1: the file was absent

    // Drops the held files and listing but keeps the folder descriptor and identity, so a Lookup
    // that finds the same folder again can reuse the descriptor.
    void Forget() {
        for (auto& [name, fd] : files)
            if (fd >= 0) ::close(fd);
        files.clear();
        names.clear();
        listed = false;
    }
    ~Folder() {
        Forget();
        if (fd >= 0) ::close(fd);
    }
};

// The whole cache; Rescan bumps generation past every folder's stored one, and uses is a counter
// that hands out lastUse stamps.
struct Kept {
    std::mutex m;
    std::vector<std::unique_ptr<Folder>> folders;
    uint64_t generation = 1;
    uint64_t uses = 0;
};

Kept& K() {
    // Allocated once and never destroyed, so reads made while static objects are being torn down
    // still find a live cache.
    static Kept* k = new Kept;
    return *k;
}

// Records what the next fast-path check compares against. Example: if mtime was 1.5 s before now,
// trusted is false and every lookup restats; once 2 s have passed since the change, a later check
// can trust it.
void Snapshot(Kept& k, Folder* f, const struct stat& st) {
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->mtime = st.st_mtim;
    f->checkedAt = MonotonicNanos();
    f->generation = k.generation;
    f->trusted = KernelRealtimeNanos() - Nanos(st.st_mtim) >= kStillNs;
}

// Erasing the unique_ptr destroys the folder and closes its descriptors, so the caller must not
// touch f afterwards.
void Remove(Kept& k, Folder* f) {
    for (auto it = k.folders.begin(); it != k.folders.end(); ++it) {
        if (it->get() == f) {
            k.folders.erase(it);
            return;
        }
    }
}

// The kept folder of a path, checked as described in the header; null with errno when it cannot be opened.
// Called with the lock held.
Folder* Lookup(Kept& k, const std::string& path) {
    Folder* f = nullptr;
    for (auto& p : k.folders) {
        if (p->path == path) {
            f = p.get();
            break;
        }
    }
    struct stat st;
    if (f) {
        // Stamped before any check, so even a folder about to be re-examined counts as recently
        // used.
        f->lastUse = ++k.uses;
        // Fast path: trusted, no Rescan since, checked within the minute, still linked (nlink > 0
        // rules out a removed folder), and the exact same modification time. Any mismatch falls
        // through to a full recheck.
        if (f->trusted && f->generation == k.generation && MonotonicNanos() - f->checkedAt < kRescanNs &&
            ::fstat(f->fd, &st) == 0 && st.st_nlink > 0 && st.st_mtim.tv_sec == f->mtime.tv_sec &&
            st.st_mtim.tv_nsec == f->mtime.tv_nsec)
            return f;
        // Held files and the listing may be stale, so they are dropped before the folder is
        // checked again by name.
        f->Forget();
        int rc = ::stat(path.c_str(), &st);
        if (rc != 0 || !S_ISDIR(st.st_mode)) {
            // errno is saved before Remove, whose close calls may overwrite it.
            int e = rc != 0 ? errno : ENOTDIR;
            Remove(k, f);
            errno = e;
            return nullptr;
        }
        if (st.st_dev != f->dev || st.st_ino != f->ino) {   // another folder by that name now
            // The old descriptor points at the replaced folder, so the new one is opened and
            // statted before the old one is swapped out.
            int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                int e = errno;
                if (fd >= 0) ::close(fd);
                Remove(k, f);
                errno = e;
                return nullptr;
            }
            ::close(f->fd);
            f->fd = fd;
        }
        // Reached both when the same folder is kept and when it was reopened; it restamps the
        // check time, generation and trust.
        Snapshot(k, f, st);
        return f;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // open's errno is left for the caller.
    if (fd < 0) return nullptr;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    // Evicts only when full, and before the new entry is added, so the entry being added is never
    // the one chosen.
    if (k.folders.size() >= kMaxFolders) {
        auto oldest = std::min_element(k.folders.begin(), k.folders.end(),
                                       [](const auto& a, const auto& b) { return a->lastUse < b->lastUse; });
        k.folders.erase(oldest);
    }
    auto folder = std::make_unique<Folder>();
    folder->path = path;
    folder->fd = fd;
    folder->lastUse = ++k.uses;
    Snapshot(k, folder.get(), st);
    k.folders.push_back(std::move(folder));
    return k.folders.back().get();
}

// One read from offset 0, retried only on EINTR; the kernel rebuilds a sysfs attribute when it is
// read from its start, so no seek or reopen is needed.
ssize_t PreadAll(int fd, char* buf, size_t size) {
    ssize_t n;
    do {
        n = ::pread(fd, buf, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads a file of a kept folder from its start; -1 with errno when it is absent or cannot be read.
ssize_t ReadKept(Folder* f, const std::string& name, char* buf, size_t size) {
    // A linear scan suffices: the list holds at most kMaxFilesPerFolder entries.
    for (auto& [n, fd] : f->files) {
        if (n != name) continue;
        // A remembered absence is answered without a system call until Forget clears it.
        if (fd < 0) {
            errno = ENOENT;
            return -1;
        }
        ssize_t r = PreadAll(fd, buf, size);
        if (r < 0) f->trusted = false;   // a device going away: look again at the next read
        return r;
    }
    // The name is resolved relative to the held folder descriptor, not by path.
    int fd = ::openat(f->fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        // Absence is remembered only for ENOENT; other failures are retried at the next read.
        if (e == ENOENT && f->files.size() < kMaxFilesPerFolder) f->files.emplace_back(name, -1);
        errno = e;
        return -1;
    }
    ssize_t r = PreadAll(fd, buf, size);
    // The descriptor is kept only if the read worked and there is room; otherwise it is closed
    // below, so folders with many files reopen the extras each time.
    if (r >= 0 && f->files.size() < kMaxFilesPerFolder) {
        f->files.emplace_back(name, fd);
        return r;
    }
    int e = errno;
    ::close(fd);
    errno = e;
    return r;
}

}  // namespace

// The whole lookup and read run under the cache lock, because the folder and file descriptors are
// shared between callers.
bool ReadText(const std::string& path, std::string* text) {
    char buf[kReadMax];
    ssize_t n;
    size_t slash = path.rfind('/');
    // A path without a folder part, or ending in '/', has no file name to cache, so it is read
    // with a plain open and close.
    if (slash == std::string::npos || slash + 1 == path.size()) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        n = PreadAll(fd, buf, sizeof buf);
        ::close(fd);
    } else {
        Kept& k = K();
        std::lock_guard<std::mutex> lock(k.m);
        // slash == 0 means a file directly under the root, so the folder is "/". Example:
        // "/sys/x/uevent" gives folder "/sys/x" and name "uevent".
        Folder* f = Lookup(k, path.substr(0, slash == 0 ? 1 : slash));
        if (!f) return false;
        n = ReadKept(f, path.substr(slash + 1), buf, sizeof buf);
    }
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    // Trailing newline, space, tab and CR are trimmed, so "Charging\n" becomes "Charging"; leading
    // blanks stay.
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ' || buf[len - 1] == '\t' || buf[len - 1] == '\r'))
        --len;
    text->assign(buf, len);
    return true;
}

bool ReadInt(const std::string& path, int64_t* value) {
    std::string t;
    return ReadText(path, &t) && ParseInt(t, value);
}

bool ParseInt(const std::string& t, int64_t* value) {
    if (t.empty()) return false;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    // from_chars accepts a leading '-' but not '+', so one '+' is skipped by hand.
    if (*b == '+') ++b;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    // Rejects out-of-range values and any trailing characters, so "12a" fails, while "12\n"
    // already lost its newline in ReadText.
    if (ec != std::errc() || p != e) return false;
    *value = v;
    return true;
}

bool ListDir(const std::string& path, std::vector<std::string>* names) {
    names->clear();
    Kept& k = K();
    std::lock_guard<std::mutex> lock(k.m);
    Folder* f = Lookup(k, path);
    if (!f) return false;
    // The listing is read once and reused until a Lookup recheck calls Forget.
    if (!f->listed) {
        // fdopendir takes ownership of the descriptor it is given, so a duplicate is passed and
        // the kept one stays open.
        int fd = ::dup(f->fd);
        DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!d) {
            int e = errno;
            if (fd >= 0) ::close(fd);
            errno = e;
            return false;
        }
        ::rewinddir(d);   // the duplicate shares its position with the kept descriptor
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            f->names.push_back(std::move(n));
        }
        ::closedir(d);
        // Sorted so callers get a stable order no matter what order readdir returns.
        std::sort(f->names.begin(), f->names.end());
        f->listed = true;
    }
    *names = f->names;
    return true;
}

// Uncached; stat follows symlinks, so a dangling link counts as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Cheap invalidation: no folder is touched here, and each one fails the generation check at its
// next Lookup.
void Rescan() {
    Kept& k = K();
    std::lock_guard<std::mutex> lock(k.m);
    ++k.generation;
}

// Clearing the vector destroys every Folder, whose destructors close the folder and file
// descriptors.
void DropKept() {
    Kept& k = K();
    std::lock_guard<std::mutex> lock(k.m);
    k.folders.clear();
}

size_t KeptFolders() {
    Kept& k = K();
    std::lock_guard<std::mutex> lock(k.m);
    return k.folders.size();
}

// uevent is read through the cache like any other attribute; its lines split on '\n', and the last
// one needs no newline because ReadText trimmed it.
Attributes::Attributes(std::string dir) : dir_(std::move(dir)) {
    std::string text;
    if (ReadText(dir_ + "/uevent", &text)) {
        exists_ = true;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + pos, end - pos);
            pos = end + 1;
            static constexpr std::string_view kPrefix = "POWER_SUPPLY_";
            size_t eq = line.find('=');
            // Lines without the prefix or without '=' are skipped.
            if (line.substr(0, kPrefix.size()) != kPrefix || eq == std::string_view::npos) continue;
            std::string name(line.substr(kPrefix.size(), eq - kPrefix.size()));
            // Only ASCII capitals are folded, so "POWER_SUPPLY_CAPACITY=85" becomes ("capacity",
            // "85").
            for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            uevent_.emplace_back(std::move(name), std::string(line.substr(eq + 1)));
        }
        // A uevent with no prefixed lines leaves haveUevent_ false, so Text falls back to reading
        // one file per attribute.
        haveUevent_ = !uevent_.empty();
    } else {
        // Without a readable uevent, existence is decided by stat of the folder itself.
        exists_ = Exists(dir_);
    }
}

bool Attributes::Text(const char* name, std::string* value) const {
    // With uevent entries, only they are consulted, so a name must be the lower-case form without
    // the prefix, and no attribute file is read.
    if (!haveUevent_) return exists_ && ReadText(dir_ + "/" + name, value);
    for (const auto& [n, v] : uevent_) {
        if (n == name) {
            *value = v;
            return true;
        }
    }
    return false;
}

bool Attributes::Int(const char* name, int64_t* value) const {
    std::string t;
    return Text(name, &t) && ParseInt(t, value);
}

}  // namespace kivo::platform::sysfs
