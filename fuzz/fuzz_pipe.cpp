// The pipe server's message handling and the pipe transport's frame reading, over real sockets: a
// CPipeSv listens below a private machine root with one client registered, and each input is sent as
// one whole message (then the sender's side is shut, as every sender does) to its data pipe
// (FUZZ_PIPE_DATA=1: frame header, payload) or its control pipe (0: register/unregister requests).
// Every message must be answered or dropped, never hang the server: the acknowledgement is awaited
// with a limit well above the server's own receive time-out.
// FUZZ_PIPE_SERVER=<name> sends to a server that already runs under the machine root of KIVO_ROOT
// instead (the monitoring service: "KIVOViewer"; scripts/fuzz-service.sh), registered as one more client.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kivo/Pipe.h"
#include "kivo/PipeRecv.h"
#include "kivo/PipeSv.h"
#include "kivo/platform/pipe.h"

#ifndef FUZZ_PIPE_DATA
#error "FUZZ_PIPE_DATA must be 0 (control pipe) or 1 (data pipe)"
#endif

namespace {

DWORD OnServerEvent(PIPE_EVENT* event, LPVOID server) {
    if (event->dwEvent == PIPEEVENT_RECEIVED) {
        std::vector<uint8_t> payload(event->dwDataSize);
        DWORD got = static_cast<CPipeSv*>(server)->GetReceivedData(payload.data(), DWORD(payload.size()));
        if (got > event->dwDataSize) __builtin_trap();
    }
    return 0;
}

DWORD OnClientEvent(PIPE_EVENT*, LPVOID) { return 0; }

struct Fixture {
    CPipeSv server;
    CPipeRecv client;
    std::u16string target;
    Fixture() {
        const char* running = std::getenv("FUZZ_PIPE_SERVER");
        const bool own = !running || !*running;
        std::u16string name = u"fuzz";
        if (!own) {
            name.assign(running, running + std::strlen(running));
        } else {
            kivofuzz::FuzzRoot();
            if (server.Initialize(name.c_str(), OnServerEvent, &server) != 0) __builtin_trap();
        }
        const std::u16string clientPipe = u"\\\\.\\pipe\\fuzzclient";
        if (client.Initialize(clientPipe.c_str(), OnClientEvent, nullptr) != 0) __builtin_trap();
        CPipe ctrl;
        if (ctrl.Initialize(PIPE_TYPE_SEND, (PIPE_NAME_PREFIX_CTRL + name).c_str(), nullptr, nullptr) != 0)
            __builtin_trap();
        DWORD id = 0;
        // The seeds address client 1, which a server of our own always gives; a running one may have more.
        if (ctrl.SendRequest(PIPEREQUEST_CONNECT, clientPipe.c_str(), 0, &id, nullptr) != 0 || id == 0 ||
            (own && id != 1))
            __builtin_trap();
        ctrl.Finalize(nullptr);
        target = (FUZZ_PIPE_DATA ? PIPE_NAME_PREFIX_DATA : PIPE_NAME_PREFIX_CTRL) + name;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* f = new Fixture;
    kivo::platform::PipeConnection conn;
    uint32_t rc = conn.Connect(f->target, 5000);
    if (rc != 0) {
        std::fprintf(stderr, "connect: %u\n", rc);
        __builtin_trap();   // the server stopped listening
    }
    if (size && conn.Write(data, size, nullptr, 5000) != 0) return 0;   // the server may drop a bad message early
    conn.EndMessage();
    uint8_t ack[8];
    size_t got = 0;
    rc = conn.Read(ack, sizeof ack, &got, nullptr, 3 * CPipe::kReceiveTimeoutMs);
    if (rc == ERROR_TIMEOUT) __builtin_trap();   // neither answered nor dropped
    if (rc == 0 && got != 0 && got != 4) __builtin_trap();   // an acknowledgement is 4 bytes
    return 0;
}
