// Shared fixture pieces of the common library's tests: a private machine root per test, registry set-up,
// trace file reading and the helper program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"

namespace kivo::test {

// Makes a fresh machine root (with its application-data folder) and makes it this process's root.
class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/kivo-common-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        if (!dir) ADD_FAILURE() << "mkdtemp failed";
        path_ = dir ? dir : "";
        kivo::platform::SetMachineRootOverride(path_);
        kivo::platform::MakeDirs(kivo::platform::CommonAppDataDir());
    }
    ~TempRoot() {
        kivo::platform::SetMachineRootOverride("");
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    std::string AppData(const std::string& name) const { return kivo::platform::CommonAppDataDir() + "/" + name; }

private:
    std::string path_;
};

inline void SetRegDword(const char16_t* key, const char16_t* name, DWORD value) {
    HKEY h = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    ASSERT_EQ(0, RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
    RegCloseKey(h);
}

inline void SetRegSz(const char16_t* key, const char16_t* name, const std::u16string& value, DWORD type = REG_SZ) {
    HKEY h = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    ASSERT_EQ(0, RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                DWORD((value.size() + 1) * sizeof(char16_t))));
    RegCloseKey(h);
}

inline void CreateRegKey(const char16_t* key) {
    HKEY h = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    RegCloseKey(h);
}

inline bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// UTF-16LE bytes of a text (no byte-order mark).
inline std::string Utf16LeBytes(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(char(c & 0xFF));
        out.push_back(char(c >> 8));
    }
    return out;
}

// A trace file's characters after its byte-order mark (which must be there).
inline std::u16string ReadTraceText(const std::string& path) {
    std::string bytes = ReadBytes(path);
    std::u16string text;
    if (bytes.size() < 2 || uint8_t(bytes[0]) != 0xFF || uint8_t(bytes[1]) != 0xFE) {
        ADD_FAILURE() << "no byte-order mark in " << path;
        return text;
    }
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    return text;
}

// The lines of a trace text, each without its CR LF; a last line without CR LF is kept as is.
inline std::vector<std::u16string> SplitLines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(u"\r\n", start);
        if (end == std::u16string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The helper program built beside the tests.
inline std::string HelperPath() {
    const char* bin = getenv("KIVO_BIN_DIR");
    return std::string(bin ? bin : ".") + "/kivo_common_test_helper";
}

}  // namespace kivo::test

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::test {

// Starts the helper program with args, KIVO_ROOT set to root and its stdout on a pipe (*out).
inline pid_t SpawnHelper(const std::vector<std::string>& args, const std::string& root, int* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);

    std::string helper = HelperPath();
    std::vector<char*> argv;
    argv.push_back(helper.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("KIVO_ROOT=", 0) != 0) envStore.push_back(*e);
    envStore.push_back("KIVO_ROOT=" + root);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    *out = fds[0];
    return pid;
}

// Reads the helper's output up to and including the first newline (empty on end of file).
inline std::string ReadLineFrom(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

// Waits for the helper to end; its exit code, or -1 when it did not exit normally.
inline int WaitHelper(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kivo::test
