// Test support for the whole tree. One home for what every test needs: a private machine root, the
// folder of the built programs, running a child program under the root and collecting its output,
// waiting for a condition with a limit, registry values and the trace file.
//
// Everything here runs on the test's own thread; nothing is safe to call from a forked child.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kivo/platform/registry.h"
#include "kivo/testing/core.h"

namespace kivo::testing {

// Folder of the built programs: $KIVO_BIN_DIR (set by CTest), else the folder of this executable.
std::string BinDir();

// Full path of a built program, e.g. Program("kivoreg").
std::string Program(const std::string& name);

// A fresh machine root for one test, made this process's root (readable by everyone, so that helpers
// can run as an ordinary user) with the common application-data folder in place. At the end, service
// processes still running in it are killed, the override is cleared and the folder removed.
class TempRoot {
public:
    explicit TempRoot(const char* prefix = "kivo-test");
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative, for files below the root.
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    ScratchRoot scratch_;
    std::string path_;
};

// Answers CPUID in this process as a processor of the given vendor ("GenuineIntel", "AuthenticAMD"),
// with or without Enhanced SpeedStep, until it goes out of scope; then the processor answers again.
// Whether the processor settings count towards a level depends on this, so a test that checks a level
// fixes the processor instead of taking whatever the machine it runs on has.
class FakeProcessor {
public:
    explicit FakeProcessor(const std::string& vendor = "AuthenticAMD", bool speedStep = true);
    ~FakeProcessor();
    FakeProcessor(const FakeProcessor&) = delete;
    FakeProcessor& operator=(const FakeProcessor&) = delete;
};

// Kills every service process of the built-in service manager that runs below `root`.
void KillServices(const std::string& root);

struct ProcResult {
    int status = -1;   // exit code; -1 when the process did not exit normally, -2 when killed at the time-out
    std::string out;   // standard output and standard error, interleaved (only output with separateStderr)
    std::string err;   // standard error when separateStderr
};

struct RunOptions {
    std::vector<std::string> env;        // extra NAME=VALUE entries (override inherited ones)
    std::string root;                    // KIVO_ROOT for the child; empty: this process's machine root
    int uid = -1;                        // run as this user (and group) when >= 0
    int timeoutMs = 60000;               // killed after this; status is then -2
    std::string input;                   // written to its standard input, which is then closed
    bool separateStderr = false;         // Run: standard error goes to `err` instead of `out`;
                                         // Child: standard error stays the test's own
    bool keepInput = false;              // Child: standard input stays open for Child::Send
    std::function<void(const std::string&)> onLine;   // called per output line while it runs
};

// Runs a program (argv[0] is a path; no PATH search) and waits for it.
ProcResult Run(const std::vector<std::string>& argv, const RunOptions& opt = RunOptions());

// A child program running in the background under the machine root, its output collected.
class Child {
public:
    Child() = default;
    ~Child();   // kills it (SIGKILL) if still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv with the options' environment, root and user; its standard output (and error, unless
    // separateStderr) is collected. Standard input is at its end unless keepInput (timeoutMs, input and
    // onLine are ignored).
    bool Start(const std::vector<std::string>& argv, const RunOptions& opt = RunOptions());
    pid_t pid() const { return pid_; }
    bool Running();
    // Writes text to its standard input (started with keepInput); false when that fails.
    bool Send(const std::string& text);
    // Sends a signal; true when it was delivered.
    bool Signal(int sig);
    // Waits up to ms for the exit; returns the exit code, -1 for a signal, -2 on time-out.
    int Wait(int ms = 10000);
    // Output so far (standard output and error).
    std::string Output();
    // Waits up to ms until the output contains `text`.
    bool WaitForOutput(const std::string& text, int ms = 10000);
    // The next line of output not yet taken by ReadLine, with its newline; waits up to ms for it. What is
    // left (without a newline) when the output ends or the time is up, possibly empty.
    std::string ReadLine(int ms = 10000);

private:
    void Drain(int ms);
    pid_t pid_ = -1;
    int fd_ = -1;
    int in_ = -1;
    int status_ = -3;
    std::string out_;
    size_t lineStart_ = 0;   // where the next ReadLine starts in out_
};

// Runs a built program (Program(name)) with the arguments, as Run does; its status.
int RunBuilt(const std::string& name, std::vector<std::string> args, int timeoutMs = 60000);

// Installs the built monitoring service under this process's machine root and starts it; env: extra
// NAME=VALUE entries for the starter (the service manager passes them on to the service). True when
// both steps exit with 0.
bool StartService(const std::vector<std::string>& env = {});

// The records of the power log's raw files below this process's machine root, in file-name order, each
// line split at its commas into cells (a line's last cell keeps its CR). Lines of fewer than five cells
// (the empty rest of a file) are left out.
std::vector<std::vector<std::string>> RawLogRecords();

// Polls pred every `stepMs` for at most `ms` milliseconds; true as soon as it holds.
bool WaitUntil(const std::function<bool()>& pred, int ms = 10000, int stepMs = 10);

// Registry values below HKLM (or another predefined key); the setters fail the test when the call fails.
void SetRegDword(const char16_t* key, const char16_t* name, DWORD value, HKEY hive = HKEY_LOCAL_MACHINE);
void SetRegSz(const char16_t* key, const char16_t* name, const std::u16string& value,
              HKEY hive = HKEY_LOCAL_MACHINE);
void SetRegMultiSz(const char16_t* key, const char16_t* name, const std::vector<std::u16string>& values,
                   HKEY hive = HKEY_LOCAL_MACHINE);
void SetRegBinary(const char16_t* key, const char16_t* name, const std::vector<uint8_t>& bytes,
                  HKEY hive = HKEY_LOCAL_MACHINE);
void DeleteRegValue(const char16_t* key, const char16_t* name, HKEY hive = HKEY_LOCAL_MACHINE);
// A DWORD value, or `missing` when it cannot be read or is not a DWORD.
DWORD RegDword(const char16_t* key, const char16_t* name, DWORD missing = 0xDEADBEEF,
               HKEY hive = HKEY_LOCAL_MACHINE);
// A string value; "<no key>" or "<no value>" when absent.
std::u16string RegString(const char16_t* key, const char16_t* name, HKEY hive = HKEY_LOCAL_MACHINE);
bool RegKeyExists(const char16_t* key, HKEY hive = HKEY_LOCAL_MACHINE);

// The numbered power schemes of the machine root (index and name), as EnumPwrSchemes lists them.
std::vector<std::pair<UINT, std::u16string>> PowerSchemes();

// Switches the trace on: long form, level 2, file <common app-data>/<file>.
void EnableTrace(const std::u16string& file = u"kivo-trace.log");
// The trace file (UTF-16LE with byte-order mark) as UTF-8; empty when absent.
std::string ReadTrace(const std::string& file = "kivo-trace.log");

// Whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes bytes, creating parent folders; fails the test when that does not work.
void WriteFile(const std::string& path, const std::string& bytes);
// A fake sysfs device folder: one file per attribute, each value followed by a newline as the kernel
// writes them (e.g. WriteAttributes(root / "sys/class/power_supply/BAT0", {{"type", "Battery"}})).
void WriteAttributes(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& attrs);
// UTF-8 text as a UTF-16LE file with byte-order mark, as the system writes its files.
void WriteUtf16File(const std::string& path, const std::string& utf8);
// A UTF-16LE file (byte-order mark optional) as UTF-8.
std::string ReadUtf16File(const std::string& path);

// How often `what` occurs in `text` (non-overlapping).
size_t CountOf(const std::string& text, const std::string& what);

}  // namespace kivo::testing
