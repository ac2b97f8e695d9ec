// Change notification: what wakes a notification, one-shot behaviour, closing, waking across
// processes, and a watcher that costs nothing while idle.
#ifndef _WIN32
#include <dirent.h>
#endif

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "kivo/platform/registry.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/sync.h"
#include "registry_test_util.h"

using namespace regtest;

namespace {

class RegistryNotifyTest : public ::testing::Test {
protected:
    TempRoot root;
};

enum class Act { SetOnKey, SetOnChild, SetOnGrandchild, DeleteValueOnKey, CreateChild, CreateGrandchild,
                 SetOnPrefixSibling, DeleteChildTree, DeleteWatchedKey };

// The Set* acts only choose the key in the switch and then share the DWORD write of 42 after it,
// while every other act does its whole job inside its case and returns early. Create opens the key
// when it already exists, so the acts that name pre-built keys write a value without creating
// anything.
void Perform(Act a) {
    HKEY k = nullptr;
    switch (a) {
        case Act::SetOnKey: k = Create(HKEY_LOCAL_MACHINE, u"Software\\Watch"); break;
        case Act::SetOnChild: k = Create(HKEY_LOCAL_MACHINE, u"Software\\Watch\\Sub"); break;
        case Act::SetOnGrandchild: k = Create(HKEY_LOCAL_MACHINE, u"Software\\Watch\\Sub\\Deep"); break;
        case Act::SetOnPrefixSibling: k = Create(HKEY_LOCAL_MACHINE, u"Software\\WatchX"); break;
        // Expects 0, so this act relies on the test having set "Existing" on the watched key
        // before arming.
        case Act::DeleteValueOnKey: {
            k = Create(HKEY_LOCAL_MACHINE, u"Software\\Watch");
            EXPECT_EQ(RegDeleteValueW(k, u"Existing"), 0);
            RegCloseKey(k);
            return;
        }
        case Act::CreateChild: RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Watch\\New")); return;
        case Act::CreateGrandchild: RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Watch\\Sub\\New")); return;
        case Act::DeleteChildTree: EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Watch\\Sub"), 0); return;
        case Act::DeleteWatchedKey: EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Watch"), 0); return;
    }
    EXPECT_EQ(SetDword(k, u"Value", 42), 0);
    RegCloseKey(k);
}

// One table row per act, filter and subtree flag. The wakes column states whether the armed event
// must fire.
TEST_F(RegistryNotifyTest, WhatWakesANotification) {
    constexpr DWORD kLast = REG_NOTIFY_CHANGE_LAST_SET;
    constexpr DWORD kName = REG_NOTIFY_CHANGE_NAME;
    struct Case {
        const char* what;
        bool subtree;
        DWORD filter;
        Act act;
        bool wakes;
    } cases[] = {
        {"value on the key", false, kLast, Act::SetOnKey, true},
        {"value on the key, name filter only", false, kName, Act::SetOnKey, false},
        {"value deleted on the key", false, kLast, Act::DeleteValueOnKey, true},
        {"value on a child, key only", false, kLast, Act::SetOnChild, false},
        {"value on a child, subtree", true, kLast, Act::SetOnChild, true},
        {"value on a grandchild, subtree", true, kLast, Act::SetOnGrandchild, true},
        {"value on a sibling sharing the prefix", true, kLast | kName, Act::SetOnPrefixSibling, false},
        {"child created, name filter", false, kName, Act::CreateChild, true},
        {"child created, last-set filter only", false, kLast, Act::CreateChild, false},
        {"grandchild created, key only", false, kName, Act::CreateGrandchild, false},
        {"grandchild created, subtree", true, kName, Act::CreateGrandchild, true},
        {"child tree deleted", false, kName, Act::DeleteChildTree, true},
        {"watched key deleted", false, kLast, Act::DeleteWatchedKey, true},
    };
    // Each case rebuilds the tree: deleting Software drops the previous case's keys and values, so
    // every case starts with Watch\Sub\Deep present and Existing=1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software");
        // Sub and Deep are built before arming, so the acts on the child and grandchild only set a
        // value and do not also add keys. That keeps last-set and name changes apart.
        HKEY deep = Create(HKEY_LOCAL_MACHINE, u"Software\\Watch\\Sub\\Deep");
        RegCloseKey(deep);
        HKEY w = Create(HKEY_LOCAL_MACHINE, u"Software\\Watch");
        ASSERT_EQ(SetDword(w, u"Existing", 1), 0);
        HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(ev, nullptr);
        // The notification must be armed before Perform. A change made earlier is not reported, as
        // OneShotUntilArmedAgain shows.
        ASSERT_EQ(RegNotifyChangeKeyValue(w, c.subtree, c.filter, ev, TRUE), 0);
        Perform(c.act);
        // Expected wakes get 2000 ms. Expected silences get only 300 ms so they cost little, which
        // means a wake arriving after 300 ms in a negative case goes unseen.
        DWORD r = WaitForSingleObject(ev, c.wakes ? 2000 : 300);
        EXPECT_EQ(r, c.wakes ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        RegCloseKey(w);
        CloseHandle(ev);
    }
}

// The event is manual-reset (second argument TRUE), so once signalled it stays signalled until
// ResetEvent.
TEST_F(RegistryNotifyTest, OneShotUntilArmedAgain) {
    HKEY w = Create(HKEY_LOCAL_MACHINE, u"Software\\Once");
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Changes made before arming are not reported.
    ASSERT_EQ(SetDword(w, u"v", 0), 0);
    ASSERT_EQ(RegNotifyChangeKeyValue(w, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 300), WAIT_TIMEOUT);
    ASSERT_EQ(SetDword(w, u"v", 1), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0);
    // Without this reset the event would still be signalled from the v=1 write. The next wait
    // would then pass even though the one-shot notification has not been re-armed.
    ResetEvent(ev);
    ASSERT_EQ(SetDword(w, u"v", 2), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 300), WAIT_TIMEOUT);
    // Arming again is what makes the v=3 write visible.
    ASSERT_EQ(RegNotifyChangeKeyValue(w, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), 0);
    ASSERT_EQ(SetDword(w, u"v", 3), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0);
    RegCloseKey(w);
    CloseHandle(ev);
}

TEST_F(RegistryNotifyTest, ClosingTheKeyWakesTheWaiter) {
    HKEY w = Create(HKEY_LOCAL_MACHINE, u"Software\\Close");
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(w, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), 0);
    // The 50 ms sleep lets the main thread reach WaitForSingleObject first, so the wake comes from
    // the close itself.
    std::thread closer([&] {
        Sleep(50);
        RegCloseKey(w);
    });
    EXPECT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0);
    closer.join();
    // The handle is gone: re-arming fails, which is how a watcher loop ends.
    EXPECT_EQ(RegNotifyChangeKeyValue(w, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_INVALID_HANDLE);
    // A later change must not touch the (closed) notification.
    ResetEvent(ev);
    // A new handle to the same key. The write through it must not reach the event that was tied to
    // the closed handle.
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Close");
    ASSERT_EQ(SetDword(k, u"v", 1), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 300), WAIT_TIMEOUT);
    RegCloseKey(k);
    CloseHandle(ev);
}

// Each call breaks one rule: synchronous mode, no event, an empty filter, and an unsupported
// filter. All are refused with ERROR_INVALID_PARAMETER.
TEST_F(RegistryNotifyTest, ArgumentsAndAccess) {
    HKEY w = Create(HKEY_LOCAL_MACHINE, u"Software\\Args");
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(RegNotifyChangeKeyValue(w, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, FALSE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(w, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(w, FALSE, 0, ev, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(w, FALSE, 0x20, ev, TRUE), ERROR_INVALID_PARAMETER);
    HKEY q = nullptr;
    // This handle has KEY_QUERY_VALUE only, without KEY_NOTIFY, so arming is refused with
    // ERROR_ACCESS_DENIED.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Args", 0, KEY_QUERY_VALUE, &q), 0);
    EXPECT_EQ(RegNotifyChangeKeyValue(q, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_ACCESS_DENIED);
    RegCloseKey(q);
    RegCloseKey(w);
    CloseHandle(ev);
}

#ifndef _WIN32   // helper processes through the POSIX test support, and /proc
// Returns the text after "key=" on the first matching line, or an empty string if none matches.
// Because "=" is part of the prefix, key "t" matches "t=123" and yields "123", but does not match
// "committed=…".
std::string Field(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// Sorts its own copy and takes element size/2 as the median. For 8 runs that is index 4, the upper
// of the two middle values. Callers pass at least one sample.
void Report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    printf("[ latency  ] %s: min %.2f ms, median %.2f ms, max %.2f ms (%zu runs)\n", what, ms.front(),
           ms[ms.size() / 2], ms.back(), ms.size());
}

// Writer and waiter are in different processes. Latency compares the child's printed t= with this
// process's MonotonicNs, so both must read the same system-wide monotonic clock.
TEST_F(RegistryNotifyTest, ValueSetInAnotherProcessWakesWaiter) {
    std::string child = kivo::testing::Program("registry_child");
    HKEY w = Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\KIVOViewer");
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\KIVOViewer\\DevInfo"));
    std::vector<double> ms, afterCommit;
    for (int i = 0; i < 8; ++i) {
        HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_EQ(RegNotifyChangeKeyValue(w, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), 0);
        int64_t woke = 0;
        DWORD waitResult = WAIT_FAILED;
        // The waiter thread blocks on the event before the child starts. woke is recorded right
        // after the wait returns.
        std::thread waiter([&] {
            waitResult = WaitForSingleObject(ev, 10000);
            woke = MonotonicNs();
        });
        // Run returns only after the child exits, so the waiter is joined afterwards.
        ProcResult r = kivo::testing::Run(
            {child, "set-dword", "HKLM", "Software\\QEV\\KIVOViewer\\DevInfo", "Interval", std::to_string(1000 + i)},
            StdoutOnly());
        waiter.join();
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(waitResult, WAIT_OBJECT_0);
        // Example: child t=5,000,000,000 and woke=5,003,500,000 give (3,500,000 ns) / 1e6 = 3.5
        // ms.
        double latency = double(woke - std::stoll(Field(r.out, "t"))) / 1e6;
        EXPECT_LT(latency, 2000.0);
        ms.push_back(latency);
        afterCommit.push_back(double(woke - std::stoll(Field(r.out, "committed"))) / 1e6);
        CloseHandle(ev);
    }
    Report("set in child -> waiter in this process woken", ms);
    // Negative: the waiter woke before the writer's call had returned.
    Report("  measured from the end of the writer's RegSetValueExW", afterCommit);
    DWORD v = 0;
    HKEY d = Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\KIVOViewer\\DevInfo");
    EXPECT_EQ(GetDword(d, u"Interval", &v), 0);
    // The last loop pass, i=7, wrote 1000+7.
    EXPECT_EQ(v, 1007u);
    RegCloseKey(d);
    RegCloseKey(w);
}

TEST_F(RegistryNotifyTest, WaiterInAnotherProcessWokenBySet) {
    std::string child = kivo::testing::Program("registry_child");
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings"));
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        int64_t setAt = 0;
        kivo::testing::RunOptions opt = StdoutOnly();
        // The child prints "armed" only after its notification is in place. Writing from this
        // callback, never earlier, keeps the change from arriving before arming, where it would be
        // missed.
        opt.onLine = [&](const std::string& line) {
            if (line != "armed") return;
            HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings");
            setAt = MonotonicNs();
            EXPECT_EQ(SetDword(k, u"ActiveSchemeKivoLevel", DWORD(i)), 0);
            RegCloseKey(k);
        };
        // The child watches Software\QEV\Rapton with subtree on, while the write lands in its
        // PowerSettings child.
        ProcResult r = kivo::testing::Run({child, "wait", "HKLM", "Software\\QEV\\Rapton", "10000"}, opt);
        ASSERT_EQ(r.status, 0) << r.out;
        // A nonzero setAt proves the callback saw "armed" and made the write.
        ASSERT_NE(setAt, 0);
        // Here the direction is reversed: the child's wake time minus this process's write time.
        double latency = double(std::stoll(Field(r.out, "t")) - setAt) / 1e6;
        EXPECT_LT(latency, 2000.0);
        ms.push_back(latency);
    }
    Report("set in this process -> waiter in child woken", ms);
}

// utime + stime of a thread, in clock ticks.
long ThreadCpuTicks(const std::string& tid) {
    std::ifstream f("/proc/self/task/" + tid + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The thread name in parentheses may contain spaces, so the last ')' marks its end. The text
    // two characters later begins at the state field.
    size_t close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(s.substr(close + 2));
    std::vector<std::string> fields;
    std::string x;
    while (in >> x) fields.push_back(x);
    // Fields after the name start at "state" (field 3); utime and stime are fields 14 and 15.
    if (fields.size() < 13) return -1;
    // fields[0] is field 3, so fields[11] and fields[12] are fields 14 and 15. The function
    // returns -1 if the file cannot be parsed.
    return std::stol(fields[11]) + std::stol(fields[12]);
}

// Scans this process's threads for the comm name "kivo-regwatch". The last match wins, and the
// result is empty when there is none.
std::string WatcherTid() {
    DIR* d = opendir("/proc/self/task");
    std::string found;
    while (dirent* e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "kivo-regwatch") found = e->d_name;
    }
    closedir(d);
    return found;
}

TEST_F(RegistryNotifyTest, IdleWatcherUsesNoCpu) {
    HKEY w = Create(HKEY_LOCAL_MACHINE, u"Software\\Idle");
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(w, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), 0);
    // Gives the watcher thread time to start after the first arm, so the lookup below can find it.
    Sleep(100);
    std::string tid = WatcherTid();
    ASSERT_FALSE(tid.empty());
    long before = ThreadCpuTicks(tid);
    Sleep(1000);
    long after = ThreadCpuTicks(tid);
    ASSERT_GE(before, 0);
    printf("[ idle cpu ] watcher thread used %ld clock ticks in 1 s idle\n", after - before);
    // One tick of slack allows for a tick boundary falling inside the measured second.
    EXPECT_LE(after - before, 1);
    // And it still works after the idle second.
    ASSERT_EQ(SetDword(w, u"v", 1), 0);
    // The same armed notification still fires after a second spent idle.
    EXPECT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0);
    RegCloseKey(w);
    CloseHandle(ev);
}
#endif

}  // namespace
