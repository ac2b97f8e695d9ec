// Pieces shared by the pipe tests: raw exchanges on the wire, an owner that records pipe events, fake
// peers, and the pipe helper program.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common_test_util.h"
#include "kivo/Pipe.h"
#include "kivo/PipeRecv.h"
#include "kivo/platform/pipe.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

namespace kivo::test {

using Bytes = std::vector<uint8_t>;

template <typename T>
inline void Append(Bytes& b, const T& value) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    b.insert(b.end(), p, p + sizeof(T));
}

inline void AppendName(Bytes& b, const std::u16string& name, bool withNul = true) {
    for (char16_t c : name) Append(b, c);
    if (withNul) Append(b, char16_t(0));
}

inline Bytes Frame(uint32_t a, uint32_t b, const Bytes& data = {}) {
    Bytes out;
    Append(out, a);
    Append(out, b);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// One message sent straight on the wire, as any program could: connect, write, end, read the answer.
struct RawResult {
    uint32_t err = 0;        // transport result of connect/write
    size_t ackBytes = 0;     // how many answer bytes came (4, or 0 when the receiver dropped us)
    uint32_t ack = 0xDEADBEEF;
};

inline RawResult RawExchange(const std::u16string& pipe, const Bytes& message) {
    RawResult r;
    kivo::platform::PipeConnection c;
    r.err = c.Connect(pipe, 1000);
    if (r.err) return r;
    r.err = c.Write(message.data(), message.size(), nullptr, 5000);
    if (r.err) return r;
    c.EndMessage();
    uint32_t ack = 0;
    size_t got = 0;
    if (c.Read(&ack, sizeof(ack), &got, nullptr, 15000) == 0 && got == 4) r.ack = ack;
    r.ackBytes = got;
    return r;
}

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An owner of pipe events: records every event (and the payload of RECEIVED events, fetched from
// `source`) and answers VALIDATE with a chosen acknowledgement (or leaves the preset untouched).
struct EventRecorder {
    struct Entry {
        PIPE_EVENT ev;
        Bytes payload;
        DWORD copied = 0;
    };
    std::mutex mu;
    std::vector<Entry> entries;
    CPipeRecv* source = nullptr;
    bool answerValidate = true;
    DWORD validateAck = 0;
    DWORD fetchLen = 0xFFFFFFFF;   // buffer length for GetReceivedData (default: the announced size)
    std::function<void(PIPE_EVENT*)> hook;   // runs inside the callback, after the fetch

    static DWORD Callback(PIPE_EVENT* ev, LPVOID self) {
        auto* r = static_cast<EventRecorder*>(self);
        Entry e{*ev, {}, 0};
        if (ev->dwEvent == PIPEEVENT_VALIDATE && r->answerValidate) ev->dwRetCode = r->validateAck;
        if (ev->dwEvent == PIPEEVENT_RECEIVED && r->source) {
            DWORD len = r->fetchLen == 0xFFFFFFFF ? ev->dwDataSize : r->fetchLen;
            e.payload.assign(len, 0);
            e.copied = r->source->GetReceivedData(e.payload.data(), len);
        }
        if (r->hook) r->hook(ev);
        std::lock_guard<std::mutex> lock(r->mu);
        r->entries.push_back(std::move(e));
        return 0;
    }
    std::vector<Entry> Of(DWORD event) {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<Entry> out;
        for (auto& e : entries)
            if (e.ev.dwEvent == event) out.push_back(e);
        return out;
    }
    size_t Count(DWORD event) { return Of(event).size(); }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu);
        entries.clear();
    }
};

// A plain receiving endpoint that records whole messages and answers each with `ack`.
struct RawReceiver {
    CPipe pipe;
    std::mutex mu;
    std::vector<Bytes> messages;
    DWORD ack = 0;

    DWORD Start(const std::u16string& name) { return pipe.Initialize(PIPE_TYPE_RECEIVE, name.c_str(), Callback, this); }
    static DWORD Callback(LPVOID self) {
        auto* r = static_cast<RawReceiver*>(self);
        Bytes buf(PIPE_CTRL_MAX_MESSAGE + 64);
        DWORD got = 0;
        if (r->pipe.Receive(buf.data(), DWORD(buf.size()), &got, r->pipe.GetTerminateEvent()) != 0) return 1;
        buf.resize(got);
        {
            std::lock_guard<std::mutex> lock(r->mu);
            r->messages.push_back(buf);
        }
        return r->pipe.SendAck(r->ack, r->pipe.GetTerminateEvent());
    }
    std::vector<Bytes> Messages() {
        std::lock_guard<std::mutex> lock(mu);
        return messages;
    }
};

inline std::string PipeHelperPath() {
    const char* bin = getenv("KIVO_BIN_DIR");
    return std::string(bin ? bin : ".") + "/kivo_pipe_test_helper";
}

// Starts a program with args and KIVO_ROOT = root; its stdout on *out (a pipe).
inline pid_t SpawnWithRoot(const std::string& program, const std::vector<std::string>& args, const std::string& root,
                           int* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("KIVO_ROOT=", 0) != 0) envStore.push_back(*e);
    envStore.push_back("KIVO_ROOT=" + root);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    *out = fds[0];
    return pid;
}

// Runs a program to its end: its exit code and its whole output.
inline int RunWithRoot(const std::string& program, const std::vector<std::string>& args, const std::string& root,
                       std::string* output) {
    int fd = -1;
    pid_t pid = SpawnWithRoot(program, args, root, &fd);
    if (pid < 0) return -1;
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
    close(fd);
    if (output) *output = text;
    return WaitHelper(pid);
}

}  // namespace kivo::test
