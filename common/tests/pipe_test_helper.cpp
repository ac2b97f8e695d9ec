// Second process for the pipe tests. The machine root comes from KIVO_ROOT.
//   send PIPE COUNT CLIENTID TAG   send COUNT data frames {CLIENTID, 8}{TAG, i} to PIPE; print "sent N"
//   client SUFFIX UID|-            (as user UID) register a CPipeCl with the server of SUFFIX, print
//                                  "id N" and exit at once, leaving its pipe behind as a crashed process does
//   request PIPE NAME UID|-        (as user UID) send a registration request for NAME to the control
//                                  pipe PIPE, print "ack N"
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivo/Pipe.h"
#include "kivo/PipeCl.h"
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
        static CPipeCl client;
        static int ctx;
        DWORD id = 0;
        DWORD r = client.Initialize(PIPECL_MODE_RECEIVE, suffix.c_str(), &id, Ignore, &ctx, nullptr);
        std::printf("id %u\n", r == 0 ? id : 0u);
        std::fflush(stdout);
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
    std::fprintf(stderr, "usage: send PIPE COUNT CLIENTID TAG | client SUFFIX UID|- | request PIPE NAME UID|-\n");
    return 1;
}
