// Win32 semantics of the registry: names, types, sizes, enumeration, deletion, handles, batches.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "registry_test_util.h"

using namespace regtest;
using kivo::platform::ToUtf8;

namespace {

// gtest builds a new RegistryTest, and with it a new TempRoot, for each TEST_F below and destroys
// it when that test ends.
class RegistryTest : public ::testing::Test {
protected:
    TempRoot root;
};

// Returns the stored spelling of a key's full path below its hive; if RegGetKeyPath fails, the
// test is marked failed but goes on with whatever p then holds.
std::u16string KeyPath(HKEY k) {
    std::u16string p;
    EXPECT_EQ(kivo::platform::RegGetKeyPath(k, &p), 0);
    return p;
}

// Walks sub-key indexes from 0 until ERROR_NO_MORE_ITEMS; any other result records a failure and
// stops the walk, so a broken enumeration cannot loop forever. A name of 256 characters or more
// does not fit the buffer with its NUL and ends the walk as an error.
std::vector<std::u16string> EnumKeys(HKEY k) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        // len is reset each round because the call overwrites it with the returned name's length.
        DWORD len = 256;
        LONG rc = RegEnumKeyExW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, 0);
        if (rc) break;
        // The returned length must leave out the terminating NUL, so it equals the position of the
        // first NUL in the buffer: "Child" gives 5, not 6.
        EXPECT_EQ(len, std::char_traits<char16_t>::length(name));
        out.emplace_back(name, len);
    }
    return out;
}

// Same walk as EnumKeys, over value names and without the NUL check; the default value counts as
// one of the names.
std::vector<std::u16string> EnumValueNames(HKEY k) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD len = 256;
        LONG rc = RegEnumValueW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, 0);
        if (rc) break;
        out.emplace_back(name, len);
    }
    return out;
}

// Every spelling in the cases must open the one key created above and show the value set through
// it: other letter case, a trailing separator or a doubled separator.
TEST_F(RegistryTest, KeyNamesAreCaseInsensitiveAndCasePreserving) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\KIVOViewer\\DbgLog");
    ASSERT_EQ(SetDword(k, u"TraceLevel", 2), 0);
    RegCloseKey(k);

    struct Case {
        const char16_t* path;
    } cases[] = {
        {u"Software\\QEV\\KIVOViewer\\DbgLog"},
        {u"software\\qev\\KIVOViewer\\DbgLog"},
        {u"SOFTWARE\\QEV\\KIVOVIEWER\\DBGLOG"},
        {u"sOfTwArE\\qEv\\kivoviewer\\dbglog\\"},   // trailing separator
        {u"Software\\\\QEV\\KIVOViewer\\DbgLog"},   // doubled separator
    };
    for (const auto& c : cases) {
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &h), 0) << ToUtf8(c.path);
        // Whatever spelling opened the key, the reported path is the one it was created with.
        EXPECT_EQ(KeyPath(h), u"Software\\QEV\\KIVOViewer\\DbgLog");
        DWORD v = 0;
        // Value names fold the same way, so "tracelevel" finds "TraceLevel".
        EXPECT_EQ(GetDword(h, u"tracelevel", &v), 0);
        EXPECT_EQ(v, 2u);
        RegCloseKey(h);
    }
    // Creating with another case opens the existing key and keeps its case.
    DWORD disp = 0;
    HKEY h = nullptr;
    // RegCreateKeyExW on an existing key in another case reports REG_OPENED_EXISTING_KEY through
    // disp instead of making a second key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\qev\\kivoviewer\\dbglog", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &h, &disp),
              0);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(KeyPath(h), u"Software\\QEV\\KIVOViewer\\DbgLog");
    RegCloseKey(h);

    // Enumerating the parent shows one child in its original case, so none of the differently
    // cased opens or creates added a sibling.
    HKEY qev = Create(HKEY_LOCAL_MACHINE, u"software\\qev");
    EXPECT_EQ(EnumKeys(qev), std::vector<std::u16string>{u"KIVOViewer"});
    RegCloseKey(qev);
}

// Folding covers letters outside ASCII: each case stores under one spelling and reads under
// another of different case, including the default value stored under "" and read back with a null
// name.
TEST_F(RegistryTest, ValueNamesFoldBeyondAscii) {
    HKEY k = Create(HKEY_CURRENT_USER, u"Control Panel\\PowerCfg");
    struct Case {
        const char16_t* set;
        const char16_t* query;
    } cases[] = {
        {u"Interval", u"INTERVAL"},
        {u"\u00c4rger", u"\u00e4RGER"},           // Latin-1
        {u"\u0416\u0443\u043a", u"\u0436\u0423\u041a"},   // Cyrillic
        {u"\u0152uvre", u"\u0153UVRE"},            // Latin Extended-A
        {u"", nullptr},                            // default value: "" and null are the same name
    };
    // n rises by one per case, so each query must return the value set in the same round; a query
    // that matched an earlier name would read a smaller number.
    DWORD n = 1;
    for (const auto& c : cases) {
        ASSERT_EQ(SetDword(k, c.set, n), 0);
        DWORD v = 0;
        EXPECT_EQ(GetDword(k, c.query, &v), 0) << ToUtf8(c.set);
        EXPECT_EQ(v, n);
        ++n;
    }
    // Overwriting through another case keeps the stored name's case.
    ASSERT_EQ(SetDword(k, u"INTERVAL", 77), 0);
    // The five cases stored five names, the default value among them; the overwrite through
    // "INTERVAL" changed the value but neither added a name nor renamed the stored one.
    auto names = EnumValueNames(k);
    EXPECT_NE(std::find(names.begin(), names.end(), u"Interval"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), u"INTERVAL"), names.end());
    EXPECT_EQ(names.size(), 5u);
    RegCloseKey(k);
}

// Each value is written with a type and a size and read back through a lower-case path; type, size
// and bytes must come back exactly, even where the size does not suit the type.
TEST_F(RegistryTest, TypesAndBytesRoundTrip) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Types");
    // Every byte of q differs, so swapped bytes or a cut to 4 bytes would show in the comparison.
    const uint64_t q = 0x0123456789ABCDEFull;
    const DWORD d = 1000;
    const char16_t sz[] = u"text";
    // sizeof multi is 6 characters, 12 bytes: a, NUL, b, c, NUL and the literal's own NUL.
    const char16_t multi[] = u"a\0bc\0";   // two strings and the closing NUL (plus the literal's NUL)
    const BYTE bin[] = {0x00, 0xff, 0x10, 0x00};
    const BYTE odd[] = {0x41};               // a string type with an odd byte count is kept as given
    struct Case {
        const char16_t* name;
        DWORD type;
        const void* data;
        DWORD size;
    } cases[] = {
        {u"Dword", REG_DWORD, &d, 4},
        {u"Qword", REG_QWORD, &q, 8},
        {u"Sz", REG_SZ, sz, sizeof sz},
        {u"Expand", REG_EXPAND_SZ, u"%ROOT%\\x", 18},
        {u"Multi", REG_MULTI_SZ, multi, sizeof multi},
        {u"Binary", REG_BINARY, bin, sizeof bin},
        {u"Empty", REG_BINARY, nullptr, 0},
        {u"None", REG_NONE, bin, 2},
        {u"OddSz", REG_SZ, odd, 1},
        {u"ShortDword", REG_DWORD, bin, 2},
        {u"Custom", 0x12345u, bin, 3},
    };
    // "Expand" passes 18 bytes, the 8 characters of %ROOT%\x plus a NUL at 2 bytes each. "Empty"
    // passes a null pointer with size 0. "ShortDword" and "Custom" show that neither the size nor
    // the type is checked against the other.
    for (const auto& c : cases)
        ASSERT_EQ(RegSetValueExW(k, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size), 0) << ToUtf8(c.name);
    RegCloseKey(k);

    // k is reused for a new read-only handle opened through a lower-case path, so the reads use a
    // different handle and spelling than the writes did.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\types", 0, KEY_READ, &k), 0);
    for (const auto& c : cases) {
        BYTE buf[64];
        // Because of the 0xCC fill, a call that wrote fewer bytes than it reports fails the memcmp
        // instead of matching leftover stack contents.
        std::memset(buf, 0xCC, sizeof buf);
        DWORD type = 0, size = sizeof buf;
        ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buf, &size), 0) << ToUtf8(c.name);
        EXPECT_EQ(type, c.type) << ToUtf8(c.name);
        EXPECT_EQ(size, c.size) << ToUtf8(c.name);
        // "Empty" has no data to compare; its check is the size of 0.
        if (c.size) {
            EXPECT_EQ(std::memcmp(buf, c.data, c.size), 0) << ToUtf8(c.name);
        }
    }
    RegCloseKey(k);
}

// RegQueryValueExW reports the stored size through size in every case, whether it fails on a short
// buffer or succeeds.
TEST_F(RegistryTest, QueryValueSizeProtocol) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Sizes");
    // 10 characters plus the NUL, at 2 bytes each, make 22 bytes.
    ASSERT_EQ(SetSz(k, u"Name", u"0123456789"), 0);   // 22 bytes with the NUL
    struct Case {
        bool withData;
        DWORD in;
        LONG rc;
        DWORD out;
    } cases[] = {
        {false, 0, 0, 22},     // size query
        {true, 8, 234, 22},    // 4-character buffer: more data, size tells what is needed
        {true, 21, 234, 22},   // one byte short
        {true, 22, 0, 22},     // exact
        {true, 64, 0, 22},     // larger: size shrinks to the stored size
    };
    for (const auto& c : cases) {
        char16_t buf[32] = {};
        DWORD type = 0, size = c.in;
        // The first case passes no buffer, so only size and type are asked for; the type must be
        // REG_SZ in every case, the failing ones included.
        LONG rc = RegQueryValueExW(k, u"name", nullptr, &type, c.withData ? reinterpret_cast<BYTE*>(buf) : nullptr, &size);
        EXPECT_EQ(rc, c.rc) << c.in;
        EXPECT_EQ(size, c.out) << c.in;
        EXPECT_EQ(type, REG_SZ);
        if (rc == 0 && c.withData) {
            EXPECT_EQ(std::u16string(buf), u"0123456789");
        }
    }
    // Existence test with neither data nor size.
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, nullptr, nullptr, nullptr), 0);
    // With neither a buffer nor a size, the call only tells whether the value exists.
    EXPECT_EQ(RegQueryValueExW(k, u"Missing", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    BYTE b[4];
    // A buffer without a size pointer is refused, because the call cannot know how much it may
    // write.
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, nullptr, b, nullptr), ERROR_INVALID_PARAMETER);
    RegCloseKey(k);
}

TEST_F(RegistryTest, EnumerationIsOrderedByFoldedName) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Order");
    // Upper-case comparison: "_" (0x5F) sorts after the letters, "aZ" before "a_b".
    const char16_t* names[] = {u"b", u"A", u"_x", u"c1", u"C0", u"aZ", u"a_b"};
    // Each name becomes both a sub-key and a value of k, so the two enumerations are checked
    // against one order.
    for (auto n : names) {
        HKEY s = Create(k, n);
        RegCloseKey(s);
        ASSERT_EQ(SetDword(k, n, 1), 0);
    }
    // Upper-cased, the names are A, AZ, A_B, B, C0, C1, _X. "Z" (0x5A) is below "_" (0x5F), so
    // "aZ" comes before "a_b" and "_x" comes last. "C0" comes before "c1" even though it was
    // created after it.
    std::vector<std::u16string> expected = {u"A", u"aZ", u"a_b", u"b", u"C0", u"c1", u"_x"};
    EXPECT_EQ(EnumKeys(k), expected);
    EXPECT_EQ(EnumValueNames(k), expected);
    // The order is the same from another handle and after more writes elsewhere.
    HKEY other = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORDER");
    ASSERT_EQ(SetDword(other, u"zz", 1), 0);
    // "zz" folds to ZZ, which sorts after C1 and, because "Z" is below "_", before _X, at index 6.
    expected.insert(expected.begin() + 6, u"zz");
    EXPECT_EQ(EnumValueNames(other), expected);
    RegCloseKey(other);
    RegCloseKey(k);
}

// Name buffers are measured in characters including the NUL and data buffers in bytes, and each is
// checked on its own.
TEST_F(RegistryTest, EnumerationBuffersAndEnd) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Enum");
    HKEY s = Create(k, u"Child");
    RegCloseKey(s);
    // "abc" plus its NUL is 4 characters, 8 bytes.
    ASSERT_EQ(SetSz(k, u"Value", u"abc"), 0);   // 8 bytes

    struct KeyCase {
        DWORD index, len;
        LONG rc;
        DWORD outLen;
    } keyCases[] = {
        {0, 5, ERROR_MORE_DATA, 5},   // "Child" needs 6 with the NUL; the length is left as it was
        {0, 1, ERROR_MORE_DATA, 1},
        {0, 6, 0, 5},                 // exactly enough; out: the length without the NUL
        {1, 256, ERROR_NO_MORE_ITEMS, 256},
    };
    for (const auto& c : keyCases) {
        char16_t name[256];
        DWORD len = c.len;
        FILETIME ft{};
        LONG rc = RegEnumKeyExW(k, c.index, name, &len, nullptr, nullptr, nullptr, &ft);
        EXPECT_EQ(rc, c.rc) << c.len;
        if (rc == 0 || rc == ERROR_MORE_DATA) {
            // On ERROR_MORE_DATA the length must come back unchanged; on success it is 5, the name
            // without its NUL.
            EXPECT_EQ(len, c.rc == 0 ? c.outLen : c.len);
        }
        if (rc == 0) {
            EXPECT_EQ(std::u16string(name), u"Child");
            // The last-write time is filled in, so its high half is not zero.
            EXPECT_NE(ft.dwHighDateTime, 0u);
        }
    }
    // Values: the name buffer and the data buffer are checked separately.
    {
        // Six characters hold "Value" and its NUL exactly.
        char16_t name[6];
        DWORD len = 5, type = 0, size = 0;
        // With len 5 the name does not fit, even though no data is asked for.
        EXPECT_EQ(RegEnumValueW(k, 0, name, &len, nullptr, &type, nullptr, &size), ERROR_MORE_DATA);
        len = 6;
        // With len 6 the call succeeds; it sets len to 5 and, with a null data pointer, reports
        // the value's size of 8.
        EXPECT_EQ(RegEnumValueW(k, 0, name, &len, nullptr, &type, nullptr, &size), 0);
        EXPECT_EQ(len, 5u);
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(type, REG_SZ);
        BYTE data[4];
        size = sizeof data;
        len = 6;
        // The name fits but the 4-byte data buffer does not, so the call returns ERROR_MORE_DATA
        // and size still reports 8.
        EXPECT_EQ(RegEnumValueW(k, 0, name, &len, nullptr, &type, data, &size), ERROR_MORE_DATA);
        EXPECT_EQ(size, 8u);
        // len is set to 6 again before each call, because a successful call leaves 5 in it.
        len = 6;
        EXPECT_EQ(RegEnumValueW(k, 1, name, &len, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
        // A null name buffer is refused.
        EXPECT_EQ(RegEnumValueW(k, 0, nullptr, &len, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    }
    // RegQueryInfoKeyW counts the longest names in characters without the NUL, 5 for both "Child"
    // and "Value", and the longest data in bytes, 8.
    DWORD nKeys = 0, maxKey = 0, nVals = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &nKeys, &maxKey, nullptr, &nVals, &maxName, &maxData,
                               nullptr, nullptr),
              0);
    EXPECT_EQ(nKeys, 1u);
    EXPECT_EQ(maxKey, 5u);
    EXPECT_EQ(nVals, 1u);
    EXPECT_EQ(maxName, 5u);
    EXPECT_EQ(maxData, 8u);
    RegCloseKey(k);
}

// Missing names give ERROR_FILE_NOT_FOUND; handles that are closed or were never issued give
// ERROR_INVALID_HANDLE for each kind of call tried.
TEST_F(RegistryTest, MissingKeysValuesAndBadHandles) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Nope", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    // k was null before the call and stays null after the failed open.
    EXPECT_EQ(k, nullptr);
    k = Create(HKEY_LOCAL_MACHINE, u"Software\\Here");
    DWORD v;
    EXPECT_EQ(GetDword(k, u"Nope", &v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(k, u"Nope"), ERROR_FILE_NOT_FOUND);
    HKEY sub = nullptr;
    EXPECT_EQ(RegOpenKeyExW(k, u"Nope", 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
    // A null result pointer is refused even though the key exists.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Here", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);

    // From here on k is a closed handle; each case's call runs while the array is built, in the
    // order listed.
    ASSERT_EQ(RegCloseKey(k), 0);
    // A handle value the registry never issued.
    HKEY bogus = reinterpret_cast<HKEY>(uintptr_t(0x12345678));
    struct Case {
        const char* what;
        LONG rc;
    } cases[] = {
        {"close again", RegCloseKey(k)},
        {"query closed", GetDword(k, u"x", &v)},
        {"set closed", SetDword(k, u"x", 1)},
        {"open below bogus", RegOpenKeyExW(bogus, u"x", 0, KEY_READ, &sub)},
        {"enum bogus", [&] {
             char16_t n[8];
             DWORD l = 8;
             return RegEnumKeyExW(bogus, 0, n, &l, nullptr, nullptr, nullptr, nullptr);
         }()},
        {"delete below bogus", RegDeleteKeyW(bogus, u"x")},
        {"notify bogus", RegNotifyChangeKeyValue(bogus, TRUE, REG_NOTIFY_CHANGE_LAST_SET, reinterpret_cast<HANDLE>(1), TRUE)},
    };
    // Every entry expects ERROR_INVALID_HANDLE, including the second close of k.
    for (const auto& c : cases) EXPECT_EQ(c.rc, ERROR_INVALID_HANDLE) << c.what;
    // Closing a predefined key is harmless.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), 0);
}

TEST_F(RegistryTest, DeleteKeyAndTree) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Del\\A\\B");
    ASSERT_EQ(SetDword(k, u"v", 1), 0);
    HKEY a = nullptr;
    // a stays open across the deletions below, so DeleteTree can later be called through it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Del\\A", 0, KEY_ALL_ACCESS, &a), 0);
    ASSERT_EQ(SetDword(a, u"w", 2), 0);

    // A key with sub-keys is refused; the leaf goes; a second delete finds nothing.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Del\\A"), ERROR_ACCESS_DENIED);
    // Leaf B is deleted through a lower-case path while k still refers to it.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"software\\del\\a\\b"), 0);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Del\\A\\B"), ERROR_FILE_NOT_FOUND);
    // A null sub-key name is refused.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
    // A handle to the deleted key reports the deletion; a new key of the same name is a different key.
    EXPECT_EQ(SetDword(k, u"v", 3), ERROR_KEY_DELETED);
    // B is created again under the same path; the old handle k must not reach the new key, which
    // lacks "v", and k still reports ERROR_KEY_DELETED.
    HKEY again = Create(HKEY_LOCAL_MACHINE, u"Software\\Del\\A\\B");
    DWORD v = 0;
    EXPECT_EQ(GetDword(again, u"v", &v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetDword(k, u"v", 3), ERROR_KEY_DELETED);
    RegCloseKey(again);
    RegCloseKey(k);

    // DeleteTree without a sub-key empties the key and keeps it.
    HKEY c = Create(a, u"C\\D");
    RegCloseKey(c);
    // A now holds the value "w" and the sub-keys C and C\D; RegDeleteTreeW with a null sub-key
    // removes all of them but keeps A, which still accepts a new value.
    EXPECT_EQ(RegDeleteTreeW(a, nullptr), 0);
    EXPECT_EQ(EnumKeys(a).size(), 0u);
    EXPECT_EQ(EnumValueNames(a).size(), 0u);
    EXPECT_EQ(SetDword(a, u"still", 1), 0);
    RegCloseKey(a);

    // With a sub-key it removes that key and everything below; siblings with a common prefix stay.
    HKEY sib = Create(HKEY_LOCAL_MACHINE, u"Software\\Del\\A!x");
    RegCloseKey(sib);
    // "A!x" and "AB" both begin with the deleted key's name "A"; they must survive the tree
    // deletion of A.
    sib = Create(HKEY_LOCAL_MACHINE, u"Software\\Del\\AB");
    RegCloseKey(sib);
    // A new chain three levels below A, with a value at the bottom, for the tree deletion to
    // remove.
    HKEY deep = Create(HKEY_LOCAL_MACHINE, u"Software\\Del\\A\\X\\Y\\Z");
    ASSERT_EQ(SetDword(deep, u"z", 1), 0);
    RegCloseKey(deep);
    // The tree is named in mixed case.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"software\\DEL\\a"), 0);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Del\\A\\X\\Y\\Z", 0, KEY_READ, &deep), ERROR_FILE_NOT_FOUND);
    HKEY del = Create(HKEY_LOCAL_MACHINE, u"Software\\Del");
    // "A!x" is listed before "AB" because "!" sorts below "B".
    EXPECT_EQ(EnumKeys(del), (std::vector<std::u16string>{u"A!x", u"AB"}));
    RegCloseKey(del);
    // A second tree deletion finds nothing.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Del\\A"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);   // the hive itself
}

// Under HKLM\SYSTEM the name CurrentControlSet resolves to ControlSet001, so both spellings reach
// one key.
TEST_F(RegistryTest, CurrentControlSetIsControlSet001) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\kivomonsv");
    ASSERT_EQ(SetDword(k, u"Start", 2), 0);
    // The stored path names ControlSet001 even though the key was created through the alias.
    EXPECT_EQ(KeyPath(k), u"SYSTEM\\ControlSet001\\Services\\kivomonsv");
    RegCloseKey(k);
    const char16_t* paths[] = {u"SYSTEM\\ControlSet001\\Services\\kivomonsv",
                               u"system\\currentcontrolset\\services\\KIVOMONSV"};
    for (auto p : paths) {
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, p, 0, KEY_READ, &h), 0) << ToUtf8(p);
        DWORD v = 0;
        EXPECT_EQ(GetDword(h, u"Start", &v), 0);
        EXPECT_EQ(v, 2u);
        RegCloseKey(h);
    }
    // Relative to SYSTEM as well.
    HKEY sys = nullptr, svc = nullptr;
    // SYSTEM is opened as "System"; the alias still resolves when it is the first component below
    // that handle.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_READ, &sys), 0);
    ASSERT_EQ(RegOpenKeyExW(sys, u"CurrentControlSet\\Services", 0, KEY_READ, &svc), 0);
    EXPECT_EQ(EnumKeys(svc), std::vector<std::u16string>{u"kivomonsv"});
    RegCloseKey(svc);
    RegCloseKey(sys);
    // Only directly below SYSTEM, and only in HKLM.
    HKEY other = Create(HKEY_LOCAL_MACHINE, u"Software\\CurrentControlSet");
    // The same name anywhere else is kept as written.
    EXPECT_EQ(KeyPath(other), u"Software\\CurrentControlSet");
    RegCloseKey(other);
    HKEY user = Create(HKEY_CURRENT_USER, u"SYSTEM\\CurrentControlSet");
    EXPECT_EQ(KeyPath(user), u"SYSTEM\\CurrentControlSet");
    RegCloseKey(user);
}

// A handle's access mask limits the calls made through it.
TEST_F(RegistryTest, HandleAccessRights) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Access");
    ASSERT_EQ(SetDword(k, u"v", 1), 0);
    RegCloseKey(k);
    HKEY r = nullptr;
    // KEY_READ allows queries but refuses setting and deleting values and creating sub-keys.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Access", 0, KEY_READ, &r), 0);
    DWORD v;
    EXPECT_EQ(GetDword(r, u"v", &v), 0);
    EXPECT_EQ(SetDword(r, u"v", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(r, u"v"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(r, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(r);
    HKEY w = nullptr;
    // KEY_SET_VALUE allows writes but refuses queries.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Access", 0, KEY_SET_VALUE, &w), 0);
    EXPECT_EQ(SetDword(w, u"v", 2), 0);
    EXPECT_EQ(GetDword(w, u"v", &v), ERROR_ACCESS_DENIED);
    RegCloseKey(w);
}

TEST_F(RegistryTest, HivesAreSeparateFilesWithTheirPermissions) {
    HKEY m = Create(HKEY_LOCAL_MACHINE, u"Software\\Same");
    HKEY u = Create(HKEY_CURRENT_USER, u"Software\\Same");
    // The same path in HKLM and HKCU holds separate values.
    ASSERT_EQ(SetDword(m, u"v", 1), 0);
    ASSERT_EQ(SetDword(u, u"v", 2), 0);
    DWORD a = 0, b = 0;
    EXPECT_EQ(GetDword(m, u"v", &a), 0);
    EXPECT_EQ(GetDword(u, u"v", &b), 0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    RegCloseKey(m);
    RegCloseKey(u);

#ifndef _WIN32   // the database files of the POSIX registry (Windows keeps its hives itself)
    // Expected st_mode values in octal: 04 marks a directory and 010 a regular file, and the low
    // digits are the permission bits. 041777 is a directory every user may write, with the sticky
    // bit set; 0100666 is a database file every user may write.
    std::string dir = kivo::platform::RegistryDir();
    struct Case {
        std::string file;
        unsigned mode;
    } cases[] = {
        {dir, 040755},
        {dir + "/hklm.db", 0100644},
        {dir + "/hklm-users.db", 0100666},
        {dir + "/users", 041777},
        {dir + "/users/" + std::to_string(geteuid()), 040700},
        {dir + "/users/" + std::to_string(geteuid()) + "/hkcu.db", 0100600},
    };
    for (const auto& c : cases) {
        struct stat st;
        // lstat does not follow links, so a symbolic link in place of any of these files would
        // show a link's mode and fail.
        ASSERT_EQ(lstat(c.file.c_str(), &st), 0) << c.file;
        EXPECT_EQ(st.st_mode, c.mode) << c.file << " mode " << std::oct << st.st_mode;
    }
    // No write-ahead log: its shared-memory file would have to be writable by every reader.
    struct stat st;
    EXPECT_NE(lstat((dir + "/hklm.db-wal").c_str(), &st), 0);
    EXPECT_NE(lstat((dir + "/hklm.db-shm").c_str(), &st), 0);
#endif
}

// A batch groups writes to both hives: ending it with FALSE undoes them all, and ending it with
// TRUE keeps them.
TEST_F(RegistryTest, BatchCommitsOrUndoesEverything) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Batch");
    RegCloseKey(k);
    // The first round rolls back and the second commits the same writes, so A and the HKCU key are
    // absent when each round begins.
    for (BOOL commit : {FALSE, TRUE}) {
        ASSERT_EQ(kivo::platform::RegBeginBatch(), 0);
        // A batch cannot be begun while one is open.
        EXPECT_EQ(kivo::platform::RegBeginBatch(), ERROR_ALREADY_INITIALIZED);
        HKEY a = Create(HKEY_LOCAL_MACHINE, u"Software\\Batch\\A");
        EXPECT_EQ(SetDword(a, u"one", 1), 0);
        HKEY c = Create(HKEY_CURRENT_USER, u"Software\\Batch");
        EXPECT_EQ(SetDword(c, u"two", 2), 0);
        // A failing write inside the batch does not end it.
        EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Batch"), ERROR_ACCESS_DENIED);
        DWORD v = 0;
        EXPECT_EQ(GetDword(a, u"one", &v), 0);   // the batch sees its own writes
        RegCloseKey(a);
        RegCloseKey(c);
        EXPECT_EQ(kivo::platform::RegEndBatch(commit), 0);

        HKEY h = nullptr;
        LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Batch\\A", 0, KEY_READ, &h);
        // A was created inside the batch: after the rollback it is not found, and after the commit
        // it holds "one".
        EXPECT_EQ(rc, commit ? 0 : ERROR_FILE_NOT_FOUND);
        if (rc == 0) {
            EXPECT_EQ(GetDword(h, u"one", &v), 0);
            RegCloseKey(h);
        }
        rc = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Batch", 0, KEY_READ, &h);
        // The HKCU key written in the same batch has the same outcome, so one batch spans both
        // hives.
        EXPECT_EQ(rc, commit ? 0 : ERROR_FILE_NOT_FOUND);
        if (rc == 0) RegCloseKey(h);
    }
    // Ending when no batch is open is refused.
    EXPECT_EQ(kivo::platform::RegEndBatch(TRUE), ERROR_INVALID_PARAMETER);
}

// Four threads share the one handle k; each writes and reads its own value 100 times while opening
// and closing other handles.
TEST_F(RegistryTest, ThreadsShareHandlesAndConnection) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Threads");
    // Every thread increments this counter, so it is atomic; the result is checked once, after all
    // threads are joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own name, v0 to v3, so every read must return that thread's last
            // write.
            std::u16string name = u"v" + kivo::platform::ToUtf16(std::to_string(t));
            for (DWORD i = 0; i < 100; ++i) {
                if (SetDword(k, name.c_str(), i) != 0) ++failures;
                DWORD v = 0;
                if (GetDword(k, name.c_str(), &v) != 0 || v != i) ++failures;
                HKEY s = nullptr;
                if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Threads", 0, KEY_READ, &s) != 0) ++failures;
                else RegCloseKey(s);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The 400 writes went to four names, so exactly four values exist.
    EXPECT_EQ(EnumValueNames(k).size(), 4u);
    RegCloseKey(k);
}

}  // namespace
