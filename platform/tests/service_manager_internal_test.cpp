// Pieces of the service manager that need no process: the status file, liveness, system events as
// control codes, and the systemd unit files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "service_internal.h"
#include "kivo/testing/testing.h"

namespace {

using namespace kivo::platform::svc;
using kivo::testing::ReadFile;
using kivo::testing::TempRoot;

// A status written to a directory reads back field for field, and the file gets mode 0644;
// ParseStatus rejects text that is not a complete status.
TEST(ServiceStatusFile, RoundTripAndRejects) {
    TempRoot root;
    std::string dir = root.path() + "/s";
    ASSERT_EQ(0u, kivo::platform::MakeDirs(dir));
    StatusRecord rec;
    // SERVICE_STATUS fields in order: type, state, controls accepted, Win32 exit code, service
    // exit code, checkpoint, wait hint. Most are non-zero, so a field lost on the way shows in the
    // memcmp.
    rec.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0xE5, 31, 0, 4, 5000};
    rec.pid = 4242;
    rec.connected = true;
    ASSERT_EQ(0u, WriteStatusFile(dir, rec));
    StatusRecord back;
    ASSERT_EQ(0u, ReadStatusFile(dir, &back));
    EXPECT_EQ(0, std::memcmp(&rec.status, &back.status, sizeof rec.status));
    EXPECT_EQ(4242u, back.pid);
    EXPECT_TRUE(back.connected);
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/status").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);   // readable by every querier

    // Damaged or foreign content is not taken for a status.
    for (const char* bad : {"", "state=9\n", "state=4x\n", "pid=1\n", "state=99999999999\n"}) {
        // The bad inputs are: no text, a state number outside the service states, a state with
        // trailing text, a record without a state, and a state too large for 32 bits.
        StatusRecord r;
        EXPECT_FALSE(ParseStatus(bad, &r)) << bad;
    }
    StatusRecord none;
    // A directory without a status file gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadStatusFile(root.path() + "/missing", &none));
}

// QueryRuntimeStatus believes the status file only while someone holds the lock.
TEST(ServiceLiveness, TheLockTellsWhetherTheServiceRuns) {
    TempRoot root;
    const char16_t* name = u"Probe";
    // The runtime directory is run/kivo/svc under the test root, with the name lower-cased:
    // "Probe" gives .../probe.
    std::string dir = RuntimeDirFor(name);
    EXPECT_EQ(root.path() + "/run/kivo/svc/probe", dir);   // names are case-insensitive
    ASSERT_EQ(0u, kivo::platform::MakeDirs(dir));

    SERVICE_STATUS_PROCESS st;
    // With no status file, the service reads as stopped with exit code 1077.
    QueryRuntimeStatus(name, &st);
    EXPECT_EQ(uint32_t(SERVICE_STOPPED), st.dwCurrentState);
    EXPECT_EQ(1077u, st.dwWin32ExitCode);   // never started

    StatusRecord rec;
    rec.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0xE5, 0, 0, 0, 0};
    rec.pid = 99999;
    rec.connected = true;
    ASSERT_EQ(0u, WriteStatusFile(dir, rec));
    // A running status without a holder of the lock: the process died without reporting.
    QueryRuntimeStatus(name, &st);
    // The file says running with pid 99999, but nobody holds the lock, so the result is stopped
    // with exit code 1067 and pid 0.
    EXPECT_EQ(uint32_t(SERVICE_STOPPED), st.dwCurrentState);
    EXPECT_EQ(1067u, st.dwWin32ExitCode);
    EXPECT_EQ(0u, st.dwProcessId);

    int fd = -1;
    // OpenAndLock keeps the lock through fd; while the lock is held, the file's state and pid are
    // reported as written.
    ASSERT_EQ(0u, OpenAndLock(dir, &fd));
    EXPECT_TRUE(LockHeld(dir));
    QueryRuntimeStatus(name, &st);
    EXPECT_EQ(uint32_t(SERVICE_RUNNING), st.dwCurrentState);
    EXPECT_EQ(99999u, st.dwProcessId);
    int second = -1;
    EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, OpenAndLock(dir, &second));   // a second instance cannot take it
    // Closing the descriptor releases the lock.
    close(fd);
    EXPECT_FALSE(LockHeld(dir));

    // The built-in service always runs.
    QueryRuntimeStatus(u"WinMgmt", &st);
    // "WinMgmt" is reported as running with no directory, file or lock of its own.
    EXPECT_EQ(uint32_t(SERVICE_RUNNING), st.dwCurrentState);
}

// Each bad name is refused: empty, "." or "..", containing "/", "\" or a newline, or 257
// characters long. RuntimeDirFor returns an empty path for each of them instead of a directory.
TEST(ServiceNames, InvalidNamesAreRefused) {
    for (std::u16string bad : {std::u16string(), std::u16string(u"."), std::u16string(u".."), std::u16string(u"a/b"),
                               std::u16string(u"a\\b"), std::u16string(u"a\nb"), std::u16string(257, u'x')}) {
        EXPECT_FALSE(ValidServiceName(bad)) << kivo::platform::ToUtf8(bad);
        EXPECT_EQ("", RuntimeDirFor(bad));
    }
    EXPECT_TRUE(ValidServiceName(u"kivomonsv"));
    // 256 characters is the longest name accepted.
    EXPECT_TRUE(ValidServiceName(std::u16string(256, u'x')));
}

// AcceptFlagFor maps each control code to its SERVICE_ACCEPT_ bit. Pause and continue share one
// bit, and interrogate, device events and code 128 map to 0.
TEST(ServiceControls, AcceptFlags) {
    struct Case {
        DWORD code;
        DWORD flag;
    };
    const Case cases[] = {
        {SERVICE_CONTROL_STOP, SERVICE_ACCEPT_STOP},
        {SERVICE_CONTROL_PAUSE, SERVICE_ACCEPT_PAUSE_CONTINUE},
        {SERVICE_CONTROL_CONTINUE, SERVICE_ACCEPT_PAUSE_CONTINUE},
        {SERVICE_CONTROL_INTERROGATE, 0},
        {SERVICE_CONTROL_SHUTDOWN, SERVICE_ACCEPT_SHUTDOWN},
        {SERVICE_CONTROL_NETBINDDISABLE, SERVICE_ACCEPT_NETBINDCHANGE},
        {SERVICE_CONTROL_DEVICEEVENT, 0},
        {SERVICE_CONTROL_HARDWAREPROFILECHANGE, SERVICE_ACCEPT_HARDWAREPROFILECHANGE},
        {SERVICE_CONTROL_POWEREVENT, SERVICE_ACCEPT_POWEREVENT},
        {SERVICE_CONTROL_SESSIONCHANGE, SERVICE_ACCEPT_SESSIONCHANGE},
        {SERVICE_CONTROL_PRESHUTDOWN, SERVICE_ACCEPT_PRESHUTDOWN},
        {SERVICE_CONTROL_TIMECHANGE, SERVICE_ACCEPT_TIMECHANGE},
        {SERVICE_CONTROL_TRIGGEREVENT, SERVICE_ACCEPT_TRIGGEREVENT},
        {128, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.flag, AcceptFlagFor(c.code)) << c.code;
}

// Sleep and shutdown signals become control events. Suspend gives one power event with no data,
// and resume gives two, automatic first. A shutdown gives one SHUTDOWN control, and a cancelled
// shutdown gives none.
TEST(SystemEvents, LogindSignalsBecomeControlCodes) {
    auto suspend = EventsForSleep(true);
    ASSERT_EQ(1u, suspend.size());
    EXPECT_EQ(uint32_t(SERVICE_CONTROL_POWEREVENT), suspend[0].control);
    EXPECT_EQ(uint32_t(PBT_APMSUSPEND), suspend[0].eventType);
    EXPECT_TRUE(suspend[0].data.empty());

    auto resume = EventsForSleep(false);
    ASSERT_EQ(2u, resume.size());
    EXPECT_EQ(uint32_t(PBT_APMRESUMEAUTOMATIC), resume[0].eventType);
    EXPECT_EQ(uint32_t(PBT_APMRESUMESUSPEND), resume[1].eventType);

    auto shutdown = EventsForShutdown(true);
    ASSERT_EQ(1u, shutdown.size());
    EXPECT_EQ(uint32_t(SERVICE_CONTROL_SHUTDOWN), shutdown[0].control);
    EXPECT_TRUE(EventsForShutdown(false).empty());   // a cancelled shutdown

    // A session lock carries a WTSSESSION_NOTIFICATION as raw bytes, with cbSize set and the
    // session id parsed from "7".
    ControlEvent lock = EventForSession(WTS_SESSION_LOCK, "7");
    EXPECT_EQ(uint32_t(SERVICE_CONTROL_SESSIONCHANGE), lock.control);
    EXPECT_EQ(uint32_t(WTS_SESSION_LOCK), lock.eventType);
    ASSERT_EQ(sizeof(WTSSESSION_NOTIFICATION), lock.data.size());
    WTSSESSION_NOTIFICATION n;
    std::memcpy(&n, lock.data.data(), sizeof n);
    EXPECT_EQ(sizeof n, n.cbSize);
    EXPECT_EQ(7u, n.dwSessionId);

    // A change of active session from "2" to "c1" gives a disconnect, then a connect; a change
    // from no session gives one event, and no change gives none.
    auto change = EventsForActiveSession("2", "c1");
    ASSERT_EQ(2u, change.size());
    EXPECT_EQ(uint32_t(WTS_CONSOLE_DISCONNECT), change[0].eventType);
    EXPECT_EQ(uint32_t(WTS_CONSOLE_CONNECT), change[1].eventType);
    EXPECT_EQ(1u, EventsForActiveSession("", "3").size());
    EXPECT_TRUE(EventsForActiveSession("3", "3").empty());
}

// Numeric ids map to themselves and an empty id to 0xFFFFFFFF. Other ids, and numbers too large
// for 32 bits, get a stable value with the top bit set, different for "c1" and "c2".
TEST(SystemEvents, SessionIds) {
    EXPECT_EQ(0u, SessionIdFromLogind("0"));
    EXPECT_EQ(42u, SessionIdFromLogind("42"));
    EXPECT_EQ(0xFFFFFFFFu, SessionIdFromLogind(""));
    DWORD c1 = SessionIdFromLogind("c1");
    EXPECT_NE(0u, c1 & 0x80000000u);   // never collides with a numeric id
    EXPECT_EQ(c1, SessionIdFromLogind("c1"));
    EXPECT_NE(c1, SessionIdFromLogind("c2"));
    EXPECT_NE(0u, SessionIdFromLogind("99999999999") & 0x80000000u);
}

// The error_code overloads make a missing path return false instead of throwing; the link's stored
// text is compared, not the file it resolves to.
bool IsLinkTo(const std::string& link, const std::string& target) {
    std::error_code ec;
    return std::filesystem::is_symlink(link, ec) && std::filesystem::read_symlink(link, ec) == target;
}

// Installing again with another start type rewrites the links. Automatic start links the service
// into multi-user.target.wants, delayed start links a timer into timers.target.wants instead, and
// demand start links nothing.
TEST(SystemdUnits, WrittenLinkedAndRemovedByStartType) {
    TempRoot root;
    std::string dir = root.path() + "/units";
    UnitInfo unit;
    unit.name = "kivomonsv";
    unit.description = "KIVOViewer";
    unit.imagePath = "/opt/kivo/bin/kivomonsv";
    unit.startType = SERVICE_AUTO_START;
    ASSERT_EQ(0u, InstallUnitFiles(unit, dir));
    std::string serviceFile = dir + "/kivomonsv.service";
    std::string timer = dir + "/kivomonsv.timer";
    std::string serviceLink = dir + "/multi-user.target.wants/kivomonsv.service";
    std::string timerLink = dir + "/timers.target.wants/kivomonsv.timer";
    EXPECT_EQ(ServiceUnitText(unit), ReadFile(serviceFile));
    EXPECT_TRUE(IsLinkTo(serviceLink, serviceFile));
    EXPECT_FALSE(std::filesystem::exists(timer));

    // Delayed automatic start: the timer starts it, the service is no longer wanted directly.
    unit.delayed = true;
    ASSERT_EQ(0u, InstallUnitFiles(unit, dir));
    EXPECT_FALSE(std::filesystem::is_symlink(serviceLink));
    EXPECT_TRUE(IsLinkTo(timerLink, timer));
    std::string timerText = ReadFile(timer);
    // The timer fires 120 seconds after boot and starts the service unit.
    EXPECT_NE(std::string::npos, timerText.find("OnBootSec=120"));
    EXPECT_NE(std::string::npos, timerText.find("Unit=kivomonsv.service"));

    // Demand start: nothing starts it at boot.
    unit.startType = SERVICE_DEMAND_START;
    unit.delayed = false;
    // Demand start removes both links and the timer file but keeps the service file.
    ASSERT_EQ(0u, InstallUnitFiles(unit, dir));
    EXPECT_FALSE(std::filesystem::is_symlink(serviceLink));
    EXPECT_FALSE(std::filesystem::is_symlink(timerLink));
    EXPECT_FALSE(std::filesystem::exists(timer));
    EXPECT_TRUE(std::filesystem::exists(serviceFile));

    unit.startType = SERVICE_AUTO_START;
    ASSERT_EQ(0u, InstallUnitFiles(unit, dir));
    // RemoveUnitFiles deletes the service file and its link after a new automatic install.
    ASSERT_EQ(0u, RemoveUnitFiles("kivomonsv", dir));
    EXPECT_FALSE(std::filesystem::exists(serviceFile));
    EXPECT_FALSE(std::filesystem::is_symlink(serviceLink));
}

// UnitBase escapes a space as \x20 and a leading dot as \x2e, and passes a plain name through
// unchanged.
TEST(SystemdUnits, OddTextIsEscaped) {
    EXPECT_EQ("kivomonsv", UnitBase("kivomonsv"));
    EXPECT_EQ("my\\x20svc", UnitBase("my svc"));
    EXPECT_EQ("\\x2ehidden", UnitBase(".hidden"));
    UnitInfo unit;
    unit.name = "svc";
    unit.description = "50% \"off\"\nExecStartPre=/bin/evil";
    unit.imagePath = "/opt/my dir/$HOME/svc";
    std::string text = ServiceUnitText(unit);
    // The newline in the description becomes a space, so the text after it starts no directive of
    // its own; "%" is doubled.
    EXPECT_NE(std::string::npos, text.find("Description=50%% \"off\" ExecStartPre=/bin/evil\n"));
    EXPECT_EQ(std::string::npos, text.find("\nExecStartPre"));   // no line of its own
    // ExecStart is quoted because of the space in the path, and "$" is doubled.
    EXPECT_NE(std::string::npos, text.find("ExecStart=\"/opt/my dir/$$HOME/svc\"\n"));
}

// Once its path marker is filled in, the packaged service file must contain, as whole lines, every
// line that installing writes, except blank lines, comments and the description.
TEST(SystemdUnits, PackagingTemplateMatchesWhatInstallingWrites) {
    std::string tmpl = ReadFile(std::string(KIVO_SOURCE_DIR) + "/packaging/kivomonsv.service");
    ASSERT_FALSE(tmpl.empty());
    const std::string marker = "@KIVOMONSV_PATH@";
    size_t at = tmpl.find(marker);
    ASSERT_NE(std::string::npos, at);
    // The marker gets the same path as imagePath below, so the ExecStart lines can match.
    tmpl.replace(at, marker.size(), "/usr/lib/kivo/kivomonsv");
    UnitInfo unit;
    unit.name = "kivomonsv";
    unit.description = "KIVOViewer";
    unit.imagePath = "/usr/lib/kivo/kivomonsv";
    unit.startType = SERVICE_AUTO_START;
    // Every line installing writes is in the packaged unit (which adds its sandbox); only the comment and
    // the description differ.
    std::istringstream written(ServiceUnitText(unit));
    for (std::string line; std::getline(written, line);) {
        // rfind with position 0 is a starts-with test for "Description=".
        if (line.empty() || line[0] == '#' || line.rfind("Description=", 0) == 0) continue;
        // A leading "\n" on both texts makes only whole lines match, never the tail of a longer
        // line.
        EXPECT_NE(std::string::npos, ("\n" + tmpl).find("\n" + line + "\n")) << line;
    }
}

}  // namespace
