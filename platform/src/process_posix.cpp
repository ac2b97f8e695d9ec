// POSIX implementation of process.h.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "kivo/platform/errors.h"
#include "kivo/platform/process.h"
#include "kivo/platform/root.h"

// The process's own environment, copied into the child's with KIVO_ROOT replaced.
extern char** environ;

namespace kivo::platform {
namespace {

// Waits up to ms for the child to end and reaps it; false on time-out (the child is left running).
bool WaitChild(pid_t pid, uint32_t ms) {
    // A pidfd becomes readable when the child ends, so one poll covers the whole wait without a
    // sleep loop.
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        // The time-out is converted to int. waitMs 0xFFFFFFFF becomes -1, which poll takes as no
        // time-out; EINTR restarts the wait with the full time-out.
        do r = ::poll(&p, 1, int(ms));
        while (r < 0 && errno == EINTR);
        ::close(pidfd);
        // Both a time-out (0) and a poll error (-1) report the child as still running.
        if (r <= 0) return false;
        // The child has ended; this waitpid reaps it without blocking.
        return ::waitpid(pid, nullptr, 0) == pid;
    }
    // Kernels without pidfd: look every 50 ms.
    for (uint32_t waited = 0;; waited += 50) {
        // Checked before the time-out test, so a wait of 0 still reaps a child that has already
        // ended.
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        // An error other than EINTR, for example no such child, is taken as ended. With ms 120 the
        // child is checked at 0, 50, 100 and 150 ms before false is returned.
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (waited >= ms) return false;
        ::usleep(50 * 1000);
    }
}

}  // namespace

// Returns a Win32 code only for spawn failures. A child still running after waitMs still gives
// ERROR_SUCCESS, and *ended tells whether it ended and was reaped.
uint32_t RunProgramAndWait(const std::string& program, const std::vector<std::string>& args, uint32_t waitMs,
                           bool* ended) {
    if (ended) *ended = false;
    // Only absolute paths are accepted. posix_spawn does no PATH search, and a relative name would
    // depend on the current folder.
    if (program.empty() || program[0] != '/') return ERROR_INVALID_PARAMETER;
    std::string rootVar = "KIVO_ROOT=" + MachineRoot();
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (std::string_view(*e).rfind("KIVO_ROOT=", 0) != 0) env.push_back(*e);
    env.push_back(rootVar.data());
    env.push_back(nullptr);
    std::vector<std::string> words;
    // argv points into words, so words must not reallocate after argv is built; the reserve and
    // the order of steps keep those pointers valid.
    words.reserve(args.size() + 1);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard streams go to /dev/null, so it cannot block on or write into this
    // process's terminal or pipes.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors from 3 up are closed in the child, so no open file or socket of this process
    // leaks into it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no blocked signals, whatever mask the spawning thread has.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns an errno value rather than setting errno, so err itself is converted.
    if (err != 0) return Win32FromErrno(err);
    const bool done = WaitChild(pid, waitMs);
    if (ended) *ended = done;
    return ERROR_SUCCESS;
}

std::string CurrentProgramFile() {
    char path[PATH_MAX];
    // readlink does not add a null and truncates silently. The length n is used instead, and one
    // byte is kept spare.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    // Empty when the link cannot be read.
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

bool IsStartableFile(const std::string& path) {
    struct stat st{};
    // stat follows symbolic links, so a link to an executable regular file counts. access checks
    // execute permission for the real user id.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace kivo::platform
