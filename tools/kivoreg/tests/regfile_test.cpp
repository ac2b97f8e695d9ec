// The .reg format: what the parser accepts, where it reports faults, and that export text reads
// back to the same bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "kivo/platform/text.h"
#include "regfile.h"

using namespace kivo::kivoreg;
using kivo::platform::ToUtf8;
using namespace std::string_literals;

namespace {

const std::string kHead = "Windows Registry Editor Version 5.00\r\n\r\n";

// Turns readable integer lists into bytes. Each value is cast to uint8_t, so anything above 255
// would wrap.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> v;
    for (int x : b) v.push_back(uint8_t(x));
    return v;
}

// The string as little-endian UTF-16 with a two-byte terminator, the layout REG_SZ data has. For
// example, u"ab" becomes 61 00 62 00 00 00.
std::vector<uint8_t> Utf16z(std::u16string_view s) {
    std::vector<uint8_t> v;
    for (char16_t c : s) {
        v.push_back(uint8_t(c & 0xFF));
        v.push_back(uint8_t(c >> 8));
    }
    v.push_back(0);
    v.push_back(0);
    return v;
}

// The comment, the header and the blank lines yield no ops. A continued line yields one op. Line
// numbers count physical lines.
TEST(RegFileTest, ParsesEveryForm) {
    std::string file = kHead +
                       "; a comment\r\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\QEV\\KIVOViewer]\r\n"
                       "\"Interval\"=dword:000003e8\r\n"
                       "\"Path\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\r\n"
                       "@=\"default\"\r\n"
                       "\"Bin\"=hex:01,02,\\\r\n"
                       "  ff\r\n"
                       "\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                       "\"Empty\"=hex:\r\n"
                       "\"Gone\"=-\r\n"
                       "\r\n"
                       "[-HKCU\\Software\\Old]\r\n"
                       "[hkey_current_user\\Software\\New\\]\r\n";
    std::vector<RegOp> ops;
    std::string err;
    ASSERT_TRUE(ParseRegFile(file, &ops, &err)) << err;
    // The 10 ops are 1 CreateKey, 7 value entries, 1 DeleteKey and 1 CreateKey for New.
    ASSERT_EQ(ops.size(), 10u);
    EXPECT_EQ(ops[0].kind, RegOp::Kind::CreateKey);
    EXPECT_EQ(ops[0].hive, Hive::LocalMachine);
    EXPECT_EQ(ops[0].path, u"Software\\QEV\\KIVOViewer");
    EXPECT_EQ(ops[0].line, 4);
    EXPECT_EQ(ops[1].name, u"Interval");
    EXPECT_EQ(ops[1].type, REG_DWORD);
    // A DWORD is stored little-endian: 0x3e8 becomes e8 03 00 00.
    EXPECT_EQ(ops[1].data, Bytes({0xe8, 0x03, 0, 0}));
    EXPECT_EQ(ops[2].data, Utf16z(u"C:\\Program Files\\\"x\""));
    EXPECT_EQ(ops[3].name, u"");
    EXPECT_EQ(ops[3].data, Utf16z(u"default"));
    EXPECT_EQ(ops[4].type, REG_BINARY);
    // "01,02," and "ff" on the continued line join into one list.
    EXPECT_EQ(ops[4].data, Bytes({1, 2, 0xff}));
    EXPECT_EQ(ops[5].type, REG_QWORD);
    EXPECT_EQ(ops[5].data.size(), 8u);
    // "hex:" with nothing after it is valid and gives empty data.
    EXPECT_EQ(ops[6].data.size(), 0u);
    EXPECT_EQ(ops[7].kind, RegOp::Kind::DeleteValue);
    EXPECT_EQ(ops[7].line, 12);
    EXPECT_EQ(ops[8].kind, RegOp::Kind::DeleteKey);
    EXPECT_EQ(ops[8].hive, Hive::CurrentUser);
    // A lower-case hive name and a trailing backslash are both accepted, and the backslash is
    // removed from the path.
    EXPECT_EQ(ops[9].path, u"Software\\New");
}

TEST(RegFileTest, ReadsUtf16LeWithBomAndUtf8WithBom) {
    std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\\u00c4\u65e5]\r\n"
                          u"\"\u540d\"=\"\u5024\"\r\n";
    std::vector<RegOp> ops;
    std::string err;
    // Feeds the parser the same text encoded as UTF-16LE with a byte-order mark.
    ASSERT_TRUE(ParseRegFile(EncodeUtf16LeWithBom(text), &ops, &err)) << err;
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].path, u"Software\\\u00c4\u65e5");
    EXPECT_EQ(ops[1].name, u"\u540d");
    EXPECT_EQ(ops[1].data, Utf16z(u"\u5024"));
    // The same text as UTF-8 behind the EF BB BF mark must parse to the same name.
    ASSERT_TRUE(ParseRegFile("\xEF\xBB\xBF" + ToUtf8(text), &ops, &err)) << err;
    EXPECT_EQ(ops[1].name, u"\u540d");
}

TEST(RegFileTest, FaultsNameTheirLine) {
    struct Case {
        std::string body;   // after the header and one blank line (so the body starts on line 3)
        int line;
        const char* what;
    } cases[] = {
        {"[HKEY_LOCAL_MACHINE\\Software\r\n", 3, "closing"},
        {"[HKEY_CLASSES_ROOT\\x]\r\n", 3, "key name"},
        {"[HKEY_LOCAL_MACHINE\\a\\\\b]\r\n", 3, "key name"},
        {"[-HKEY_LOCAL_MACHINE]\r\n", 3, "root key"},
        {"\"v\"=dword:1\r\n", 3, "before the first key"},
        {"[HKLM\\S]\r\n\"v\"=dword:123456789\r\n", 4, "dword"},
        {"[HKLM\\S]\r\n\"v\"=dword:12zz\r\n", 4, "dword"},
        {"[HKLM\\S]\r\n\"v\"=dword:\r\n", 4, "dword"},
        {"[HKLM\\S]\r\n\"v\"=hex:1g\r\n", 4, "hex"},
        {"[HKLM\\S]\r\n\"v\"=hex:123\r\n", 4, "hex"},
        {"[HKLM\\S]\r\n\"v\"=hex(zz):00\r\n", 4, "hex(type)"},
        {"[HKLM\\S]\r\n\"v\"=hex(2)00\r\n", 4, "':'"},
        {"[HKLM\\S]\r\n\"v\"=foo:1\r\n", 4, "unknown value data"},
        {"[HKLM\\S]\r\n\"v\" dword:1\r\n", 4, "'='"},
        {"[HKLM\\S]\r\n\"v=dword:1\r\n", 4, "closing quote"},
        {"[HKLM\\S]\r\n\"v\"=\"a\\qb\"\r\n", 4, "escape"},
        {"[HKLM\\S]\r\n\"v\"=\"abc\" x\r\n", 4, "after the closing quote"},
        {"[HKLM\\S]\r\n\"ok\"=dword:1\r\n\"v\"=hex:01,\\\r\n  zz\r\n", 5, "hex"},   // continued: first line
        {"[HKLM\\S]\r\n\"v\"=hex:01,\\\r\n", 4, "end of the file"},
        {"[-HKLM\\S]\r\n\"v\"=dword:1\r\n", 4, "deleted"},
        {"[HKLM\\S]\r\ngarbage\r\n", 4, "not a key"},
        {"[HKLM\\S]\r\n\"ok\"=dword:1\r\n\"v\"=\"\xC3\x28\"\r\n", 5, "UTF-8"},
    };
    for (const auto& c : cases) {
        std::vector<RegOp> ops;
        std::string err;
        EXPECT_FALSE(ParseRegFile(kHead + c.body, &ops, &err)) << c.body;
        // rfind(x, 0) == 0 tests that err starts with x.
        EXPECT_EQ(err.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << c.body << " -> " << err;
        EXPECT_NE(err.find(c.what), std::string::npos) << c.body << " -> " << err;
    }
    // Header faults.
    std::vector<RegOp> ops;
    std::string err;
    EXPECT_FALSE(ParseRegFile("REGEDIT4\r\n\r\n[HKLM\\S]\r\n", &ops, &err));
    EXPECT_EQ(err.rfind("line 1: ", 0), 0u) << err;
    EXPECT_FALSE(ParseRegFile("\r\n\r\nnot a header\r\n", &ops, &err));
    EXPECT_EQ(err.rfind("line 3: ", 0), 0u) << err;
    EXPECT_FALSE(ParseRegFile("", &ops, &err));
    EXPECT_EQ(err.rfind("line 1: ", 0), 0u) << err;
}

// Files cut short in the middle of a value, and names the registry would cut: each of these imported a
// changed value before (a shorter hex list, a string or name glued to the next line, "a" for "a\0zzz").
TEST(RegFileTest, RefusesFilesCutInsideAValueAndNamesWithNul) {
    // Hex lists that end in a comma, values cut off at the end of the file, and quotes that are
    // never closed must all be refused instead of imported shortened or glued to the next line.
    // The s suffix keeps the embedded NUL in std::string, because a plain literal would stop at
    // \0.
    struct Case {
        std::string body;   // after the header and one blank line (so the body starts on line 3)
        int line;
        const char* what;
    } cases[] = {
        {"[HKLM\\S]\r\n\"v\"=hex:01,02,", 4, "ends in a comma"},
        {"[HKLM\\S]\r\n\"v\"=hex:01,02,\r\n\"w\"=dword:1\r\n", 4, "ends in a comma"},
        {"[HKLM\\S]\r\n\"v\"=hex(7):61,00,\\\r\n  62,00,\r\n", 4, "ends in a comma"},
        {"[HKLM\\S]\r\n\"v\"=hex:01,\\", 4, "end of the file"},
        {"[HKLM\\S]\r\n\"v\"=\"C:\\\\Program Files\\\r\n\"x\"=\"y\"\r\n", 4, "string value"},
        {"[HKLM\\S]\r\n\"v\"=\"unterminated", 4, "closing quote"},
        {"[HKLM\\S]\r\n\"na\\\r\nme\"=\"x\"\r\n", 4, "closing quote"},
        {"[HKLM\\S]\r\n\"na\r\nme\"=\"x\"\r\n", 4, "closing quote"},
        {"[HKLM\\S]\r\n\"a\0zzz\"=dword:1\r\n"s, 4, "NUL"},
        {"[HKLM\\S\0x]\r\n"s, 3, "NUL"},
    };
    // These cases use the same checks as FaultsNameTheirLine: the line prefix first, then the
    // phrase.
    for (const auto& c : cases) {
        std::vector<RegOp> ops;
        std::string err;
        EXPECT_FALSE(ParseRegFile(kHead + c.body, &ops, &err)) << c.body;
        EXPECT_EQ(err.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << c.body << " -> " << err;
        EXPECT_NE(err.find(c.what), std::string::npos) << c.body << " -> " << err;
    }
}

TEST(RegFileTest, NamesWithLineBreaksAreNotExported) {
    const uint8_t one[4] = {1, 0, 0, 0};
    // The explicit length 3 keeps the NUL inside u"a\0b", which the plain constructor would cut at
    // "a".
    for (std::u16string name : {std::u16string(u"a\nb"), std::u16string(u"a\r"), std::u16string(u"a\0b", 3)}) {
        std::u16string line;
        EXPECT_FALSE(CanNameInRegFile(name));
        EXPECT_FALSE(FormatValue(name, REG_DWORD, one, 4, &line));
    }
    // Quotes and backslashes can be escaped, so a name that holds them can be exported.
    EXPECT_TRUE(CanNameInRegFile(u"plain \"quoted\" \\ name"));
}

// A known option stays an option even when a file of that name exists. An unknown one becomes a
// file argument only if that file exists. A leading dash is never a path, and paths with further
// slashes are never options.
TEST(RegFileTest, AnExistingFileThatLooksLikeAnOptionIsAnArgument) {
    struct Case {
        const char* arg;
        bool known, exists, option;
    } cases[] = {
        {"/data", false, true, false},   // "kivoreg import /data" with /data a .reg file
        {"/data", false, false, true},   // no such file: an unknown option, refused as such
        {"/f", true, true, true},        // the command's own option stays one even if /f exists
        {"-y", false, true, true},       // a dash never starts an absolute path
        {"/tmp/x.reg", false, false, false},
        {"/reg:64", true, false, true},
        {"x", false, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsOptionArgument(c.arg, c.known, c.exists), c.option) << c.arg << " " << c.known << c.exists;
}

// Each value must format to the expected text where one is given, keep every physical line within
// 80 characters, and parse back to the same name, type and bytes. Data that the string form cannot
// carry goes out as hex(T): a REG_SZ with no terminator, a 2-byte DWORD, and an unnamed type such
// as 0x12345.
TEST(RegFileTest, FormattedValuesReadBackExactly) {
    std::vector<uint8_t> big;
    // Multiplying by 7 and wrapping gives 200 varied bytes, enough to need several continuation
    // lines.
    for (int i = 0; i < 200; ++i) big.push_back(uint8_t(i * 7));
    struct Case {
        std::u16string name;
        DWORD type;
        std::vector<uint8_t> data;
        const char16_t* text;   // expected line, when it matters
    } cases[] = {
        {u"Interval", REG_DWORD, Bytes({0xe8, 3, 0, 0}), u"\"Interval\"=dword:000003e8"},
        {u"Path", REG_SZ, Utf16z(u"C:\\a \"b\""), u"\"Path\"=\"C:\\\\a \\\"b\\\"\""},
        {u"", REG_SZ, Utf16z(u"def"), u"@=\"def\""},
        {u"quote\"and\\slash", REG_BINARY, Bytes({0, 1}), u"\"quote\\\"and\\\\slash\"=hex:00,01"},
        {u"Q", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), u"\"Q\"=hex(b):01,02,03,04,05,06,07,08"},
        {u"Multi", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), u"\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00"},
        {u"Expand", REG_EXPAND_SZ, Utf16z(u"%ROOT%"), nullptr},
        {u"NoNul", REG_SZ, Bytes({'a', 0, 'b', 0}), u"\"NoNul\"=hex(1):61,00,62,00"},
        {u"Odd", REG_SZ, Bytes({'a'}), nullptr},
        {u"Line", REG_SZ, Utf16z(u"a\r\nb"), nullptr},
        {u"ShortDword", REG_DWORD, Bytes({1, 2}), u"\"ShortDword\"=hex(4):01,02"},
        {u"Empty", REG_BINARY, {}, u"\"Empty\"=hex:"},
        {u"None", REG_NONE, Bytes({9}), u"\"None\"=hex(0):09"},
        {u"Custom", 0x12345, Bytes({9}), u"\"Custom\"=hex(12345):09"},
        {u"Big", REG_BINARY, big, nullptr},
        {u"\u65e5\u672c", REG_SZ, Utf16z(u"\u5024"), nullptr},
    };
    for (const auto& c : cases) {
        std::u16string line;
        ASSERT_TRUE(FormatValue(c.name, c.type, c.data.data(), c.data.size(), &line)) << ToUtf8(c.name);
        if (c.text) {
            EXPECT_EQ(ToUtf8(line), ToUtf8(c.text));
        }
        // No physical line longer than 80 characters.
        size_t start = 0;
        // Checks each CRLF-separated segment, and finally the segment after the last CRLF, running
        // to the end.
        for (;;) {
            size_t nl = line.find(u"\r\n", start);
            // The end is the next CRLF, or the string's end when there is none, and the difference
            // from start is the segment length.
            EXPECT_LE((nl == std::u16string::npos ? line.size() : nl) - start, 80u) << ToUtf8(c.name);
            if (nl == std::u16string::npos) break;
            start = nl + 2;
        }
        // The value line is wrapped in a header and a key line, so ops[0] is the CreateKey and
        // ops[1] is the value.
        std::u16string file = std::u16string(kRegHeader) + u"\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n" + line + u"\r\n";
        std::vector<RegOp> ops;
        std::string err;
        ASSERT_TRUE(ParseRegFile(EncodeUtf16LeWithBom(file), &ops, &err)) << ToUtf8(line) << ": " << err;
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[1].name, c.name);
        EXPECT_EQ(ops[1].type, c.type) << ToUtf8(c.name);
        EXPECT_EQ(ops[1].data, c.data) << ToUtf8(c.name);
    }
}

// Short and long hive names are accepted in any case, with a trailing backslash removed. Other
// roots, prefixes such as HKLMX, empty path parts and names without a hive are refused.
TEST(RegFileTest, KeyNames) {
    struct Case {
        const char16_t* text;
        bool ok;
        Hive hive;
        const char16_t* path;
    } cases[] = {
        {u"HKLM\\Software\\QEV", true, Hive::LocalMachine, u"Software\\QEV"},
        {u"hkey_local_machine\\Software", true, Hive::LocalMachine, u"Software"},
        {u"HKCU", true, Hive::CurrentUser, u""},
        {u"HKEY_CURRENT_USER\\A\\", true, Hive::CurrentUser, u"A"},
        {u"HKCR\\x", false, Hive::LocalMachine, nullptr},
        {u"HKLMX\\x", false, Hive::LocalMachine, nullptr},
        {u"HKLM\\a\\\\b", false, Hive::LocalMachine, nullptr},
        {u"Software\\QEV", false, Hive::LocalMachine, nullptr},
    };
    for (const auto& c : cases) {
        // The hive is preset because it is only compared when parsing succeeds.
        Hive h = Hive::LocalMachine;
        std::u16string p;
        EXPECT_EQ(ParseKeyName(c.text, &h, &p), c.ok) << ToUtf8(c.text);
        if (c.ok) {
            EXPECT_EQ(h, c.hive) << ToUtf8(c.text);
            EXPECT_EQ(p, c.path) << ToUtf8(c.text);
        }
    }
}

}  // namespace
