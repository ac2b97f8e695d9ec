// Pipe messaging: one message's round trip (connect, send, acknowledgement) and a broadcast to 100
// registered clients. Runs in a private machine root.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivo/Pipe.h"
#include "kivo/PipeRecv.h"
#include "kivo/PipeSv.h"
#include "kivo/platform/pipe.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "kivo/testing/core.h"

namespace {

// The root member is declared first, so it is built before path binds to it; path stays valid only
// while this object lives.
struct BenchRoot {
    kivo::testing::ScratchRoot root{"kivo-pipe-bench"};
    const std::string& path = root.path();
};

// Only a PIPEEVENT_VALIDATE event has its dwRetCode set to 0. Any other event passes through
// untouched, and the callback always returns 0.
DWORD Accept(PIPE_EVENT* ev, LPVOID) {
    if (ev->dwEvent == PIPEEVENT_VALIDATE) ev->dwRetCode = 0;
    return 0;
}

// CPipe sender -> CPipeRecv receiver: endpoint lock, connect, frame, read and acknowledgement, callback.
void BM_PipeRoundTrip(benchmark::State& state) {
    // Declared before both endpoints, so the root is destroyed after them.
    BenchRoot root;
    // Only the address matters: it is passed as the callback's data pointer, and static keeps it
    // valid for the whole run.
    static int ctx;
    CPipeRecv recv;
    CPipe send;
    // The receiver is set up first so that its pipe exists before the first Send. A sending
    // endpoint connects only inside Send.
    if (recv.Initialize(u"\\\\.\\pipe\\bench", Accept, &ctx) != 0 ||
        send.Initialize(PIPE_TYPE_SEND, u"\\\\.\\pipe\\bench", nullptr, nullptr) != 0) {
        state.SkipWithError("pipe set-up failed");
        return;
    }
    // Packed, so the payload follows the header with no padding. The header's second field carries
    // the payload size.
    struct {
        PIPE_DATA_HDR hdr;
        PIPEDATA_SWFUNC sw;
    } __attribute__((packed)) msg{{1, sizeof(PIPEDATA_SWFUNC)}, {PIPECMD_SWITCH_FUNCTION, 1}};
    for (auto _ : state) {
        // Preset to 99, so that a Send returning 0 is still caught unless the receiver actually
        // acknowledged with 0.
        DWORD ack = 99;
        if (send.Send(&msg, sizeof(msg), &ack, nullptr) != 0 || ack != 0) {
            state.SkipWithError("send failed");
            break;
        }
    }
    // One message per iteration.
    state.SetItemsProcessed(state.iterations());
    send.Finalize(nullptr);
    recv.Finalize(nullptr);
}
// Real time, because much of the work runs on the receiver's thread, which the main thread's CPU
// time would not include.
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

// The bare transport underneath: connect, write, end, read 4 bytes back (no lock, no framing).
void BM_PipeTransportRoundTrip(benchmark::State& state) {
    BenchRoot root;
    kivo::platform::PipeListener l;
    if (l.Create(u"\\\\.\\pipe\\raw") != 0) {
        state.SkipWithError("listener failed");
        return;
    }
    // A manual-reset event, so once set it stays signalled for every later Accept check.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread server([&] {
        kivo::platform::PipeConnection c;
        // Each accepted connection is read once (up to 64 bytes, results ignored), answered with a
        // 4-byte zero and closed, so every client iteration needs a fresh Connect.
        while (l.Accept(&c, stop) == 0) {
            char buf[64];
            size_t got = 0;
            c.Read(buf, sizeof(buf), &got, nullptr, 5000);
            uint32_t ack = 0;
            c.Write(&ack, 4, nullptr, 5000);
            c.Close();
        }
    });
    const char msg[16] = {};
    for (auto _ : state) {
        kivo::platform::PipeConnection c;
        uint32_t ack = 1;
        size_t got = 0;
        // The calls short-circuit, so the first failing step ends the run. A reply shorter than 4
        // bytes also counts as a failure.
        if (c.Connect(u"\\\\.\\pipe\\raw", 0) != 0 || c.Write(msg, sizeof(msg), nullptr, 5000) != 0 ||
            c.EndMessage() != 0 || c.Read(&ack, 4, &got, nullptr, 5000) != 0 || got != 4) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Without the stop signal, the server thread would stay in Accept and join would never return.
    SetEvent(stop);
    server.join();
    CloseHandle(stop);
}
BENCHMARK(BM_PipeTransportRoundTrip)->UseRealTime();

// CPipeSv::SendAll of a live notice (273 bytes) to 100 registered clients in this process.
void BM_PipeBroadcast100(benchmark::State& state) {
    BenchRoot root;
    static int ctx;
    CPipeSv server;
    // The control and data pipe names below embed the same "Bench" name that the server is
    // initialized with.
    if (server.Initialize(u"Bench", Accept, &ctx) != 0) {
        state.SkipWithError("server failed");
        return;
    }
    std::vector<std::unique_ptr<CPipeRecv>> clients;
    CPipe ctrl;
    // The result is unchecked; a failure here surfaces as a failed SendRequest during
    // registration.
    ctrl.Initialize(PIPE_TYPE_SEND, u"\\\\.\\pipe\\ctrlpipe_Bench", nullptr, nullptr);
    for (int i = 0; i < 100; ++i) {
        // The clients are named datapipe_Bench_c0 through datapipe_Bench_c99.
        const std::u16string name = u"\\\\.\\pipe\\datapipe_Bench_c" + kivo::platform::ToUtf16(std::to_string(i));
        auto c = std::make_unique<CPipeRecv>();
        DWORD id = 0;
        // Each client's receiver is created before its name is registered. An id of 0 after a
        // successful SendRequest still counts as failure, because SendRequest zeroes the
        // acknowledgement first.
        if (c->Initialize(name.c_str(), Accept, &ctx) != 0 ||
            ctrl.SendRequest(PIPEREQUEST_CONNECT, name.c_str(), 0, &id, nullptr) != 0 || id == 0) {
            state.SkipWithError("registration failed");
            return;
        }
        clients.push_back(std::move(c));
    }
    PIPEDATA_SYSINFO info{};
    info.dwCommand = PIPECMD_NOTIFY_SYSINFO;
    info.dbWatt = 24.0;
    for (auto _ : state) {
        DWORD ack = 99;
        // Only the return code is checked; ack is not inspected.
        if (server.SendAll(&info, sizeof(info), &ack, nullptr) != 0) {
            state.SkipWithError("broadcast failed");
            break;
        }
    }
    // One item per client reached, so 100 per broadcast.
    state.SetItemsProcessed(state.iterations() * 100);
    server.Finalize(nullptr);
    for (auto& c : clients) c->Finalize(nullptr);
}
BENCHMARK(BM_PipeBroadcast100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which parses the benchmark flags and runs all three benchmarks.
BENCHMARK_MAIN();
