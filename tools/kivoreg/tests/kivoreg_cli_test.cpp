// The kivoreg program as users run it: each case runs the built binary from $KIVO_BIN_DIR under its
// own KIVO_ROOT.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::ReadFile;
using kivo::testing::TempRoot;
using kivo::testing::WriteFile;

using CliRun = kivo::testing::ProcResult;

// Each case has its own machine root; the process's root override stays cleared except where a case
// builds registry contents in-process.
class KivoregTest : public ::testing::Test {
protected:
    // Every case starts on a fresh root made by NewRoot, and root_ is what Kivoreg runs against
    // unless a case passes another root.
    void SetUp() override { root_ = NewRoot(); }
    // Releasing roots_ destroys every TempRoot this case made, including extra roots from later
    // NewRoot calls.
    void TearDown() override { roots_.clear(); }

    // Runs kivoreg with standard input at its end (not a terminal), optionally as the user nobody.
    CliRun Kivoreg(std::vector<std::string> args, const std::string& root = std::string(), bool asNobody = false) {
        // args is taken by value, so putting the program path in front as argv[0] leaves the
        // caller's vector untouched.
        args.insert(args.begin(), kivo::testing::Program("kivoreg"));
        kivo::testing::RunOptions opt;
        // An empty root means this case's own root_. A non-empty one, such as a second root from
        // NewRoot, runs the binary against a different machine.
        opt.root = root.empty() ? root_ : root;
        // Output and errors are kept apart so that cases can look for messages in r.err without
        // matching query output in r.out.
        opt.separateStderr = true;
        // Switching to another uid needs the test process itself to be root, and
        // ImportFailingPartWayChangesNothing skips when it is not.
        if (asNobody) opt.uid = 65534;
        return kivo::testing::Run(args, opt);
    }

    // Clearing the override here means in-process registry calls made after a case's own
    // SetMachineRootOverride cannot keep pointing at an earlier root. It is cleared on each new
    // root, including the first one made in SetUp.
    std::string NewRoot() {
        roots_.push_back(std::make_unique<TempRoot>("kivoreg-test"));
        kivo::platform::SetMachineRootOverride("");
        // The TempRoot is owned by roots_ through a unique_ptr, so the returned path stays valid
        // until TearDown.
        return roots_.back()->path();
    }

    // The path of the first root made in SetUp, which is the default for every Kivoreg call.
    std::string root_;
    // Holds every root this case created; later roots are handed to Kivoreg through its root
    // parameter.
    std::vector<std::unique_ptr<TempRoot>> roots_;
};

// Adds with the short hive name, then queries in all lower case. The lookup ignores case, but the
// output shows the key and value names as they were created.
TEST_F(KivoregTest, AddThenQueryWithOtherCase) {
    // The decimal 1000 given here is stored as a REG_DWORD.
    CliRun r = Kivoreg({"add", "HKLM\\Software\\QEV\\KIVOViewer\\DevInfo", "/v", "Interval", "/t", "REG_DWORD", "/d", "1000", "/f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("The operation completed successfully."), std::string::npos);
    r = Kivoreg({"query", "hklm\\software\\qev\\kivoviewer\\devinfo", "/v", "interval"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The key line is framed by newlines and keeps the case from the add, not the lower case typed
    // in the query.
    EXPECT_NE(r.out.find("\nHKEY_LOCAL_MACHINE\\Software\\QEV\\KIVOViewer\\DevInfo\n"), std::string::npos) << r.out;
    // The value line is indented four spaces, with four spaces between fields, and 1000 is shown
    // as 0x3e8.
    EXPECT_NE(r.out.find("    Interval    REG_DWORD    0x3e8\n"), std::string::npos) << r.out;
    // Long root name, options with - and in upper case.
    r = Kivoreg({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\QEV\\KIVOVIEWER\\DEVINFO", "-V", "INTERVAL"});
    // These are EXPECTs rather than ASSERTs because this is the last check and a failure here
    // hides nothing after it.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0x3e8"), std::string::npos);
}

// Every case adds one value to the same key, and one query afterwards must list each expected
// line. Multi-string input uses a literal backslash-zero as its separator unless /s names another
// one. 0x123456789 needs more than 32 bits and so only fits a QWORD. Binary data is printed back
// in upper case.
TEST_F(KivoregTest, AddEachTypeAndQueryShowsIt) {
    struct Case {
        // Only the arguments that follow the key; the key and the trailing /f are added in the
        // loop.
        std::vector<std::string> add;   // after the key
        std::string line;
    } cases[] = {
        {{"/v", "Sz", "/d", "hello world"}, "    Sz    REG_SZ    hello world\n"},
        {{"/v", "Ex", "/t", "reg_expand_sz", "/d", "%ROOT%\\x"}, "    Ex    REG_EXPAND_SZ    %ROOT%\\x\n"},
        {{"/v", "Multi", "/t", "REG_MULTI_SZ", "/d", "a\\0bc"}, "    Multi    REG_MULTI_SZ    a\\0bc\n"},
        {{"/v", "Sep", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "x,y"}, "    Sep    REG_MULTI_SZ    x\\0y\n"},
        {{"/v", "Hex", "/t", "REG_DWORD", "/d", "0xFFFFFFFF"}, "    Hex    REG_DWORD    0xffffffff\n"},
        {{"/v", "Q", "/t", "REG_QWORD", "/d", "0x123456789"}, "    Q    REG_QWORD    0x123456789\n"},
        {{"/v", "Bin", "/t", "REG_BINARY", "/d", "00ff10"}, "    Bin    REG_BINARY    00FF10\n"},
        {{"/ve", "/d", "dflt"}, "    (Default)    REG_SZ    dflt\n"},
    };
    // /f is appended to every add so that no run can stop and ask for confirmation.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"add", "HKCU\\Software\\Types"};
        args.insert(args.end(), c.add.begin(), c.add.end());
        args.push_back("/f");
        CliRun r = Kivoreg(args);
        // An EXPECT lets the remaining cases still run, and the message names the expected line of
        // the case that failed.
        EXPECT_EQ(r.status, 0) << c.line << r.err;
    }
    CliRun r = Kivoreg({"query", "HKCU\\Software\\Types"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Lines are searched anywhere in the output, so the order in which query lists values does not
    // matter.
    for (const auto& c : cases) EXPECT_NE(r.out.find(c.line), std::string::npos) << c.line << "\nin:\n" << r.out;
}

// Each refusal must exit non-zero and put the given phrase in stderr. The cases cover the usage
// text, an unknown command, a hive other than HKLM or HKCU, a remote name, bad type data and
// conflicting options.
TEST_F(KivoregTest, BadInputIsRefusedWithAMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{}, "Usage"},
        {{"frobnicate"}, "Unknown command"},
        {{"query"}, "query takes one key"},
        {{"query", "HKCR\\Software"}, "Invalid key name"},
        {{"query", "\\\\host\\HKLM\\Software"}, "Remote"},
        {{"query", "HKLM\\Software\\Missing"}, "unable to find"},
        {{"query", "HKLM\\Software", "/x"}, "Unknown option"},
        {{"add", "HKLM\\Software\\A", "/v"}, "needs a value"},
        {{"add", "HKLM\\Software\\A", "/v", "x", "/t", "REG_FOO"}, "Invalid type"},
        {{"add", "HKLM\\Software\\A", "/v", "x", "/t", "REG_DWORD", "/d", "12x"}, "Invalid REG_DWORD"},
        {{"add", "HKLM\\Software\\A", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"}, "Invalid REG_DWORD"},
        {{"add", "HKLM\\Software\\A", "/v", "x", "/t", "REG_BINARY", "/d", "abc"}, "even number"},
        {{"add", "HKLM\\Software\\A", "/v", "x", "/v", "y"}, "twice"},
        {{"add", "HKLM\\Software\\A", "/d", "x"}, "need /v"},
        {{"delete", "HKLM"}, "root key"},
        {{"import", "/nonexistent/file.reg"}, "Cannot open"},
        {{"export", "HKLM\\Software\\Missing", "/tmp/x.reg"}, "unable to find"},
    };
    // All cases run against the same root, so the final query can check what the refused adds left
    // behind.
    for (const auto& c : cases) {
        CliRun r = Kivoreg(c.args);
        std::string what;
        // Joins the arguments into one string so that a failure message shows which command line
        // it came from.
        for (auto& a : c.args) what += a + " ";
        EXPECT_NE(r.status, 0) << what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "-> " << r.err;
    }
    // Nothing above created keys.
    CliRun r = Kivoreg({"query", "HKLM\\Software\\A"});
    // A failing query of HKLM\Software\A shows that none of the refused adds created the key
    // before rejecting its data.
    EXPECT_NE(r.status, 0);
}

// Standard input is at its end here, so commands that would otherwise ask before overwriting or
// deleting must be refused unless /f is given.
TEST_F(KivoregTest, DeleteAndOverwriteNeedForceWithoutTerminal) {
    // No /f is needed here because neither the key nor the value exists yet.
    ASSERT_EQ(Kivoreg({"add", "HKLM\\Software\\Del\\Sub", "/v", "v", "/t", "REG_DWORD", "/d", "1"}).status, 0);
    // Existing value, no /f, stdin not a terminal: refused, value unchanged.
    CliRun r = Kivoreg({"add", "HKLM\\Software\\Del\\Sub", "/v", "v", "/t", "REG_DWORD", "/d", "2"});
    // Overwriting an existing value without /f fails with exit status 1 exactly, and the message
    // points to /f.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/f"), std::string::npos) << r.err;
    // The value still reads 0x1, so the refused add did not write 2.
    EXPECT_NE(Kivoreg({"query", "HKLM\\Software\\Del\\Sub", "/v", "v"}).out.find("0x1"), std::string::npos);

    // Deleting a key without /f gives up because there is no terminal to ask on, and the subkey
    // below it survives.
    r = Kivoreg({"delete", "HKLM\\Software\\Del"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a terminal"), std::string::npos) << r.err;
    EXPECT_EQ(Kivoreg({"query", "HKLM\\Software\\Del\\Sub"}).status, 0);

    // Deleting a value that does not exist fails even with /f.
    EXPECT_EQ(Kivoreg({"delete", "HKLM\\Software\\Del\\Sub", "/v", "missing", "/f"}).status, 1);
    // "V" deletes the value stored as "v", because value names match regardless of case.
    EXPECT_EQ(Kivoreg({"delete", "HKLM\\Software\\Del\\Sub", "/v", "V", "/f"}).status, 0);
    EXPECT_EQ(Kivoreg({"query", "HKLM\\Software\\Del\\Sub", "/v", "v"}).status, 1);
    // The option letter is accepted in upper case as well. Deleting the parent key takes the Sub
    // key below it too.
    r = Kivoreg({"delete", "HKLM\\Software\\Del", "/F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Kivoreg({"query", "HKLM\\Software\\Del"}).status, 1);
    // A second delete of a key that is already gone fails with status 1.
    EXPECT_EQ(Kivoreg({"delete", "HKLM\\Software\\Del", "/f"}).status, 1);
}

// Builds a tree directly through the registry API, exports it, imports the file into an empty
// root, and exports again. The two files must match byte for byte.
TEST_F(KivoregTest, ExportThenImportIntoEmptyRootReproducesEverything) {
    // Build a tree through the API: names in mixed case, every type, awkward bytes.
    kivo::platform::SetMachineRootOverride(root_);
    // This lambda uses EXPECT and not ASSERT, because gtest's fatal assertions only compile in
    // functions that return void.
    auto key = [](const char16_t* p) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, p, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
        return k;
    };
    auto set = [](HKEY k, const char16_t* n, DWORD t, std::vector<uint8_t> d) {
        EXPECT_EQ(RegSetValueExW(k, n, 0, t, d.data(), DWORD(d.size())), 0);
    };
    // These 300 bytes count up from 0 to 255 and then wrap to 0 through 43. That is far too long
    // for one 80-character line, so the export has to use continuation lines.
    std::vector<uint8_t> big;
    for (int i = 0; i < 300; ++i) big.push_back(uint8_t(i));
    // The values below cover every type. They include a string holding a quote, the default value,
    // a one-byte REG_SZ, a name that needs escaping, an empty REG_NONE and an unnamed type number
    // 0x20000.
    HKEY a = key(u"Software\\QEV\\KIVOViewer");
    set(a, u"Interval", REG_DWORD, {0xe8, 3, 0, 0});
    set(a, u"Path", REG_SZ, {'C', 0, ':', 0, '\\', 0, '"', 0, 0, 0});
    set(a, u"", REG_SZ, {'d', 0, 0, 0});
    set(a, u"Big", REG_BINARY, big);
    set(a, u"Q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    set(a, u"M", REG_MULTI_SZ, {'x', 0, 0, 0, 'y', 0, 0, 0, 0, 0});
    set(a, u"E", REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0});
    set(a, u"Odd", REG_SZ, {'a'});
    set(a, u"Na\"me\\", REG_NONE, {});
    set(a, u"Custom", 0x20000, {7});
    RegCloseKey(a);
    // This key path mixes cases and has non-ASCII names, and must survive export and import
    // unchanged.
    HKEY b = key(u"Software\\QEV\\KIVOViewer\\DevInfo\\MixedCASE\\\u65e5\u672c");
    set(b, u"\u540d\u524d", REG_SZ, {0x24, 0x50, 0, 0});
    RegCloseKey(b);
    // The key is closed right away with no values, which checks that an empty key is exported and
    // recreated.
    RegCloseKey(key(u"Software\\QEV\\KIVOViewer\\Empty"));
    // The binary is given its root through RunOptions, so the in-process override must not stay
    // set while it runs.
    kivo::platform::SetMachineRootOverride("");

    std::string file1 = root_ + "/one.reg", file2 = root_ + "/two.reg";
    CliRun r = Kivoreg({"export", "HKLM\\software\\qev", file1});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = ReadFile(file1);
    ASSERT_GE(bytes.size(), 4u);
    // FF FE is the UTF-16LE byte-order mark.
    EXPECT_EQ(uint8_t(bytes[0]), 0xFF);
    EXPECT_EQ(uint8_t(bytes[1]), 0xFE);
    std::u16string text;
    // Decodes little-endian pairs after the two mark bytes. The loop condition ignores a trailing
    // odd byte.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    // rfind(x, 0) == 0 tests that the text starts with x. The file must begin with the header, a
    // blank line and then the exported key itself.
    EXPECT_EQ(text.rfind(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\QEV]\r\n", 0), 0u);
    // A DWORD is written as eight lower-case hex digits, so 1000 becomes 000003e8.
    EXPECT_NE(text.find(u"\"Interval\"=dword:000003e8\r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"[HKEY_LOCAL_MACHINE\\Software\\QEV\\KIVOViewer\\DevInfo\\MixedCASE\\\u65e5\u672c]\r\n"),
              std::u16string::npos);
    // Every line feed must follow a carriage return, which means the file uses CRLF line ends
    // throughout.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == u'\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == u'\r') << "bare LF at " << i;
        }

    // Into an empty root and out again: the same bytes.
    std::string other = NewRoot();
    r = Kivoreg({"import", file1}, other);
    ASSERT_EQ(r.status, 0) << r.err;
    r = Kivoreg({"export", "HKEY_LOCAL_MACHINE\\Software\\QEV", file2}, other);
    ASSERT_EQ(r.status, 0) << r.err;
    // Matching bytes prove that every name, type and odd-length value read back exactly as it was
    // exported.
    EXPECT_EQ(ReadFile(file2), bytes);

    // An existing file is replaced only with /y when there is no terminal.
    r = Kivoreg({"export", "HKLM\\Software\\QEV", file2}, other);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/y"), std::string::npos);
    EXPECT_EQ(Kivoreg({"export", "HKLM\\Software\\QEV", file2, "/y"}, other).status, 0);
}

// A parse fault anywhere in the file must stop the whole import before anything is applied, and
// the fault must name its physical line.
TEST_F(KivoregTest, MalformedFileChangesNothingAndNamesTheLine) {
    ASSERT_EQ(Kivoreg({"add", "HKLM\\Software\\Keep", "/v", "v", "/t", "REG_DWORD", "/d", "1", "/f"}).status, 0);
    std::string file = root_ + "/bad.reg";
    WriteFile(file,
             "Windows Registry Editor Version 5.00\n"
             "\n"
             "[-HKEY_LOCAL_MACHINE\\Software\\Keep]\n"
             "[HKEY_LOCAL_MACHINE\\Software\\New]\n"
             "\"a\"=dword:00000001\n"
             "\"b\"=dword:xyz\n");
    CliRun r = Kivoreg({"import", file});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("line 6:"), std::string::npos) << r.err;
    EXPECT_NE(Kivoreg({"query", "HKLM\\Software\\Keep", "/v", "v"}).out.find("0x1"), std::string::npos);
    EXPECT_EQ(Kivoreg({"query", "HKLM\\Software\\New"}).status, 1);

    // A UTF-8 file without a byte-order mark imports.
    WriteFile(file,
             "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\\xE6\x97\xA5]\n\"n\"=\"\xE5\x80\xA4\"\n");
    // LF-only line ends and non-ASCII UTF-8 in both the key and the data, with no byte-order mark.
    r = Kivoreg({"import", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // The value is looked up as "N" but listed under its stored name "n".
    r = Kivoreg({"query", "HKCU\\Software\\\xE6\x97\xA5", "/v", "N"});
    EXPECT_NE(r.out.find("    n    REG_SZ    \xE5\x80\xA4\n"), std::string::npos) << r.out;
}

// An import that parses but then fails on a key the user may not write must undo its earlier
// changes as well, including a value written to a key that user is allowed to change.
TEST_F(KivoregTest, ImportFailingPartWayChangesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run kivoreg as another user";
    // The protected keys are built in-process as root in root_, so the setup is not limited by the
    // user the binary runs as.
    kivo::platform::SetMachineRootOverride(root_);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              0);
    RegCloseKey(k);
    // Opening this key to users is what lets the import below, run as uid 65534, change Level once
    // the protected part is removed.
    ASSERT_EQ(kivo::platform::RegOpenKeyToUsers(u"Software\\QEV\\Rapton\\PowerSettings"), 0);
    kivo::platform::SetMachineRootOverride("");
    // Level starts as 3, which is the value the failed import must leave in place.
    ASSERT_EQ(Kivoreg({"add", "HKLM\\Software\\QEV\\Rapton\\PowerSettings", "/v", "Level", "/t", "REG_DWORD", "/d", "3", "/f"}).status, 0);

    // Written by an ordinary user: the first key is open to users, the second is not.
    std::string file = root_ + "/mixed.reg";
    WriteFile(file,
             "Windows Registry Editor Version 5.00\r\n"
             "\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\QEV\\Rapton\\PowerSettings]\r\n"
             "\"Level\"=dword:00000005\r\n"
             "[HKEY_CURRENT_USER\\Software\\Mine]\r\n"
             "\"x\"=dword:00000001\r\n"
             "\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\QEV\\KIVOViewer]\r\n"
             "\"Interval\"=dword:00000001\r\n");
    // The file is made world-readable so that the user 65534 can open it.
    chmod(file.c_str(), 0644);
    CliRun r = Kivoreg({"import", file}, root_, true);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("line 8:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Access is denied"), std::string::npos) << r.err;
    EXPECT_NE(Kivoreg({"query", "HKLM\\Software\\QEV\\Rapton\\PowerSettings", "/v", "Level"}).out.find("0x3"),
              std::string::npos);
    EXPECT_EQ(Kivoreg({"query", "HKCU\\Software\\Mine"}, root_, true).status, 1);
    // Without the protected part the same user's import goes through.
    WriteFile(file,
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\QEV\\Rapton\\PowerSettings]\r\n\"Level\"=dword:00000005\r\n");
    // With only the key the user may write, the same user's import succeeds and Level becomes 5.
    r = Kivoreg({"import", file}, root_, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(Kivoreg({"query", "HKLM\\Software\\QEV\\Rapton\\PowerSettings", "/v", "Level"}).out.find("0x5"),
              std::string::npos);
}

// A value name holding a line feed cannot be written into a .reg file, so export must fail before
// it creates the output file.
TEST_F(KivoregTest, ExportRefusesANameItsImportCouldNotReadBack) {
    kivo::platform::SetMachineRootOverride(root_);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Odd", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    const uint8_t one[4] = {1, 0, 0, 0};
    ASSERT_EQ(RegSetValueExW(k, u"two\nlines", 0, REG_DWORD, one, 4), 0);
    RegCloseKey(k);
    kivo::platform::SetMachineRootOverride("");

    std::string file = root_ + "/odd.reg";
    CliRun r = Kivoreg({"export", "HKLM\\Software\\Odd", file});
    EXPECT_EQ(r.status, 1);
    // The message shows the line break escaped as \n, together with the key path below the hive.
    EXPECT_NE(r.err.find("\"two\\nlines\" of key \"Software\\Odd\" has a line break"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    struct stat st;
    // stat failing means no output file exists, not even a partial one.
    EXPECT_NE(stat(file.c_str(), &st), 0) << "a file was written";
}

// A damaged database (emptied, or not a database at all) is reported with its file and what to do; it
// never silently becomes a new empty registry.
TEST_F(KivoregTest, DamagedDatabaseIsNamedAndLeftAlone) {
    // The HKLM database lives under this directory of the root, and the checks read and write the
    // hklm.db file in it.
    const std::string regDir = root_ + "/var/lib/kivo/registry";
    // The first add makes sure the database exists before it is overwritten with damage.
    ASSERT_EQ(Kivoreg({"add", "HKLM\\Software\\Keep", "/v", "v", "/t", "REG_DWORD", "/d", "1", "/f"}).status, 0);
    // Two kinds of damage: a zero-length file, and 4096 bytes that are not a database.
    for (const std::string& content : {std::string(), std::string(4096, 'x')}) {
        WriteFile(regDir + "/hklm.db", content);
        // The query must fail with status 1, name the database file and advise restoring it.
        CliRun r = Kivoreg({"query", "HKLM\\Software\\Keep"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(regDir + "/hklm.db"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Restore it from a backup"), std::string::npos) << r.err;
        // Writing must be refused too, instead of replacing the file with a fresh registry.
        r = Kivoreg({"add", "HKLM\\Software\\New", "/v", "v", "/t", "REG_DWORD", "/d", "1", "/f"});
        EXPECT_EQ(r.status, 1);
        // The damaged content is still there byte for byte after the refused add.
        EXPECT_EQ(ReadFile(regDir + "/hklm.db"), content) << "the damaged file was changed";
    }
}

}  // namespace
