// Pieces shared by the pipe tests: raw exchanges on the wire, an owner that records pipe events, fake
// peers, and the pipe helper program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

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

using kivo::testing::WaitUntil;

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

// The pipe helper program with its arguments, ready for kivo::testing::Run or Child::Start.
inline std::vector<std::string> PipeHelper(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kivo::testing::Program("kivo_pipe_test_helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs the pipe helper to its end under the current machine root: its exit code and standard output.
inline int RunPipeHelper(const std::vector<std::string>& args, std::string* output) {
    kivo::testing::RunOptions opt;
    opt.separateStderr = true;
    kivo::testing::ProcResult r = kivo::testing::Run(PipeHelper(args), opt);
    if (output) *output = r.out;
    return r.status;
}

}  // namespace kivo::test
