// Shared pieces of the kernel-object tests: a private machine root per test and forked children
// (POSIX systems only: Windows has no fork).
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/testing/testing.h"

namespace synctest {

// Each test runs below its own machine root (readable by other users, for the root/user cases).
class RootFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tempRoot_ = std::make_unique<kivo::testing::TempRoot>("kivo-sync");
        root_ = tempRoot_->path();
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override { tempRoot_.reset(); }
    std::unique_ptr<kivo::testing::TempRoot> tempRoot_;
    std::string root_;
};

inline int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

#ifndef _WIN32
// A forked child that reports one byte per step through a pipe. The child body runs the layer and
// ends with _exit; it never returns into the test framework.
class Child {
public:
    template <typename Body>
    explicit Child(Body body) {
        int p[2];
        if (::pipe(p) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            int code = body(p[1]);
            ::_exit(code);
        }
        ::close(p[1]);
        rd_ = p[0];
    }
    ~Child() {
        if (pid_ > 0) Kill();
        if (rd_ >= 0) ::close(rd_);
    }
    bool Started() const { return pid_ > 0; }
    // The next byte the child sent, or -1 when it ended without sending one.
    int Next() {
        unsigned char c;
        ssize_t r;
        do {
            r = ::read(rd_, &c, 1);
        } while (r < 0 && errno == EINTR);
        return r == 1 ? c : -1;
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        Wait();
    }
    // The child's exit code (-1 when killed by a signal).
    int Wait() {
        if (pid_ <= 0) return status_;
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }
    static void Send(int fd, unsigned char c) {
        while (::write(fd, &c, 1) < 0 && errno == EINTR) {
        }
    }

private:
    pid_t pid_ = -1;
    int rd_ = -1;
    int status_ = -1;
};
#endif

}  // namespace synctest
