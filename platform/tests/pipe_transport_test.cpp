// The local pipe transport: names, folders and permissions, nobody-listens and busy answers, message
// ends, aborts and time-outs, peer credentials.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kivo/platform/pipe.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

using namespace kivo::platform;
using kivo::testing::TempRoot;

namespace {
// The error_code overload turns a failed lookup into false instead of an exception.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}
}  // namespace

namespace {

TEST(PipeNameTest, AcceptsPipeNamesAndRefusesAnythingLeavingTheFolder) {
    TempRoot root;
    struct Case {
        std::u16string name;
        uint32_t expected;
        const char* leaf;   // the socket's file name when accepted
    };
    // Built with an explicit length so that the embedded NUL stays inside the 12-character name.
    const std::u16string nul(u"\\\\.\\pipe\\a\0b", 12);
    // Read together, the cases give these rules. The prefix matches in any case, and a leaf may
    // contain dots unless it is exactly "." or "..". A non-ASCII leaf is stored as UTF-8, and 80
    // characters is the longest leaf accepted. Separators, control characters, NUL, lone
    // surrogates and any other prefix are refused.
    const Case cases[] = {
        {u"\\\\.\\pipe\\datapipe_KIVOViewer", 0, "datapipe_KIVOViewer"},
        {u"\\\\.\\PIPE\\ctrlpipe_KIVOViewer", 0, "ctrlpipe_KIVOViewer"},
        {u"\\\\.\\pipe\\a.b", 0, "a.b"},
        {u"\\\\.\\pipe\\..a", 0, "..a"},
        {u"\\\\.\\pipe\\\u00e9", 0, "\xc3\xa9"},
        {u"\\\\.\\pipe\\" + std::u16string(80, u'x'), 0, nullptr},
        {u"\\\\.\\pipe\\" + std::u16string(81, u'x'), ERROR_INVALID_NAME, nullptr},
        {u"", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe\\", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe\\.", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe\\..", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe\\..\\..\\etc", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe\\../../etc/passwd", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe\\a/b", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe\\a\\b", ERROR_INVALID_NAME, nullptr},
        {nul, ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe\\a\nb", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe\\a\xD800", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\pipe\\\xDC00z", ERROR_INVALID_NAME, nullptr},
        {u"\\\\.\\mailslot\\x", ERROR_INVALID_NAME, nullptr},
        {u"\\\\x\\pipe\\x", ERROR_INVALID_NAME, nullptr},
        {u"/tmp/x", ERROR_INVALID_NAME, nullptr},
        {u"datapipe_KIVOViewer", ERROR_INVALID_NAME, nullptr},
    };
    for (const Case& c : cases) {
        // The sentinel shows that a refused name leaves the output string untouched.
        std::string path = "unchanged";
        EXPECT_EQ(c.expected, ParsePipeName(c.name, &path)) << ToUtf8(c.name);
        if (c.expected == 0) {
            // An accepted name always lands directly inside PipeDir(). The leaf is compared only
            // when the case gives one, so the 80-character name is checked for its folder alone.
            EXPECT_EQ(PipeDir(), path.substr(0, path.rfind('/'))) << ToUtf8(c.name);
            if (c.leaf) {
                EXPECT_EQ(c.leaf, path.substr(path.rfind('/') + 1));
            }
        } else {
            EXPECT_EQ("unchanged", path);
        }
    }
    // PipeDir() follows the TempRoot's machine root.
    EXPECT_EQ(root.path() + "/run/kivo/pipe", PipeDir());
}

TEST(PipeTransportTest, FolderAndSocketAreOpenToEveryUser) {
    TempRoot root;
    PipeListener l;
    ASSERT_EQ(0u, l.Create(u"\\\\.\\pipe\\perm"));
    struct stat st;
    ASSERT_EQ(0, ::stat(PipeDir().c_str(), &st));
    // 01777 makes the folder sticky and writable by every user.
    EXPECT_EQ(01777u, st.st_mode & 07777);
    ASSERT_EQ(0, ::lstat(l.Path().c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket at 0666 lets any user connect.
    EXPECT_EQ(0666u, st.st_mode & 07777);
    l.Close();
    // Close removes the socket file.
    EXPECT_FALSE(FileExists(PipeDir() + "/perm"));
}

// A socket file nobody serves any more, as a killed process leaves it.
void MakeStaleSocket(const std::string& path) {
    // Binding creates the socket file. Closing it without ever listening leaves a file on which
    // nobody accepts.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    ::close(fd);
}

TEST(PipeTransportTest, NobodyListeningIsFileNotFoundAtOnce) {
    TempRoot root;
    PipeListener keepFolder;
    // This listener only makes the folder exist. The three names below then cover a missing file,
    // a stale socket and a plain file.
    ASSERT_EQ(0u, keepFolder.Create(u"\\\\.\\pipe\\other"));
    MakeStaleSocket(PipeDir() + "/stale");
    std::ofstream(PipeDir() + "/plainfile") << "x";

    for (const char16_t* name : {u"\\\\.\\pipe\\missing", u"\\\\.\\pipe\\stale", u"\\\\.\\pipe\\plainfile"}) {
        PipeConnection c;
        auto t0 = std::chrono::steady_clock::now();
        // All three fail with ERROR_FILE_NOT_FOUND well before the 1000 ms passes, so the wait
        // applies only to a listener that exists but is busy.
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, c.Connect(name, 1000)) << ToUtf8(name);
        // No waiting for a listener that will not come (far below the busy wait given).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
        EXPECT_FALSE(c.IsOpen());
    }
    // Without the folder at all.
    TempRoot bare;
    PipeConnection c;
    // With no pipe folder in the second root, Connect also gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, c.Connect(u"\\\\.\\pipe\\x", 0));
}

TEST(PipeTransportTest, StaleSocketIsReplacedButALiveOneIsNot) {
    TempRoot root;
    // Nothing has created the folder yet in this case, so it is made directly.
    ASSERT_EQ(0u, MakeDirs(PipeDir()));
    MakeStaleSocket(PipeDir() + "/svc");
    // Stray things under a pipe's name are replaced too (removing a link leaves its target alone).
    std::ofstream(PipeDir() + "/target") << "keep";
    std::ofstream(PipeDir() + "/stray") << "x";
    ASSERT_EQ(0, ::symlink((PipeDir() + "/target").c_str(), (PipeDir() + "/link").c_str()));
    // Create removes a plain file or a symlink under the pipe's name and then serves it; the
    // Connect proves that the new socket answers.
    for (const char16_t* name : {u"\\\\.\\pipe\\stray", u"\\\\.\\pipe\\link"}) {
        PipeListener l;
        EXPECT_EQ(0u, l.Create(name)) << ToUtf8(name);
        PipeConnection c;
        EXPECT_EQ(0u, c.Connect(name, 0)) << ToUtf8(name);
    }
    // Removing the link left its target file in place.
    EXPECT_TRUE(FileExists(PipeDir() + "/target"));
    PipeListener first;
    ASSERT_EQ(0u, first.Create(u"\\\\.\\pipe\\svc"));
    PipeListener second;
    // A live socket is not replaced: the second listener gets ERROR_ALREADY_EXISTS.
    EXPECT_EQ(ERROR_ALREADY_EXISTS, second.Create(u"\\\\.\\pipe\\svc"));
    // A listener that already holds a pipe refuses a further Create with ERROR_PIPE_BUSY.
    EXPECT_EQ(ERROR_PIPE_BUSY, first.Create(u"\\\\.\\pipe\\svc2"));   // already open
    PipeConnection c;
    EXPECT_EQ(0u, c.Connect(u"\\\\.\\pipe\\svc", 0));   // the first still serves
}

TEST(PipeTransportTest, ASenderNeverFollowsALinkToAnotherSocket) {
    TempRoot root;
    PipeListener victim;
    ASSERT_EQ(0u, victim.Create(u"\\\\.\\pipe\\victim"));
    // The decoy is a symlink to a live socket. Connect refuses it with ERROR_FILE_NOT_FOUND, while
    // the same connection object can still connect to the real name afterwards.
    ASSERT_EQ(0, ::symlink(victim.Path().c_str(), (PipeDir() + "/decoy").c_str()));
    PipeConnection c;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, c.Connect(u"\\\\.\\pipe\\decoy", 0));
    EXPECT_EQ(0u, c.Connect(u"\\\\.\\pipe\\victim", 0));
}

TEST(PipeTransportTest, FullQueueIsBusyAndAWaitingSenderGetsInOnceThereIsRoom) {
    TempRoot root;
    PipeListener l;
    // Created with a second argument of 0. With it, the queue of unaccepted senders fills within 8
    // connects, as the two asserts after the loop require.
    ASSERT_EQ(0u, l.Create(u"\\\\.\\pipe\\busy", 0));
    // Fill the listener's queue of unaccepted senders.
    std::vector<PipeConnection> queued;
    for (int i = 0; i < 8; ++i) {
        PipeConnection c;
        uint32_t r = c.Connect(u"\\\\.\\pipe\\busy", 0);
        // Stops at the first busy answer. The senders that got in are kept in the vector for the
        // rest of the case.
        if (r == ERROR_PIPE_BUSY) break;
        ASSERT_EQ(0u, r);
        queued.push_back(std::move(c));
    }
    ASSERT_FALSE(queued.empty());
    ASSERT_LT(queued.size(), 8u);

    PipeConnection busy;
    EXPECT_EQ(ERROR_PIPE_BUSY, busy.Connect(u"\\\\.\\pipe\\busy", 0));
    auto t0 = std::chrono::steady_clock::now();
    // A zero wait answers busy at once. With 150 ms the sender keeps trying for the whole wait, at
    // least 140 ms to allow for clock granularity, before it reports busy.
    EXPECT_EQ(ERROR_PIPE_BUSY, busy.Connect(u"\\\\.\\pipe\\busy", 150));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));   // it did wait

    // After 100 ms one queued sender is accepted, which frees room. The waiter, allowed 5000 ms,
    // gets in then.
    std::thread acceptor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        PipeConnection served;
        l.Accept(&served, nullptr);
    });
    PipeConnection waiter;
    EXPECT_EQ(0u, waiter.Connect(u"\\\\.\\pipe\\busy", 5000));
    acceptor.join();
}

TEST(PipeTransportTest, OneMessagePerConnectionWithItsAnswer) {
    TempRoot root;
    PipeListener l;
    ASSERT_EQ(0u, l.Create(u"\\\\.\\pipe\\msg"));
    std::thread receiver([&] {
        PipeConnection s;
        ASSERT_EQ(0u, l.Accept(&s, nullptr));
        char buf[100];
        size_t got = 0;
        // Asking for more than was sent ends at the message's end, not at a time-out.
        EXPECT_EQ(0u, s.Read(buf, sizeof(buf), &got, nullptr, 5000));
        EXPECT_EQ(10u, got);
        EXPECT_EQ(0, std::memcmp(buf, "0123456789", 10));
        uint32_t pid = 0, uid = 1;
        // pid starts at 0 and uid at 1, so matching getpid() and getuid() shows that both were
        // written.
        ASSERT_EQ(0u, s.GetPeerCredentials(&pid, &uid, nullptr));
        EXPECT_EQ(uint32_t(getpid()), pid);
        EXPECT_EQ(uint32_t(getuid()), uid);
        // Written as the integer's raw 4 bytes and compared as the same integer within one
        // process, so byte order plays no part.
        uint32_t ack = 0x11223344;
        EXPECT_EQ(0u, s.Write(&ack, 4, nullptr, 5000));
    });
    PipeConnection c;
    ASSERT_EQ(0u, c.Connect(u"\\\\.\\pipe\\msg", 0));
    // A connection that is already open refuses a second Connect with ERROR_ALREADY_EXISTS.
    EXPECT_EQ(ERROR_ALREADY_EXISTS, c.Connect(u"\\\\.\\pipe\\msg", 0));
    ASSERT_EQ(0u, c.Write("0123456789", 10, nullptr, 5000));
    // EndMessage marks the message's end, which lets the receiver's 100-byte Read return the 10
    // bytes without waiting out its 5000 ms.
    ASSERT_EQ(0u, c.EndMessage());
    uint32_t ack = 0;
    size_t got = 0;
    EXPECT_EQ(0u, c.Read(&ack, 4, &got, nullptr, 5000));
    EXPECT_EQ(4u, got);
    EXPECT_EQ(0x11223344u, ack);
    receiver.join();
    // The receiver has closed: the stream just ends.
    EXPECT_EQ(0u, c.Read(&ack, 4, &got, nullptr, 5000));
    EXPECT_EQ(0u, got);
}

TEST(PipeTransportTest, WaitsEndOnTheAbortEventOrTheirTimeOut) {
    TempRoot root;
    PipeListener l;
    ASSERT_EQ(0u, l.Create(u"\\\\.\\pipe\\abort"));
    // The arguments make a manual-reset event that starts unset.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, ev);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(ev);
    });
    PipeConnection s;
    // With no sender, Accept waits until the event is set 50 ms later and then returns
    // ERROR_OPERATION_ABORTED.
    EXPECT_EQ(ERROR_OPERATION_ABORTED, l.Accept(&s, ev));
    setter.join();

    // A sender that starts a message and stalls.
    PipeConnection c;
    ASSERT_EQ(0u, c.Connect(u"\\\\.\\pipe\\abort", 0));
    ASSERT_EQ(0u, c.Write("ab", 2, nullptr, 1000));
    // A manual-reset event stays set until it is reset here. Without this step the next Accept
    // would abort at once.
    ResetEvent(ev);
    ASSERT_EQ(0u, l.Accept(&s, ev));
    char buf[8];
    size_t got = 0;
    // The read gets the 2 bytes sent. With no message end it waits out the 100 ms and reports
    // ERROR_TIMEOUT, still counting the 2 bytes.
    EXPECT_EQ(ERROR_TIMEOUT, s.Read(buf, sizeof(buf), &got, ev, 100));
    EXPECT_EQ(2u, got);
    SetEvent(ev);
    // With the event set, even a 5000 ms read returns ERROR_OPERATION_ABORTED.
    EXPECT_EQ(ERROR_OPERATION_ABORTED, s.Read(buf, sizeof(buf), &got, ev, 5000));
    CloseHandle(ev);
}

TEST(PipeTransportTest, DeepMachineRootStillWorks) {
    TempRoot root;
    // Two 60-character folders make the socket path longer than sun_path holds, as the ASSERT_GT
    // checks. Create, Connect, Accept and the removal at Close must all still work on it.
    std::string deep = root.path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    SetMachineRootOverride(deep);
    ASSERT_GT((PipeDir() + "/long").size(), sizeof(sockaddr_un{}.sun_path));
    PipeListener l;
    ASSERT_EQ(0u, l.Create(u"\\\\.\\pipe\\long"));
    EXPECT_TRUE(FileExists(PipeDir() + "/long"));
    PipeConnection c;
    EXPECT_EQ(0u, c.Connect(u"\\\\.\\pipe\\long", 0));
    PipeConnection s;
    EXPECT_EQ(0u, l.Accept(&s, nullptr));
    c.Close();
    l.Close();
    EXPECT_FALSE(FileExists(PipeDir() + "/long"));
    // Puts the override back to the TempRoot's own path.
    SetMachineRootOverride(root.path());
}

TEST(PipeTransportTest, OwnerOfAPipeIsTheSocketsOwnerAndNothingElseCounts) {
    TempRoot root;
    PipeListener l;
    ASSERT_EQ(0u, l.Create(u"\\\\.\\pipe\\mine"));
    std::ofstream(PipeDir() + "/file") << "x";
    ASSERT_EQ(0, ::symlink((PipeDir() + "/mine").c_str(), (PipeDir() + "/link").c_str()));
    // The sentinel shows that GetPipeOwner writes the uid.
    uint32_t uid = 12345;
    EXPECT_EQ(0u, GetPipeOwner(u"\\\\.\\pipe\\mine", &uid));
    EXPECT_EQ(uint32_t(getuid()), uid);
    // Only a socket counts as a pipe: a plain file, a symlink to the live socket and a missing
    // name all give ERROR_FILE_NOT_FOUND. ".." is refused as ERROR_INVALID_NAME.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetPipeOwner(u"\\\\.\\pipe\\file", &uid));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetPipeOwner(u"\\\\.\\pipe\\link", &uid));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetPipeOwner(u"\\\\.\\pipe\\none", &uid));
    EXPECT_EQ(ERROR_INVALID_NAME, GetPipeOwner(u"\\\\.\\pipe\\..", &uid));
}

}  // namespace
