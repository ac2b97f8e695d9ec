// Helpers shared by the registry tests: a private machine root per test, child processes, and
// small typed wrappers around the registry calls.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"

namespace regtest {

inline int64_t MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Folder holding this test binary (the helper programs are built next to it).
inline std::string BinDir() {
    if (const char* d = getenv("KIVO_BIN_DIR"); d && *d) return d;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// A fresh machine root for one test, set as this process's override and readable by everyone
// (so that tests can run helpers as an ordinary user).
class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/kivo-reg-XXXXXX";
        char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        path_ = d ? d : "/tmp";
        chmod(path_.c_str(), 0755);
        kivo::platform::SetMachineRootOverride(path_);
    }
    ~TempRoot() {
        kivo::platform::SetMachineRootOverride("");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct ProcResult {
    int status = -1;   // exit code, or -1 when the process did not exit normally
    std::string out;
};

// Runs argv with KIVO_ROOT=root, optionally as the user "nobody" (via setpriv), capturing stdout.
// onLine is called for each complete line while the process runs (for handshakes).
template <class OnLine>
ProcResult RunProcess(const std::vector<std::string>& argv, const std::string& root, bool asNobody, OnLine onLine,
                      const std::string& stdinText = std::string()) {
    std::vector<std::string> args;
    if (asNobody) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(in[0], 0);
        setenv("KIVO_ROOT", root.c_str(), 1);
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(const_cast<char*>(a.c_str()));
        cargs.push_back(nullptr);
        execvp(cargs[0], cargs.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    if (!stdinText.empty()) {
        ssize_t n = write(in[1], stdinText.data(), stdinText.size());
        (void)n;
    }
    close(in[1]);
    ProcResult r;
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        r.out.append(buf, size_t(n));
        pending.append(buf, size_t(n));
        size_t pos;
        while ((pos = pending.find('\n')) != std::string::npos) {
            onLine(pending.substr(0, pos));
            pending.erase(0, pos + 1);
        }
    }
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline ProcResult RunProcess(const std::vector<std::string>& argv, const std::string& root, bool asNobody = false,
                             const std::string& stdinText = std::string()) {
    return RunProcess(argv, root, asNobody, [](const std::string&) {}, stdinText);
}

inline std::u16string U(const char* s) { return kivo::platform::ToUtf16(s); }

inline LONG SetDword(HKEY k, const char16_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}
inline LONG GetDword(HKEY k, const char16_t* name, DWORD* v) {
    DWORD type = 0, size = sizeof *v;
    LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(v), &size);
    if (rc == 0 && (type != REG_DWORD || size != 4)) return ERROR_INVALID_DATA;
    return rc;
}
inline LONG SetSz(HKEY k, const char16_t* name, std::u16string_view s) {
    std::u16string z(s);
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(z.c_str()), DWORD((z.size() + 1) * 2));
}

// Opens (creating) a key below a predefined root; fails the test when that does not work.
inline HKEY Create(HKEY root, const char16_t* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &k, nullptr);
    EXPECT_EQ(rc, 0) << kivo::platform::ToUtf8(path);
    return k;
}

}  // namespace regtest
