// CPU time from /proc and the cgroup v2 hierarchy.
#include "kivo/platform/cpuusage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kivo/platform/errors.h"
#include "kivo/platform/root.h"

namespace kivo::platform {

namespace {

// Reads a small kernel file whole into buf (NUL-terminated). 0 or the Win32 code of the failure.
uint32_t ReadSmall(const std::string& path, char* buf, size_t size, size_t* got) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Win32FromErrno(errno);
    size_t n = 0;
    uint32_t err = 0;
    while (n + 1 < size) {
        ssize_t r = ::read(fd, buf + n, size - 1 - n);
        if (r < 0) {
            if (errno == EINTR) continue;
            err = Win32FromErrno(errno);
            break;
        }
        if (r == 0) break;
        n += size_t(r);
        // Kernel files hand out their whole text in one read when it fits: a short read of a complete
        // last line is the end (one system call fewer per file, and a sample reads many).
        if (size_t(r) < size - 1 - (n - size_t(r)) && buf[n - 1] == '\n') break;
    }
    ::close(fd);
    buf[n] = 0;
    *got = n;
    return err;
}

// R/X when the machine root has it, else the machine's own /X.
std::string RootedOrOwn(const char* relative) {
    std::string p = UnderRoot(relative);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    return std::string("/") + relative;
}

uint64_t TicksToUs(uint64_t ticks) {
    static const long hz = [] {
        long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100;
    }();
    return ticks * (1000000u / uint64_t(hz));
}

bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Join(const std::string& folder, std::string_view group) {
    std::string p = folder;
    if (!group.empty()) {
        p += '/';
        p.append(group);
    }
    return p;
}

}  // namespace

uint32_t ReadMachineCpuTime(MachineCpuTime* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    char buf[1024];
    size_t n = 0;
    uint32_t err = ReadSmall(RootedOrOwn("proc/stat"), buf, sizeof buf, &n);
    if (err) return err;
    if (char* nl = std::strchr(buf, '\n')) *nl = 0;
    if (std::strncmp(buf, "cpu ", 4) != 0) return ERROR_INVALID_DATA;
    uint64_t f[8] = {};
    int count = 0;
    const char* p = buf + 4;
    while (count < 8) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p < '0' || *p > '9') break;
        char* next = nullptr;
        errno = 0;
        f[count] = std::strtoull(p, &next, 10);
        if (errno == ERANGE) return ERROR_INVALID_DATA;
        ++count;
        p = next;
    }
    if (count < 4) return ERROR_INVALID_DATA;
    // guest and guest_nice (9th, 10th) are already part of user and nice.
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) total += f[i];
    const uint64_t idle = f[3] + f[4];
    out->totalUs = TicksToUs(total);
    out->busyUs = TicksToUs(total - idle);
    return 0;
}

std::unique_ptr<CgroupTree> CgroupTree::Open() {
    const std::string base = RootedOrOwn("sys/fs/cgroup");
    if (auto tree = OpenAt(base)) return tree;
    return OpenAt(base + "/unified");
}

std::unique_ptr<CgroupTree> CgroupTree::OpenAt(const std::string& folder) {
    if (!IsFile(folder + "/cgroup.controllers")) return nullptr;
    return std::unique_ptr<CgroupTree>(new CgroupTree(folder));
}

uint32_t CgroupTree::ListChildren(std::string_view group, std::vector<std::string>* names) const {
    names->clear();
    const std::string path = Join(folder_, group);
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return Win32FromErrno(errno);
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) names->emplace_back(e->d_name);
    }
    ::closedir(dir);
    return 0;
}

uint32_t CgroupTree::ReadUsage(std::string_view group, uint64_t* usageUs) const {
    char buf[2048];
    size_t n = 0;
    const std::string dir = Join(folder_, group);
    uint32_t err = ReadSmall(dir + "/cpu.stat", buf, sizeof buf, &n);
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        // A group that is still there but shows no cpu.stat cannot be read; one that is gone has ended.
        struct stat st;
        return ::stat(dir.c_str(), &st) == 0 ? ERROR_INVALID_DATA : ERROR_FILE_NOT_FOUND;
    }
    if (err) return err;
    for (const char* line = buf; *line;) {
        if (std::strncmp(line, "usage_usec ", 11) == 0) {
            char* end = nullptr;
            errno = 0;
            const uint64_t v = std::strtoull(line + 11, &end, 10);
            if (errno == ERANGE || end == line + 11 || (*end != '\n' && *end != 0)) return ERROR_INVALID_DATA;
            *usageUs = v;
            return 0;
        }
        const char* nl = std::strchr(line, '\n');
        if (!nl) break;
        line = nl + 1;
    }
    return ERROR_INVALID_DATA;
}

uint32_t CgroupTree::MakeGroupWithProcess(std::string_view group, int pid) const {
    const std::string dir = Join(folder_, group);
    // The missing parents from the top down, then the group.
    for (size_t slash = dir.find('/', folder_.size() + 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        if (::mkdir(dir.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return Win32FromErrno(errno);
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Win32FromErrno(errno);
    int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Win32FromErrno(errno);
    const std::string text = std::to_string(pid) + "\n";
    const ssize_t w = ::write(fd, text.data(), text.size());
    const int saved = errno;
    ::close(fd);
    return w == ssize_t(text.size()) ? 0 : Win32FromErrno(w < 0 ? saved : EIO);
}

uint32_t CgroupTree::RemoveGroup(std::string_view group) const {
    return ::rmdir(Join(folder_, group).c_str()) == 0 ? 0 : Win32FromErrno(errno);
}

bool ParseProcessStat(std::string_view text, ProcessCpuTime* out) {
    // pid (comm) state ppid ... utime(14) stime(15) ... starttime(22); comm runs to the last ')'.
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    const std::string head(text.substr(0, open));
    char* end = nullptr;
    const long pid = std::strtol(head.c_str(), &end, 10);
    if (end == head.c_str() || pid <= 0) return false;
    std::string rest(text.substr(close + 1));
    // Fields from the state (field 3) on.
    uint64_t fields[23] = {};
    int field = 3;
    const char* p = rest.c_str();
    while (*p == ' ') ++p;
    if (!*p) return false;
    while (*p && *p != ' ') ++p;   // the state letter
    for (field = 4; field <= 22; ++field) {
        while (*p == ' ') ++p;
        if (!*p) return false;
        errno = 0;
        char* next = nullptr;
        // ppid, pgrp and tty may be negative; only the unsigned counters matter here.
        const long long v = std::strtoll(p, &next, 10);
        if (next == p || errno == ERANGE) return false;
        fields[field] = v < 0 ? 0 : uint64_t(v);
        p = next;
    }
    out->pid = int(pid);
    out->name.assign(text.substr(open + 1, close - open - 1));
    out->cpuUs = TicksToUs(fields[14] + fields[15]);
    out->startTicks = fields[22];
    return true;
}

uint32_t ListProcessCpuTime(std::vector<ProcessCpuTime>* out) {
    out->clear();
    const std::string proc = RootedOrOwn("proc");
    DIR* dir = ::opendir(proc.c_str());
    if (!dir) return Win32FromErrno(errno);
    char buf[1024];
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        size_t n = 0;
        // Gone between the listing and the read: it ended, and is left out.
        if (ReadSmall(proc + "/" + e->d_name + "/stat", buf, sizeof buf, &n) != 0 || n == 0) continue;
        ProcessCpuTime p;
        if (ParseProcessStat(std::string_view(buf, n), &p)) out->push_back(std::move(p));
    }
    ::closedir(dir);
    return 0;
}

}  // namespace kivo::platform
