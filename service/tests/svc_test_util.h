// Helpers for the service tests: a private machine root, registry values, running the programs, the
// trace file and waiting.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"

namespace svctest {

inline std::string BinDir() {
    if (const char* d = getenv("KIVO_BIN_DIR"); d && *d) return d;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Kills what a test left running in its root: every service process that still holds its lock.
inline void KillServices(const std::string& root) {
    std::string svcDir = root + "/run/kivo/svc";
    DIR* d = opendir(svcDir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(svcDir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("pid=", 0) == 0) {
                pid_t pid = pid_t(std::atoi(line.c_str() + 4));
                std::string env = "/proc/" + std::to_string(pid) + "/environ";
                std::ifstream envIn(env, std::ios::binary);
                std::string envText((std::istreambuf_iterator<char>(envIn)), std::istreambuf_iterator<char>());
                // Only our own services: the process must run below this root.
                if (pid > 0 && envText.find("KIVO_ROOT=" + root + std::string(1, '\0')) != std::string::npos)
                    kill(pid, SIGKILL);
            }
        }
    }
    closedir(d);
}

// A fresh machine root for one test, made this process's root; services still running in it are
// killed and the folder removed at the end.
class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/kivo-svc-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        if (!dir) ADD_FAILURE() << "mkdtemp failed";
        path_ = dir ? dir : "";
        chmod(path_.c_str(), 0755);
        kivo::platform::SetMachineRootOverride(path_);
        kivo::platform::MakeDirs(kivo::platform::CommonAppDataDir());
    }
    ~TempRoot() {
        KillServices(path_);
        kivo::platform::SetMachineRootOverride("");
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void SetRegDword(const char16_t* key, const char16_t* name, DWORD value) {
    HKEY h = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    ASSERT_EQ(0, RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
    RegCloseKey(h);
}

inline void SetRegSz(const char16_t* key, const char16_t* name, const std::u16string& value) {
    HKEY h = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    ASSERT_EQ(0, RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                DWORD((value.size() + 1) * sizeof(char16_t))));
    RegCloseKey(h);
}

// A DWORD value, or `missing` when it cannot be read.
inline DWORD RegDword(const char16_t* key, const char16_t* name, DWORD missing = 0xDEADBEEF) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != 0) return missing;
    DWORD v = 0, type = 0, size = sizeof v;
    LONG rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(h);
    return rc == 0 && type == REG_DWORD ? v : missing;
}

inline std::u16string RegString(const char16_t* key, const char16_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != 0) return u"<no key>";
    char16_t buf[2048] = {};
    DWORD type = 0, size = sizeof buf - 2;
    LONG rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (rc != 0) return u"<no value>";
    return std::u16string(buf, size / 2).c_str();
}

inline bool RegKeyExists(const char16_t* key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != 0) return false;
    RegCloseKey(h);
    return true;
}

// Switches the trace on: long form, level 2, file R/var/lib/<file>.
inline void EnableTrace(const std::u16string& file = u"kivo-trace.log") {
    SetRegSz(u"Software\\QEV\\KIVOViewer\\DbgLog", u"filename", file);
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"logform", 2);
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"loglevel", 2);
}

// The trace file (UTF-16LE with byte-order mark) as UTF-8.
inline std::string ReadTrace(const std::string& file = "kivo-trace.log") {
    std::ifstream in(kivo::platform::CommonAppDataDir() + "/" + file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += char16_t(uint8_t(bytes[i]) | (uint16_t(uint8_t(bytes[i + 1])) << 8));
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    return kivo::platform::ToUtf8(text);
}

inline size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

struct ProcResult {
    int status = -1;   // exit code, or -1 when the process did not exit normally
    std::string out;   // standard output and error
};

struct RunOptions {
    std::vector<std::string> env;   // extra NAME=VALUE entries
    int uid = -1;                   // run as this user (and group) when >= 0
    int timeoutMs = 60000;          // killed after this; status is then -2
};

// Runs a program with the machine root of this process in KIVO_ROOT; waits for it.
inline ProcResult Run(const std::vector<std::string>& args, const RunOptions& opt = RunOptions()) {
    ProcResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::string(*e).rfind("KIVO_ROOT=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("KIVO_ROOT=" + kivo::platform::MachineRoot());
    for (const auto& e : opt.env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (opt.uid >= 0) {
            gid_t none[1];
            if (setgroups(0, none) != 0 || setgid(gid_t(opt.uid)) != 0 || setuid(uid_t(opt.uid)) != 0) _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.timeoutMs);
    bool killed = false;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, size_t(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = killed ? -2 : (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return r;
}

// Polls pred every 20 ms for at most ms milliseconds.
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace svctest
