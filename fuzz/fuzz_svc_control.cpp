// The service manager's control requests, as the dispatcher serves them: each input is what a sender
// wrote on a control connection before shutting its side. The reply must be absent (request cut short)
// or one whole ControlReply; the handler only ever sees requests that passed the checks, with their data.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "service_internal.h"

using namespace kivo::platform::svc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    int sndbuf = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (size && ::send(fds[0], data, size, MSG_NOSIGNAL) != ssize_t(size)) __builtin_trap();
    ::shutdown(fds[0], SHUT_WR);

    bool delivered = false;
    ControlPeer peer;
    peer.allowed = [](int) { return true; };
    peer.status = [] { return SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0}; };
    peer.deliver = [&](DWORD control, DWORD, void* bytes, DWORD dataSize, DWORD* result, SERVICE_STATUS* after) {
        delivered = true;
        if (dataSize > kMaxControlData || size < sizeof(ControlRequest) + dataSize) __builtin_trap();
        // The handler sees exactly the bytes that followed the header.
        if (dataSize && std::memcmp(bytes, data + sizeof(ControlRequest), dataSize) != 0) __builtin_trap();
        *result = control;
        *after = SERVICE_STATUS{};
        return DWORD(0);
    };
    ServeControlConnection(fds[1], 200, peer);
    ::close(fds[1]);

    ControlReply reply;
    size_t got = 0;
    for (;;) {
        ssize_t r = ::recv(fds[0], reinterpret_cast<char*>(&reply) + got, sizeof reply - got, 0);
        if (r <= 0) break;
        got += size_t(r);
        if (got == sizeof reply) break;
    }
    ::close(fds[0]);
    if (got != 0 && got != sizeof reply) __builtin_trap();
    if (got && reply.magic != kReplyMagic) __builtin_trap();
    if (delivered && got == 0) __builtin_trap();   // a delivered control is always answered
    return 0;
}
