/*
 * Implements the test-support layer on POSIX. Spawn forks and execs a child with a rebuilt
 * environment and pipes; Run and Child then collect its output by polling with deadlines. TempRoot
 * wraps ScratchRoot and kills the root's services first. The registry helpers open a key, act on
 * it and close it again each time. The UTF-16 and file helpers read and write the system's text
 * files for tests that compare them.
 */
#include "kivo/testing/testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kivo/platform/powerscheme.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"

extern char** environ;

namespace kivo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so callers can pass the result straight to poll without the special meaning of
// a negative timeout.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// The environment of a child: ours without KIVO_ROOT, then the root, then the extra entries (which
// replace inherited entries of the same name).
std::vector<std::string> ChildEnv(const RunOptions& opt) {
    // The name keeps its '=', so "A=" and "AB=" differ. An entry without '=' gets an empty name,
    // because npos + 1 wraps to 0.
    auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // An inherited KIVO_ROOT is always dropped. The single KIVO_ROOT pushed below then wins,
        // even though opt.env entries come after it.
        if (entry.rfind("KIVO_ROOT=", 0) == 0) continue;
        bool replaced = false;
        for (const auto& x : opt.env) replaced = replaced || nameOf(x) == nameOf(entry);
        if (!replaced) env.push_back(entry);
    }
    env.push_back("KIVO_ROOT=" + (opt.root.empty() ? kivo::platform::MachineRoot() : opt.root));
    for (const auto& e : opt.env) env.push_back(e);
    return env;
}

// Forks and execs argv; out receives the read end of its output, in the write end of its input, err the
// read end of its standard error when the options keep it apart (else -1).
pid_t Spawn(const std::vector<std::string>& argv, const RunOptions& opt, int* out, int* in, int* err) {
    // The descriptors start at -1, so the cleanup loops can tell which pipes were opened. The
    // stderr pipe is made only when it is both kept apart and wanted by the caller.
    int o[2], i[2] = {-1, -1}, e[2] = {-1, -1};
    if (pipe2(o, O_CLOEXEC) != 0) return -1;
    if (pipe2(i, O_CLOEXEC) != 0 || (opt.separateStderr && err && pipe2(e, O_CLOEXEC) != 0)) {
        for (int fd : {o[0], o[1], i[0], i[1]})
            if (fd >= 0) close(fd);
        return -1;
    }
    // The argument and environment arrays are built before the fork. The child then only calls
    // dup2, the id calls, execve and _exit, with no allocation after fork.
    std::vector<std::string> args = argv, env = ChildEnv(opt);
    std::vector<char*> cargs, cenv;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto& x : env) cenv.push_back(x.data());
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The pipes carry O_CLOEXEC, so the originals close at exec. The copies dup2 makes on 0, 1
        // and 2 do not have that flag and stay open in the new program.
        dup2(i[0], 0);
        dup2(o[1], 1);
        if (!opt.separateStderr) {
            dup2(o[1], 2);
        } else if (e[1] >= 0) {
            dup2(e[1], 2);
        }
        // Supplementary groups and the group are dropped before setuid, because after setuid the
        // process may no longer change them. Any failure exits 126 rather than running as the
        // wrong user.
        if (opt.uid >= 0) {
            gid_t none[1];
            if (setgroups(0, none) != 0 || setgid(gid_t(opt.uid)) != 0 || setuid(uid_t(opt.uid)) != 0) _exit(126);
        }
        execve(cargs[0], cargs.data(), cenv.data());
        // Reached only when execve fails; 127 is then the child's exit code.
        _exit(127);
    }
    // The parent closes the child's ends. Once the child exits, a read on out then sees end of
    // file instead of blocking on a writer that is still open.
    close(o[1]);
    close(i[0]);
    if (e[1] >= 0) close(e[1]);
    if (pid < 0) {
        for (int fd : {o[0], i[1], e[0]})
            if (fd >= 0) close(fd);
        return -1;
    }
    *out = o[0];
    *in = i[1];
    // A caller that passes no err slot, such as Child, gets the stderr read end closed here. Only
    // Run keeps it.
    if (err) {
        *err = e[0];
    } else if (e[0] >= 0) {
        close(e[0]);
    }
    return pid;
}

// A death by signal gives -1, matching ProcResult::status and Child::Wait.
int ExitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

}  // namespace

std::string BinDir() {
    if (const char* d = getenv("KIVO_BIN_DIR"); d && *d) return d;
    // Linux-specific: /proc/self/exe resolves to the running test binary, whose folder then holds
    // the built programs.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string Program(const std::string& name) { return BinDir() + "/" + name; }

FakeProcessor::FakeProcessor(const std::string& vendor, bool speedStep) {
    std::string id = vendor;
    // The vendor is padded or cut to the 12 bytes of a CPUID vendor string.
    id.resize(12, ' ');
    kivo::platform::SetCpuidOverride([id, speedStep](uint32_t leaf, uint32_t r[4]) {
        std::memset(r, 0, 4 * sizeof(uint32_t));
        if (leaf == 0) {
            r[0] = 1;   // highest leaf
            // Leaf 0 returns the vendor in EBX, EDX, ECX order, with r indexed as EAX, EBX, ECX,
            // EDX. "GenuineIntel" thus puts "Genu" in r[1], "ineI" in r[3] and "ntel" in r[2].
            std::memcpy(&r[1], id.data(), 4);
            std::memcpy(&r[3], id.data() + 4, 4);
            std::memcpy(&r[2], id.data() + 8, 4);
        } else if (leaf == 1) {
            r[2] = speedStep ? (1u << 7) : 0;   // ECX bit 7: Enhanced SpeedStep
        }
        // Leaves above 1 answer false. Leaf 0 already reports 1 as the highest leaf.
        return leaf <= 1;
    });
}

FakeProcessor::~FakeProcessor() { kivo::platform::SetCpuidOverride({}); }

void KillServices(const std::string& root) {
    // Each service has a folder here with a status file, and a "pid=" line in it names the
    // process.
    std::string svcDir = root + "/run/kivo/svc";
    DIR* d = opendir(svcDir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(svcDir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("pid=", 0) != 0) continue;
            pid_t pid = pid_t(std::atoi(line.c_str() + 4));
            if (pid <= 0) continue;
            // Only our own services: the process must run below this root.
            std::string envText = ReadFile("/proc/" + std::to_string(pid) + "/environ");
            // The trailing NUL makes the match exact: a root of /tmp/a does not catch a process
            // whose KIVO_ROOT is /tmp/a-2.
            if (envText.find("KIVO_ROOT=" + root + std::string(1, '\0')) != std::string::npos) kill(pid, SIGKILL);
        }
    }
    closedir(d);
}

// scratch_ is declared before path_, so it is built first and path_ copies its finished path.
TempRoot::TempRoot(const char* prefix) : scratch_(prefix), path_(scratch_.path()) {
    if (path_.empty()) ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
}

TempRoot::~TempRoot() {
    // This runs before the members are destroyed. Services are killed while their folder still
    // exists, and only then does ScratchRoot remove it.
    if (!path_.empty()) KillServices(path_);
}

ProcResult Run(const std::vector<std::string>& argv, const RunOptions& opt) {
    ProcResult r;
    int out = -1, in = -1, err = -1;
    pid_t pid = Spawn(argv, opt, &out, &in, &err);
    if (pid < 0) return r;
    // Closing in right after the write gives the child end of file on its standard input.
    if (!opt.input.empty()) {
        // Small inputs only: a pipe buffer's worth is written before the output is read.
        ssize_t n = write(in, opt.input.data(), opt.input.size());
        (void)n;
    }
    close(in);
    auto deadline = Clock::now() + std::chrono::milliseconds(opt.timeoutMs);
    bool killed = false;
    std::string pending;
    // The loop runs until both streams reach end of file. err is -1 unless separateStderr, and
    // poll ignores a negative descriptor.
    while (out >= 0 || err >= 0) {
        int left = MsLeft(deadline);
        // On the deadline the child is killed. The waitpid below reaps it, and the status becomes
        // -2 whatever its exit code.
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (poll(p, 2, left) <= 0) continue;
        char buf[4096];
        // Any revents counts, including POLLHUP. The read then returns 0, and the stream is closed
        // and dropped from the loop.
        if (err >= 0 && p[1].revents) {
            ssize_t n = read(err, buf, sizeof buf);
            if (n <= 0) {
                close(err);
                err = -1;
            } else {
                r.err.append(buf, size_t(n));
            }
        }
        if (out < 0 || !p[0].revents) continue;
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) {
            close(out);
            out = -1;
            continue;
        }
        r.out.append(buf, size_t(n));
        if (opt.onLine) {
            // pending keeps the part after the last newline until the rest arrives. A final line
            // without a newline is never passed to onLine.
            pending.append(buf, size_t(n));
            size_t pos;
            while ((pos = pending.find('\n')) != std::string::npos) {
                opt.onLine(pending.substr(0, pos));
                pending.erase(0, pos + 1);
            }
        }
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    int st = 0;
    // Blocking is fine here. Either both pipes ended, so the child is exiting, or it was just sent
    // SIGKILL.
    waitpid(pid, &st, 0);
    r.status = killed ? -2 : ExitCode(st);
    return r;
}

Child::~Child() {
    // status_ -3 means the child has not been reaped yet. A child found ended by Running or Wait
    // is not killed again.
    if (pid_ > 0 && status_ == -3) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) close(fd_);
    if (in_ >= 0) close(in_);
}

// The child's standard error goes into the same pipe as its output, because Spawn gets no err
// slot.
bool Child::Start(const std::vector<std::string>& argv, const RunOptions& opt) {
    int in = -1;
    pid_ = Spawn(argv, opt, &fd_, &in, nullptr);
    if (opt.keepInput) {
        in_ = in;
    } else if (in >= 0) {
        close(in);
    }
    // A fresh start resets the reaped state, so Running and Wait watch the new pid.
    status_ = -3;
    return pid_ > 0;
}

void Child::Drain(int ms) {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    // Only the first poll waits up to ms. After a chunk arrives, ms becomes 0, so the loop just
    // takes what is ready and returns.
    while (poll(&p, 1, ms) > 0) {
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        out_.append(buf, size_t(n));
        ms = 0;
    }
}

bool Child::Running() {
    if (pid_ <= 0 || status_ != -3) return false;
    int st = 0;
    // WNOHANG checks without blocking. The first call that reaps the child stores its exit code,
    // and later calls see status_ and return false.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = ExitCode(st);
        return false;
    }
    return true;
}

bool Child::Send(const std::string& text) {
    size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried. Any other failure, or a zero-byte write,
        // ends the send.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return in_ >= 0;
}

bool Child::Signal(int sig) { return Running() && kill(pid_, sig) == 0; }

int Child::Wait(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Running()) {
        // On time-out the child keeps running, and the destructor later kills it.
        if (MsLeft(deadline) <= 0) return -2;
        // Drain(10) paces the loop by polling the pipe. Once the pipe is closed it returns at
        // once, so the 5 ms sleep keeps the loop from spinning until the child is reaped.
        Drain(10);
        if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Output written just before the exit is still in the pipe and is collected here.
    Drain(0);
    return status_;
}

std::string Child::Output() {
    Drain(0);
    return out_;
}

bool Child::WaitForOutput(const std::string& text, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        Drain(0);
        if (out_.find(text) != std::string::npos) return true;
        int left = MsLeft(deadline);
        if (left <= 0) return false;
        if (fd_ >= 0) {
            Drain(std::min(left, 50));
        } else {
            // The output has ended without the text, so waiting longer cannot help.
            return false;
        }
    }
}

std::string Child::ReadLine(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        Drain(0);
        size_t nl = out_.find('\n', lineStart_);
        // A line is returned when its newline is there. Without one, the rest is returned once the
        // output has ended or the time is up, possibly empty. lineStart_ moves past what was
        // returned, so nothing is handed out twice.
        if (nl != std::string::npos || fd_ < 0 || MsLeft(deadline) <= 0) {
            size_t end = nl == std::string::npos ? out_.size() : nl + 1;
            std::string line = out_.substr(lineStart_, end - lineStart_);
            lineStart_ = end;
            return line;
        }
        Drain(std::min(MsLeft(deadline), 50));
    }
}

int RunBuilt(const std::string& name, std::vector<std::string> args, int timeoutMs) {
    args.insert(args.begin(), Program(name));
    RunOptions opt;
    opt.timeoutMs = timeoutMs;
    return Run(args, opt).status;
}

bool StartService(const std::vector<std::string>& env) {
    RunOptions opt;
    opt.env = env;
    // The install step runs without env; only the start step receives the extra entries.
    return RunBuilt("kivomonsv", {"/INSTALL", Program("kivomonsv")}) == 0 &&
           Run({Program("kivomonsv"), "/START"}, opt).status == 0;
}

std::vector<std::vector<std::string>> RawLogRecords() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(kivo::platform::CommonAppDataDir() + "/QEV/KIVOViewer", ec))
        if (e.path().filename().string().rfind("KIVOLogRaw", 0) == 0) files.push_back(e.path().string());
    // Sorting the full paths gives file-name order, since every file is in the same folder.
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> records;
    for (const std::string& file : files) {
        std::istringstream in(ReadUtf16File(file));
        // Splitting on '\n' leaves the CR of a CRLF line in the last cell.
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> cells;
            std::istringstream ls(line);
            for (std::string cell; std::getline(ls, cell, ',');) cells.push_back(cell);
            if (cells.size() >= 5) records.push_back(std::move(cells));
        }
    }
    return records;
}

bool WaitUntil(const std::function<bool()>& pred, int ms, int stepMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    // One more check after the deadline, so a condition that became true during the last sleep
    // still counts. With ms of 0, pred is called exactly once.
    return pred();
}

namespace {

void SetValue(HKEY hive, const char16_t* key, const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY h = nullptr;
    // The key is created when missing, so a setter works on a fresh root.
    LONG rc = RegCreateKeyExW(hive, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    // ASSERT_* returns only from this helper. The test is marked failed but keeps running in the
    // caller.
    ASSERT_EQ(0, rc) << "creating " << kivo::platform::ToUtf8(key);
    rc = RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size);
    // The key is closed before the second check, so a failing set does not leave it open.
    RegCloseKey(h);
    ASSERT_EQ(0, rc) << "setting " << kivo::platform::ToUtf8(key) << "\\" << kivo::platform::ToUtf8(name ? name : u"");
}

}  // namespace

void SetRegDword(const char16_t* key, const char16_t* name, DWORD value, HKEY hive) {
    SetValue(hive, key, name, REG_DWORD, &value, sizeof value);
}

void SetRegSz(const char16_t* key, const char16_t* name, const std::u16string& value, HKEY hive) {
    // The size counts the terminating NUL, in bytes: "ab" gives (2 + 1) * 2 = 6.
    SetValue(hive, key, name, REG_SZ, value.c_str(), DWORD((value.size() + 1) * sizeof(char16_t)));
}

void SetRegMultiSz(const char16_t* key, const char16_t* name, const std::vector<std::u16string>& values, HKEY hive) {
    std::u16string block;
    for (const auto& v : values) {
        block += v;
        block.push_back(u'\0');
    }
    // The extra NUL ends the list: {"a", "b"} becomes "a\0b\0\0", which is 5 units or 10 bytes. An
    // empty vector stores a single NUL.
    block.push_back(u'\0');
    SetValue(hive, key, name, REG_MULTI_SZ, block.data(), DWORD(block.size() * sizeof(char16_t)));
}

void SetRegBinary(const char16_t* key, const char16_t* name, const std::vector<uint8_t>& bytes, HKEY hive) {
    SetValue(hive, key, name, REG_BINARY, bytes.data(), DWORD(bytes.size()));
}

void DeleteRegValue(const char16_t* key, const char16_t* name, HKEY hive) {
    HKEY h = nullptr;
    // A missing key counts as nothing to delete, and no failure is reported.
    if (RegOpenKeyExW(hive, key, 0, KEY_ALL_ACCESS, &h) != 0) return;
    RegDeleteValueW(h, name);
    RegCloseKey(h);
}

DWORD RegDword(const char16_t* key, const char16_t* name, DWORD missing, HKEY hive) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(hive, key, 0, KEY_READ, &h) != 0) return missing;
    DWORD v = 0, type = 0, size = sizeof v;
    LONG rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(h);
    // A value of another type or size also gives missing, for example a REG_SZ stored under the
    // name.
    return rc == 0 && type == REG_DWORD && size == sizeof v ? v : missing;
}

std::u16string RegString(const char16_t* key, const char16_t* name, HKEY hive) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(hive, key, 0, KEY_READ, &h) != 0) return u"<no key>";
    DWORD type = 0, size = 0;
    // The first query only asks for the size in bytes. A missing value leaves rc non-zero, and the
    // result is "<no value>".
    LONG rc = RegQueryValueExW(h, name, nullptr, &type, nullptr, &size);
    // One unit more than the value needs, so the buffer always holds a NUL even when the stored
    // string has none.
    std::u16string buf(size / 2 + 1, u'\0');
    if (rc == 0) rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    RegCloseKey(h);
    if (rc != 0) return u"<no value>";
    buf.resize(size / 2);
    // Going through c_str cuts the string at its first NUL. A stored "ab\0" of 6 bytes is resized
    // to 3 units and comes back as "ab".
    return std::u16string(buf.c_str());
}

bool RegKeyExists(const char16_t* key, HKEY hive) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(hive, key, 0, KEY_READ, &h) != 0) return false;
    RegCloseKey(h);
    return true;
}

std::vector<std::pair<UINT, std::u16string>> PowerSchemes() {
    std::vector<std::pair<UINT, std::u16string>> out;
    EnumPwrSchemes(
        [](UINT index, DWORD, LPWSTR name, DWORD, LPWSTR, POWER_POLICY*, LPARAM ctx) -> BOOL {
            reinterpret_cast<std::vector<std::pair<UINT, std::u16string>>*>(ctx)->emplace_back(index, name);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

void EnableTrace(const std::u16string& file) {
    // The key names match the header's "long form, level 2".
    SetRegSz(u"Software\\QEV\\KIVOViewer\\DbgLog", u"filename", file);
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"logform", 2);
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"loglevel", 2);
}

std::string ReadTrace(const std::string& file) {
    return ReadUtf16File(kivo::platform::CommonAppDataDir() + "/" + file);
}

std::string ReadFile(const std::string& path) {
    // Plain reads: a stream throws when a read fails (a /proc file of a thread that has just ended gives ESRCH).
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0) bytes.clear();   // unreadable: as the contract says, empty
            break;
        }
    }
    ::close(fd);
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // The stream is closed before the check, so an error while flushing the last bytes also fails
    // the test. As in SetValue, the assertion returns only from this helper.
    out.close();
    ASSERT_TRUE(out.good()) << "writing " << path;
}

void WriteAttributes(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& attrs) {
    for (const auto& [name, value] : attrs) WriteFile(dir + "/" + name, value + "\n");
}

void WriteUtf16File(const std::string& path, const std::string& utf8) { WriteFile(path, Utf16LeWithBom(utf8)); }

std::string ReadUtf16File(const std::string& path) {
    std::string bytes = ReadFile(path);
    std::u16string text;
    // Bytes are paired low byte first. An odd trailing byte is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += char16_t(uint8_t(bytes[i]) | (uint16_t(uint8_t(bytes[i + 1])) << 8));
    // Only a BOM at the very start is removed.
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    return kivo::platform::ToUtf8(text);
}

size_t CountOf(const std::string& text, const std::string& what) {
    // An empty pattern would be found at every position without moving forward, so it counts as 0.
    if (what.empty()) return 0;
    size_t n = 0;
    // The search resumes after the whole match, so matches do not overlap: "aaaa" holds "aa"
    // twice.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

}  // namespace kivo::testing
