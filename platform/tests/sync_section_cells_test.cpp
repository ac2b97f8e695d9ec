// Named shared sections and system-wide cells, across processes.
#include <cstring>
#include <thread>

#include "kivo/platform/clock.h"
#include "sync_test_util.h"

#ifndef _WIN32
using synctest::Child;
#endif

namespace {

class Section : public synctest::RootFixture {};
class Cells : public synctest::RootFixture {};

// Maps the whole named section read-only and returns its first 8 bytes. It returns ~0 when the
// name can't be opened and ~1 when the view fails, so callers that compare against 0, 1 or 2 see
// either failure as a mismatch.
uint64_t ReadFlag(LPCWSTR name) {
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
    if (!h) return ~0ull;
    void* v = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
    uint64_t value = ~1ull;
    if (v) {
        std::memcpy(&value, v, sizeof value);
        UnmapViewOfFile(v);
    }
    CloseHandle(h);
    return value;
}

#ifndef _WIN32   // forked children and another user
// Returns true only if a write view was mapped and the value copied into the first 8 bytes. The
// check on v after unmapping compares only the pointer value and never reads through it.
bool WriteFlag(LPCWSTR name, uint64_t value) {
    HANDLE h = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
    if (!h) return false;
    void* v = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
    if (v) {
        std::memcpy(v, &value, sizeof value);
        UnmapViewOfFile(v);
    }
    CloseHandle(h);
    return v != nullptr;
}

// This is a two-step handshake through one 8-byte section. The child writes 1 and sends 'W', then
// polls for up to 500 × 5 ms = 2.5 s for the parent's 2. Child exit codes 1 to 3 name the step
// that failed.
TEST_F(Section, SeenByTwoProcesses) {
    HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, u"Global\\MAP_TEST");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(0u, ReadFlag(u"Global\\MAP_TEST"));   // starts zeroed

    Child child([](int out) {
        HANDLE cs = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, u"Global\\MAP_TEST");
        // ERROR_ALREADY_EXISTS proves the child opened the parent's section rather than creating a
        // separate one with the same name.
        if (!cs || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
        if (!WriteFlag(u"Global\\MAP_TEST", 1)) return 2;
        Child::Send(out, 'W');
        // Wait for the parent's answer in the same section.
        for (int i = 0; i < 500 && ReadFlag(u"Global\\MAP_TEST") != 2; ++i) Sleep(5);
        return ReadFlag(u"Global\\MAP_TEST") == 2 ? 0 : 3;
    });
    ASSERT_EQ('W', child.Next());
    EXPECT_EQ(1u, ReadFlag(u"Global\\MAP_TEST"));
    EXPECT_TRUE(WriteFlag(u"Global\\MAP_TEST", 2));
    EXPECT_EQ(0, child.Wait());
    CloseHandle(s);
}
#endif

TEST_F(Section, LifetimeFollowsHandlesAndViews) {
    EXPECT_EQ(nullptr, OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\MAP_TEST"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

    HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, u"Global\\MAP_TEST");
    // Size 8 maps exactly the section. The view outlives the handle closed below, and that is what
    // keeps the value 77 reachable.
    auto* view = static_cast<uint64_t*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 8));
    ASSERT_NE(nullptr, view);
    *view = 77;
    CloseHandle(s);   // the view keeps the section
    HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, u"Global\\MAP_TEST");
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_EQ(77u, ReadFlag(u"Global\\MAP_TEST"));
    EXPECT_TRUE(UnmapViewOfFile(view));
    // The view was already unmapped by the line above, so a second unmap of the same address
    // fails.
    EXPECT_FALSE(UnmapViewOfFile(view));
    CloseHandle(again);

    // Nobody has it open any more: the next creator starts from zeroes.
    HANDLE fresh = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, u"Global\\MAP_TEST");
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(0u, ReadFlag(u"Global\\MAP_TEST"));

    // Views: read-only sections refuse write views; offsets and sizes are checked.
    HANDLE ro = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\MAP_TEST");
    EXPECT_EQ(nullptr, MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    // 9 bytes is larger than the 8-byte section, so the view is refused.
    EXPECT_EQ(nullptr, MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 9));
    EXPECT_EQ(nullptr, MapViewOfFile(fresh, FILE_MAP_READ, 0, 1, 0));
    // A section without a file needs a nonzero size; 0 high and 0 low is rejected even with a
    // name.
    EXPECT_EQ(nullptr, CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, u"x"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    CloseHandle(ro);
    CloseHandle(fresh);

    // Unnamed sections are private memory.
    HANDLE anon = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, nullptr);
    auto* a = static_cast<char*>(MapViewOfFile(anon, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, a[99]);
    UnmapViewOfFile(a);
    CloseHandle(anon);
}

#ifndef _WIN32   // another user
TEST_F(Section, WritableByAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, u"Global\\MAP_TEST");
    ASSERT_NE(nullptr, s);
    Child user([](int) {
        // 65534 is used as the unprivileged uid and gid. Return codes 10 and 11 tell a failed
        // privilege drop apart from a failed write.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
        return WriteFlag(u"Global\\MAP_TEST", 1) ? 0 : 11;
    });
    EXPECT_EQ(0, user.Wait());
    EXPECT_EQ(1u, ReadFlag(u"Global\\MAP_TEST"));
    CloseHandle(s);
}
#endif

// These are the indices into a set of three cells opened with count 3. Valid indices run 0 to 2,
// which is why index 3 is rejected below.
enum { kRecovery = 0, kWriterActive = 1, kRefCounter = 2 };

// TryClaim returns 0 on success and 1 when the flag is already held, even by the same instance.
// Read reports 1 while any instance holds the claim.
TEST_F(Cells, FlagClaimsAreExclusiveAndReleased) {
    kivo::platform::SharedCells a, b;
    ASSERT_EQ(0u, a.Open("KIVOLog", 3));
    ASSERT_EQ(0u, b.Open("KIVOLog", 3));
    EXPECT_EQ(0, a.Read(kWriterActive));
    EXPECT_EQ(0u, a.TryClaim(kWriterActive));
    EXPECT_EQ(1u, a.TryClaim(kWriterActive));   // the same claimant again
    EXPECT_EQ(1u, b.TryClaim(kWriterActive));   // another claimant
    EXPECT_EQ(1, b.Read(kWriterActive));
    EXPECT_EQ(1, a.Read(kWriterActive));
    EXPECT_TRUE(a.IsClaimed(kWriterActive));   // its own claim
    EXPECT_TRUE(b.IsClaimed(kWriterActive));   // another claimant's
    EXPECT_EQ(0, a.Read(kRecovery));
    EXPECT_FALSE(b.IsClaimed(kRecovery));
    a.Release(kWriterActive);
    EXPECT_EQ(0, b.Read(kWriterActive));
    EXPECT_FALSE(b.IsClaimed(kWriterActive));
    EXPECT_EQ(0u, b.TryClaim(kWriterActive));
    b.Close();   // closing withdraws the claim
    EXPECT_EQ(0, a.Read(kWriterActive));

    // Open with count 0 or a null name yields ERROR_INVALID_PARAMETER. An instance that was never
    // opened fails every claim and reads 0.
    kivo::platform::SharedCells bad;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, bad.Open("x", 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, bad.Open(nullptr, 3));
    EXPECT_EQ(1u, bad.TryClaim(0));   // not open: never claimed
    EXPECT_EQ(0, bad.Read(0));
    EXPECT_FALSE(bad.IsClaimed(0));
    EXPECT_FALSE(a.IsClaimed(3));
    EXPECT_EQ(1u, a.TryClaim(3));     // beyond the set
}

#ifndef _WIN32   // forked children
// Add returns the new total. The parent adds 1 (total 1), then the child adds 1 (total 2) and 4
// (total 6). When the child is killed, its claims disappear and its 5 is withdrawn, so the counter
// falls back to 1.
TEST_F(Cells, KilledProcessLeavesNoClaimsOrShares) {
    kivo::platform::SharedCells mine;
    ASSERT_EQ(0u, mine.Open("KIVOLog", 3));
    EXPECT_EQ(1, mine.Add(kRefCounter, 1));

    Child child([](int out) {
        kivo::platform::SharedCells cells;
        if (cells.Open("KIVOLog", 3) != 0) return 1;
        if (cells.TryClaim(kWriterActive) != 0 || cells.TryClaim(kRecovery) != 0) return 2;
        if (cells.Add(kRefCounter, 1) != 2) return 3;
        cells.Add(kRefCounter, 4);
        Child::Send(out, 'C');
        for (;;) pause();
    });
    ASSERT_EQ('C', child.Next());
    EXPECT_EQ(1, mine.Read(kWriterActive));
    EXPECT_EQ(1, mine.Read(kRecovery));
    EXPECT_TRUE(mine.IsClaimed(kRecovery));
    EXPECT_EQ(1u, mine.TryClaim(kWriterActive));
    EXPECT_EQ(6u, mine.Read(kRefCounter));

    child.Kill();
    EXPECT_EQ(0, mine.Read(kWriterActive));
    EXPECT_EQ(0, mine.Read(kRecovery));
    EXPECT_FALSE(mine.IsClaimed(kRecovery));
    EXPECT_EQ(1, mine.Read(kRefCounter));
    EXPECT_EQ(0u, mine.TryClaim(kWriterActive));

    // The dead process's slot is taken again and starts from zero.
    Child next([](int) {
        kivo::platform::SharedCells cells;
        if (cells.Open("KIVOLog", 3) != 0) return 1;
        return cells.Add(kRefCounter, 1) == 2 ? 0 : 2;
    });
    EXPECT_EQ(0, next.Wait());
    // The child has exited by this point, so its share is gone. Adding 0 returns the parent's 1,
    // and adding −1 returns 0.
    EXPECT_EQ(1, mine.Add(kRefCounter, -0));
    EXPECT_EQ(0, mine.Add(kRefCounter, -1));
}
#endif

// Instance a's two threads add 1000 in total, and b subtracts 300, giving 700. When b closes, its
// −300 share is withdrawn, leaving 1000. This shows that closing removes an instance's
// contribution, even a negative one.
TEST_F(Cells, CounterAcrossThreadsAndInstances) {
    kivo::platform::SharedCells a, b;
    ASSERT_EQ(0u, a.Open("KIVOLog", 3));
    ASSERT_EQ(0u, b.Open("KIVOLog", 3));
    std::thread t1([&] {
        for (int i = 0; i < 500; ++i) a.Add(kRefCounter, 1);
    });
    std::thread t2([&] {
        for (int i = 0; i < 500; ++i) a.Add(kRefCounter, 1);
    });
    for (int i = 0; i < 300; ++i) b.Add(kRefCounter, -1);
    t1.join();
    t2.join();
    EXPECT_EQ(700, a.Read(kRefCounter));
    b.Close();
    EXPECT_EQ(1000, a.Read(kRefCounter));
}

}  // namespace
