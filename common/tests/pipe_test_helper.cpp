// Second process for the pipe tests. The machine root comes from KIVO_ROOT. UID|- runs the mode as that
// user (and group), - as the caller.
//   send PIPE COUNT CLIENTID TAG   send COUNT data frames {CLIENTID, 8}{TAG, i} to PIPE; print "sent N"
//   client SUFFIX UID|- [wait]     (as user UID) register a CPipeCl with the server of SUFFIX, print
//                                  "id N" (or "error E") and exit at once, leaving its pipe behind as a
//                                  crashed process does; with "wait" it first prints "pid P" and waits for
//                                  a line on its standard input
//   request PIPE NAME UID|-        (as user UID) send a registration request for NAME to the control
//                                  pipe PIPE, print "ack N"
//   listen UID|- NAME...           (as user UID) listen on each pipe NAME, print "listening", then
//                                  "got NAME BYTES" for every message (answered 0) until killed
//   deaf SUFFIX UID|- [MS]         (as user UID) register a pipe of its own that never accepts a
//                                  connection with the server of SUFFIX, print "id N"; every MS ms (when
//                                  given) one more such pipe; until killed
//   fill SUFFIX COUNT UID|-        (as user UID) register COUNT pipes of its own, print "ids" and the ids
//                                  (0 for a refusal), then keep the pipes until killed
//   idle PIPE COUNT UID|- MS       (as user UID) open COUNT connections to PIPE and send nothing on them,
//                                  print "idle N" (N opened), hold them MS ms
//   forge PIPE UID|-               (as user UID) send a live notice {0, 273} as the server would to PIPE,
//                                  print "ack N", or "dropped" when no acknowledgement came
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivo/Pipe.h"
#include "kivo/PipeCl.h"
#include "kivo/platform/pipe.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

namespace {

bool BecomeUser(const char* arg) {
    if (std::strcmp(arg, "-") == 0) return true;
    const uid_t uid = uid_t(std::atoi(arg));
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

DWORD Ignore(PIPE_EVENT* ev, LPVOID) {
    if (ev->dwEvent == PIPEEVENT_VALIDATE) ev->dwRetCode = 0;
    return 0;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Registers NAME with the control pipe of SUFFIX: the acknowledgement (0 also when the request failed).
DWORD Register(const std::u16string& suffix, const std::u16string& name) {
    CPipe ctrl;
    const std::u16string pipe = PIPE_NAME_PREFIX_CTRL + suffix;
    if (ctrl.Initialize(PIPE_TYPE_SEND, pipe.c_str(), nullptr, nullptr) != 0) return 0;
    DWORD ack = 0;
    if (ctrl.SendRequest(PIPEREQUEST_CONNECT, name.c_str(), 0, &ack, nullptr) != 0) ack = 0;
    ctrl.Finalize(nullptr);
    return ack;
}

// A pipe of this process's that is listened on but never served.
std::unique_ptr<kivo::platform::PipeListener> Unserved(const std::string& leaf) {
    auto l = std::make_unique<kivo::platform::PipeListener>();
    const std::u16string name = u"\\\\.\\pipe\\" + kivo::platform::ToUtf16(leaf);
    if (l->Create(name) != 0) return nullptr;
    return l;
}

// Answers every message on one pipe with 0 and says what came. Plain sockets: no lock of the pipe classes
// is made, so it runs as a user for whom nothing was set up.
void Serve(kivo::platform::PipeListener* l, std::string name) {
    for (;;) {
        kivo::platform::PipeConnection c;
        if (l->Accept(&c, nullptr) != 0) return;
        std::vector<uint8_t> buf(PIPE_CTRL_MAX_MESSAGE + 64);
        size_t got = 0;
        c.Read(buf.data(), buf.size(), &got, nullptr, 2000);
        Say("got " + name + " " + std::to_string(got));
        const DWORD ack = 0;
        c.Write(&ack, sizeof ack, nullptr, 2000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "send") == 0) {
        std::u16string pipe = kivo::platform::ToUtf16(argv[2]);
        const int count = std::atoi(argv[3]);
        const DWORD clientId = DWORD(std::strtoul(argv[4], nullptr, 0));
        const DWORD tag = DWORD(std::strtoul(argv[5], nullptr, 0));
        CPipe p;
        if (p.Initialize(PIPE_TYPE_SEND, pipe.c_str(), nullptr, nullptr) != 0) return 2;
        int sent = 0;
        for (int i = 0; i < count; ++i) {
            struct {
                PIPE_DATA_HDR hdr;
                DWORD tag, index;
            } __attribute__((packed)) msg{{clientId, 8}, tag, DWORD(i)};
            DWORD ack = 0xFFFF;
            if (p.Send(&msg, sizeof(msg), &ack, nullptr) == 0 && ack == 0) ++sent;
        }
        p.Finalize(nullptr);
        std::printf("sent %d\n", sent);
        return sent == count ? 0 : 3;
    }
    if (argc >= 4 && std::strcmp(argv[1], "client") == 0) {
        if (!BecomeUser(argv[3])) return 4;
        std::u16string suffix = kivo::platform::ToUtf16(argv[2]);
        if (argc >= 5 && std::strcmp(argv[4], "wait") == 0) {
            Say("pid " + std::to_string(getpid()));
            std::string line;
            std::getline(std::cin, line);
        }
        static CPipeCl client;
        static int ctx;
        DWORD id = 0;
        DWORD r = client.Initialize(PIPECL_MODE_RECEIVE, suffix.c_str(), &id, Ignore, &ctx, nullptr);
        Say(r == 0 ? "id " + std::to_string(id) : "error " + std::to_string(r));
        _exit(r == 0 ? 0 : 5);
    }
    if (argc >= 5 && std::strcmp(argv[1], "request") == 0) {
        if (!BecomeUser(argv[4])) return 4;
        std::u16string pipe = kivo::platform::ToUtf16(argv[2]);
        std::u16string name = kivo::platform::ToUtf16(argv[3]);
        CPipe p;
        if (p.Initialize(PIPE_TYPE_SEND, pipe.c_str(), nullptr, nullptr) != 0) return 2;
        DWORD ack = 0xFFFF;
        DWORD r = p.SendRequest(PIPEREQUEST_CONNECT, name.c_str(), 0, &ack, nullptr);
        p.Finalize(nullptr);
        std::printf("ack %u\n", ack);
        return r == 0 ? 0 : 5;
    }
    if (argc >= 3 && std::strcmp(argv[1], "listen") == 0) {
        if (!BecomeUser(argv[2])) return 4;
        std::vector<std::unique_ptr<kivo::platform::PipeListener>> listeners;
        for (int i = 3; i < argc; ++i) {
            auto l = std::make_unique<kivo::platform::PipeListener>();
            if (l->Create(kivo::platform::ToUtf16(argv[i])) != 0) return 2;
            std::thread(Serve, l.get(), std::string(argv[i])).detach();
            listeners.push_back(std::move(l));
        }
        Say("listening");
        for (;;) Sleep(1000);
    }
    if (argc >= 4 && std::strcmp(argv[1], "deaf") == 0) {
        if (!BecomeUser(argv[3])) return 4;
        const std::u16string suffix = kivo::platform::ToUtf16(argv[2]);
        const int every = argc >= 5 ? std::atoi(argv[4]) : 0;
        std::vector<std::unique_ptr<kivo::platform::PipeListener>> pipes;
        for (int n = 0;; ++n) {
            const std::string leaf = "deaf_" + std::to_string(getpid()) + "_" + std::to_string(n);
            auto l = Unserved(leaf);
            if (!l) return 2;
            Say("id " + std::to_string(Register(suffix, u"\\\\.\\pipe\\" + kivo::platform::ToUtf16(leaf))));
            pipes.push_back(std::move(l));
            if (every <= 0) break;
            Sleep(DWORD(every));
        }
        for (;;) Sleep(1000);
    }
    if (argc >= 5 && std::strcmp(argv[1], "fill") == 0) {
        if (!BecomeUser(argv[4])) return 4;
        const std::u16string suffix = kivo::platform::ToUtf16(argv[2]);
        const int count = std::atoi(argv[3]);
        std::vector<std::unique_ptr<kivo::platform::PipeListener>> pipes;
        std::string ids = "ids";
        for (int n = 0; n < count; ++n) {
            const std::string leaf = "fill_" + std::to_string(getpid()) + "_" + std::to_string(n);
            auto l = Unserved(leaf);
            if (!l) return 2;
            ids += " " + std::to_string(Register(suffix, u"\\\\.\\pipe\\" + kivo::platform::ToUtf16(leaf)));
            pipes.push_back(std::move(l));
        }
        Say(ids);
        for (;;) Sleep(1000);
    }
    if (argc >= 6 && std::strcmp(argv[1], "idle") == 0) {
        if (!BecomeUser(argv[4])) return 4;
        const std::u16string pipe = kivo::platform::ToUtf16(argv[2]);
        const int count = std::atoi(argv[3]);
        std::vector<kivo::platform::PipeConnection> conns(size_t(count > 0 ? count : 0));
        int opened = 0;
        for (auto& c : conns) opened += c.Connect(pipe, 1000) == 0;
        Say("idle " + std::to_string(opened));
        Sleep(DWORD(std::atoi(argv[5])));
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "forge") == 0) {
        if (!BecomeUser(argv[3])) return 4;
        const std::u16string pipe = kivo::platform::ToUtf16(argv[2]);
        struct {
            PIPE_DATA_HDR hdr;
            PIPEDATA_SYSINFO info;
        } __attribute__((packed)) msg{};
        msg.hdr = {0, sizeof(PIPEDATA_SYSINFO)};
        msg.info.dwCommand = PIPECMD_NOTIFY_SYSINFO;
        const char16_t spoof[] = u"SPOOFED";
        std::memcpy(msg.info.szPowerPlan, spoof, sizeof spoof);
        msg.info.dbWatt = 9999;
        kivo::platform::PipeConnection c;
        if (c.Connect(pipe, 1000) != 0) {
            Say("dropped");
            return 0;
        }
        DWORD ack = 0;
        size_t got = 0;
        if (c.Write(&msg, sizeof msg, nullptr, 2000) == 0 && c.EndMessage() == 0 &&
            c.Read(&ack, sizeof ack, &got, nullptr, 5000) == 0 && got == 4)
            Say("ack " + std::to_string(ack));
        else
            Say("dropped");
        return 0;
    }
    std::fprintf(stderr, "usage: send PIPE COUNT CLIENTID TAG | client SUFFIX UID|- [wait] | request PIPE NAME UID|- | "
                         "listen UID|- NAME... | deaf SUFFIX UID|- [MS] | fill SUFFIX COUNT UID|- | "
                         "idle PIPE COUNT UID|- MS | forge PIPE UID|-\n");
    return 1;
}
