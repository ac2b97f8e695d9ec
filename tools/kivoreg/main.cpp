// kivoreg: the registry from the command line, in the manner of reg.exe.
//
//   kivoreg query  KEY [/v NAME | /ve] [/s]
//   kivoreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   kivoreg delete KEY [/v NAME | /ve | /va] [/f]
//   kivoreg import FILE
//   kivoreg export KEY FILE [/y]
//
// Confirmation: deleting, overwriting an existing value and replacing an existing export file ask
// "(Yes/No)?" when standard input is a terminal; when it is not, they are refused unless /f (or /y for
// export) is given, so scripts never block on a question nobody sees.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/platform/file.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/text.h"
#include "regfile.h"

using kivo::platform::ToUtf16;
using kivo::platform::ToUtf8;
using namespace kivo::kivoreg;

namespace {

// kUsage goes to stdout for help and to stderr after every syntax error.
constexpr const char* kUsage =
    "Usage:\n"
    "  kivoreg query  KEY [/v NAME | /ve] [/s]\n"
    "  kivoreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  kivoreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  kivoreg import FILE\n"
    "  kivoreg export KEY FILE [/y]\n"
    "\n"
    "KEY   HKLM\\path or HKEY_LOCAL_MACHINE\\path, HKCU\\path or HKEY_CURRENT_USER\\path\n"
    "      (names are case-insensitive). The machine root is taken from KIVO_ROOT.\n"
    "TYPE  REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY,\n"
    "      REG_DWORD_BIG_ENDIAN, REG_NONE. DWORD/QWORD data: decimal or 0x hex; BINARY/NONE: hex\n"
    "      digits; MULTI_SZ: strings separated by \\0 (or by /s SEPARATOR).\n"
    "/s    query: include all sub-keys; add: separator for REG_MULTI_SZ.\n"
    "/f    add: overwrite without asking; delete: delete without asking.\n"
    "/y    export: replace an existing file without asking.\n"
    "Without /f (/y) the question is asked when standard input is a terminal and the operation is\n"
    "refused otherwise. Options may start with / or - and are case-insensitive; \"--\" ends them.\n"
    "import reads .reg files in UTF-16LE (with byte-order mark) or UTF-8; a file with any fault is\n"
    "refused as a whole and changes nothing. export writes UTF-16LE with a byte-order mark.\n";

// Fail is used for runtime failures and gives exit code 1. Syntax, below, gives 2 and also prints
// the usage text.
int Fail(const std::string& msg) {
    std::cerr << "ERROR: " << msg << "\n";
    return 1;
}

int Syntax(const std::string& msg) {
    std::cerr << "ERROR: Invalid syntax. " << msg << "\n" << kUsage;
    return 2;
}

// ErrorText turns a Win32 registry code into a message. Unknown codes show their number. For
// ERROR_BADDB it names the damaged database file that RegDamagedDatabase reports, or just "file"
// when that is empty.
std::string ErrorText(LONG rc) {
    switch (rc) {
        case ERROR_FILE_NOT_FOUND: return "The system was unable to find the specified registry key or value.";
        case ERROR_ACCESS_DENIED: return "Access is denied.";
        case ERROR_INVALID_HANDLE: return "The handle is invalid.";
        case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
        case ERROR_BUSY: return "The registry is busy (locked by another process); try again.";
        case ERROR_DISK_FULL: return "There is not enough space on the disk.";
        case ERROR_INVALID_DATA: return "The registry file is damaged.";
        case ERROR_BADDB: {
            std::string file = kivo::platform::RegDamagedDatabase();
            return "The registry database " + (file.empty() ? std::string("file") : file) +
                   " is damaged. Restore it from a backup, or move it aside to start over from the defaults "
                   "(then import them again).";
        }
        case ERROR_KEY_DELETED: return "The key was deleted while in use.";
        default: return "Registry operation failed (code " + std::to_string(rc) + ").";
    }
}

void Success() { std::cout << "The operation completed successfully.\n"; }

// Asks a yes/no question on the terminal; false when stdin is not a terminal or the answer is no.
bool Confirm(const std::string& question, bool* notTty) {
    *notTty = !isatty(0);
    if (*notTty) return false;
    // The question repeats until the answer is y, yes, n or no in any case. End of input counts as
    // no.
    for (;;) {
        std::cout << question << " (Yes/No)? " << std::flush;
        std::string answer;
        if (!std::getline(std::cin, answer)) return false;
        for (auto& c : answer) c = char(tolower(static_cast<unsigned char>(c)));
        if (answer == "y" || answer == "yes") return true;
        if (answer == "n" || answer == "no") return false;
    }
}

// ---- options ----

struct Options {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;   // option (lower case, without the prefix) -> argument
    bool Has(const std::string& o) const { return values.count(o) != 0; }
    // Get returns an empty string for an absent option. With /ve, Get("v") therefore yields the
    // empty name, which addresses the default value.
    std::string Get(const std::string& o) const {
        auto it = values.find(o);
        return it == values.end() ? std::string() : it->second;
    }
};

// withArg / flags: the options this command takes. False with a message on anything else.
bool ParseOptions(int argc, char** argv, int first, const std::vector<std::string>& withArg,
                  const std::vector<std::string>& flags, Options* o, std::string* err) {
    // After a bare "--", every later argument is positional, even if it looks like an option.
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
            continue;
        }
        // The first character is dropped whether it is / or -, so "/VE" and "-ve" both become
        // "ve". A one-character argument gives an empty name.
        std::string lower = a.size() > 1 ? a.substr(1) : std::string();
        for (auto& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
        const bool known = std::find(withArg.begin(), withArg.end(), lower) != withArg.end() ||
                           std::find(flags.begin(), flags.end(), lower) != flags.end() || lower == "reg:32" ||
                           lower == "reg:64";
        // IsOptionArgument decides from the text, whether the name is known, and whether a file of
        // that exact name exists. Those two facts are worked out here for it.
        const bool existingFile = kivo::platform::Files()->Exists(kivo::platform::ToUtf16(a));
        if (!optionsEnded && IsOptionArgument(a, known, existingFile)) {
            std::string name = lower;
            if (name == "reg:32" || name == "reg:64") continue;   // one view only
            bool takes = std::find(withArg.begin(), withArg.end(), name) != withArg.end();
            bool flag = std::find(flags.begin(), flags.end(), name) != flags.end();
            if (!takes && !flag) {
                *err = "Unknown option " + a + ".";
                return false;
            }
            // A repeated option is rejected rather than overwritten, e.g. "/v a /V b".
            if (o->Has(name)) {
                *err = "Option " + a + " given twice.";
                return false;
            }
            if (takes) {
                // An option that takes a value consumes the next argument whatever it looks like.
                // "/d /f" sets d to "/f" and does not set the /f flag.
                if (i + 1 >= argc) {
                    *err = "Option " + a + " needs a value.";
                    return false;
                }
                o->values[name] = argv[++i];
            } else {
                o->values[name] = "";
            }
        } else {
            // Positional arguments are only collected here. Each command checks how many it got.
            o->positional.push_back(a);
        }
    }
    return true;
}

bool ParseKeyArg(const std::string& text, Hive* hive, std::u16string* path, std::string* err) {
    // A leading pair of backslashes is the remote-machine form, so it is refused before the hive
    // name is parsed.
    if (text.rfind("\\\\", 0) == 0) {
        *err = "Remote registries are not supported.";
        return false;
    }
    if (!ParseKeyName(ToUtf16(text), hive, path)) {
        *err = "Invalid key name \"" + text + "\": it must start with HKLM, HKEY_LOCAL_MACHINE, HKCU or "
               "HKEY_CURRENT_USER and have no empty parts.";
        return false;
    }
    return true;
}

// ---- values ----

struct Value {
    // Value holds one value as the registry returns it: an empty name means the default value, and
    // data is the raw bytes.
    std::u16string name;
    DWORD type;
    std::vector<uint8_t> data;
};

// An unknown type prints with its number, e.g. 0x20 gives "REG_UNKNOWN(0x20)".
std::string TypeName(DWORD t) {
    switch (t) {
        case REG_NONE: return "REG_NONE";
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_QWORD: return "REG_QWORD";
        default: {
            char buf[32];
            snprintf(buf, sizeof buf, "REG_UNKNOWN(0x%x)", t);
            return buf;
        }
    }
}

// The name is upper-cased first, so "reg_dword" and "Reg_Dword" are both accepted.
bool ParseType(std::string s, DWORD* t) {
    for (auto& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    static const std::map<std::string, DWORD> types = {
        {"REG_SZ", REG_SZ},         {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_MULTI_SZ", REG_MULTI_SZ},
        {"REG_DWORD", REG_DWORD},   {"REG_QWORD", REG_QWORD},         {"REG_BINARY", REG_BINARY},
        {"REG_NONE", REG_NONE},     {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    };
    auto it = types.find(s);
    if (it == types.end()) return false;
    *t = it->second;
    return true;
}

// Units joins little-endian byte pairs into UTF-16 units and drops an odd trailing byte. For
// example, {0x41,0x00,0x42} gives u"A".
std::u16string Units(const std::vector<uint8_t>& d) {
    std::u16string s;
    for (size_t i = 0; i + 1 < d.size(); i += 2) s.push_back(char16_t(d[i] | (d[i + 1] << 8)));
    return s;
}

// Hex gives two upper-case digits per byte with no separators, e.g. {0x0A,0xFF} gives "0AFF". No
// bytes give "".
std::string Hex(const std::vector<uint8_t>& d) {
    std::string s;
    char buf[3];
    for (uint8_t b : d) {
        snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

std::string DataText(const Value& v) {
    const auto& d = v.data;
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::u16string s = Units(d);
            // The string is cut at its first NUL. Without one, the whole data is shown.
            return ToUtf8(s.substr(0, s.find(u'\0')));
        }
        case REG_MULTI_SZ: {
            std::u16string s = Units(d);
            while (!s.empty() && s.back() == 0) s.pop_back();
            std::string out;
            size_t start = 0;
            for (;;) {
                size_t z = s.find(u'\0', start);
                out += ToUtf8(s.substr(start, z == std::u16string::npos ? std::u16string::npos : z - start));
                if (z == std::u16string::npos) break;
                out += "\\0";
                start = z + 1;
            }
            return out;
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN:
            // A DWORD is shown as a number only when it has exactly 4 bytes; other sizes fall back
            // to hex. For example, bytes 78 56 34 12 show as 0x12345678 for REG_DWORD and as
            // 0x78563412 for REG_DWORD_BIG_ENDIAN.
            if (d.size() == 4) {
                uint32_t x = v.type == REG_DWORD ? uint32_t(d[0]) | (uint32_t(d[1]) << 8) | (uint32_t(d[2]) << 16) | (uint32_t(d[3]) << 24)
                                                 : uint32_t(d[3]) | (uint32_t(d[2]) << 8) | (uint32_t(d[1]) << 16) | (uint32_t(d[0]) << 24);
                char buf[16];
                snprintf(buf, sizeof buf, "0x%x", x);
                return buf;
            }
            return Hex(d);
        case REG_QWORD:
            if (d.size() == 8) {
                uint64_t x = 0;
                // The value is built from byte 7 down to byte 0, so byte 0 ends up least
                // significant (little-endian).
                for (int i = 7; i >= 0; --i) x = (x << 8) | d[size_t(i)];
                char buf[24];
                snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(x));
                return buf;
            }
            return Hex(d);
        default: return Hex(d);
    }
}

// PrintValue writes name, type and data, each indented by four spaces, with "(Default)" for the
// empty name.
void PrintValue(const Value& v) {
    std::cout << "    " << (v.name.empty() ? std::string("(Default)") : ToUtf8(v.name)) << "    " << TypeName(v.type)
              << "    " << DataText(v) << "\n";
}

// ParseUnsigned accepts decimal, or hex only with a 0x/0X prefix. Signs are refused because
// strtoull would wrap "-1" to the maximum. errno catches numbers too big for 64 bits, and *end
// catches trailing text. For example, "0x10" gives 16; "4294967296" fails when max is 0xFFFFFFFF;
// "0x" alone parses as decimal and fails on the 'x'.
bool ParseUnsigned(const std::string& s, uint64_t max, uint64_t* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (s[0] == '-' || s[0] == '+') return false;
    unsigned long long v = strtoull(s.c_str(), &end, hex ? 16 : 10);
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

// Turns /d text into the bytes of the given type.
bool EncodeData(DWORD type, const std::string& text, const std::string& sep, std::vector<uint8_t>* out,
                std::string* err) {
    // For REG_SZ, the text is stored as UTF-16LE plus one NUL unit. For example, "ab" becomes 61
    // 00 62 00 00 00.
    out->clear();
    auto put16 = [&](std::u16string_view s) {
        for (char16_t c : s) {
            out->push_back(uint8_t(c & 0xFF));
            out->push_back(uint8_t(c >> 8));
        }
    };
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            put16(ToUtf16(text));
            put16(std::u16string(1, u'\0'));
            return true;
        case REG_MULTI_SZ: {
            // Without /s, the separator is the two typed characters backslash and zero. "a\0b"
            // becomes a NUL b NUL NUL. Empty text gives only the final NUL, and an empty part such
            // as in "a\0\0b" is refused.
            std::string s = sep.empty() ? "\\0" : sep;
            size_t start = 0;
            if (!text.empty()) {
                for (;;) {
                    size_t p = text.find(s, start);
                    std::string part = text.substr(start, p == std::string::npos ? std::string::npos : p - start);
                    if (part.empty()) {
                        *err = "Empty string inside REG_MULTI_SZ data.";
                        return false;
                    }
                    put16(ToUtf16(part));
                    put16(std::u16string(1, u'\0'));
                    if (p == std::string::npos) break;
                    start = p + s.size();
                }
            }
            put16(std::u16string(1, u'\0'));
            return true;
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN:
        case REG_QWORD: {
            uint64_t v = 0;
            uint64_t max = type == REG_QWORD ? UINT64_MAX : 0xFFFFFFFFull;
            // An empty /d encodes 0. Bytes are written least significant first and reversed for
            // big-endian. For example, 0x12345678 becomes 78 56 34 12 as REG_DWORD and 12 34 56 78
            // as REG_DWORD_BIG_ENDIAN.
            if (!text.empty() && !ParseUnsigned(text, max, &v)) {
                *err = "Invalid " + TypeName(type) + " data \"" + text + "\" (decimal or 0x hex).";
                return false;
            }
            int n = type == REG_QWORD ? 8 : 4;
            for (int i = 0; i < n; ++i) out->push_back(uint8_t(v >> (8 * i)));
            if (type == REG_DWORD_BIG_ENDIAN) std::reverse(out->begin(), out->end());
            return true;
        }
        default: {
            // REG_BINARY, REG_NONE and any other type take pairs of hex digits in either case.
            // Empty text gives no bytes.
            if (text.size() % 2) {
                *err = "Hex data needs an even number of digits.";
                return false;
            }
            for (size_t i = 0; i < text.size(); i += 2) {
                auto hexval = [](char c) {
                    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                };
                int hi = hexval(text[i]), lo = hexval(text[i + 1]);
                if (hi < 0 || lo < 0) {
                    *err = "Invalid hex data \"" + text + "\".";
                    return false;
                }
                out->push_back(uint8_t(hi * 16 + lo));
            }
            return true;
        }
    }
}

// ---- reading keys ----

class Key {
public:
    // Key owns one registry handle and closes it when the object goes out of scope, so every early
    // return in the commands releases the key it opened.
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    LONG Open(HKEY root, const std::u16string& path, REGSAM access) {
        return RegOpenKeyExW(root, path.c_str(), 0, access, &h_);
    }
    LONG Create(HKEY root, const std::u16string& path) {
        // Create opens the key, creating it and any missing parents, with full access.
        return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h_, nullptr);
    }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// ReadValues enumerates by index. The first call learns only the name and data size; the value is
// then read by that name, and the data is trimmed to the size actually returned.
// ERROR_NO_MORE_ITEMS ends the loop with success. Any other code is returned, leaving in *out only
// the values read so far.
LONG ReadValues(HKEY k, std::vector<Value>* out) {
    out->clear();
    for (DWORD i = 0;; ++i) {
        // The buffer holds 16384 UTF-16 units, and nameLen tells RegEnumValueW that capacity.
        std::vector<char16_t> name(16384);
        DWORD nameLen = DWORD(name.size()), type = 0, size = 0;
        LONG rc = RegEnumValueW(k, i, name.data(), &nameLen, nullptr, &type, nullptr, &size);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        Value v{std::u16string(name.data(), nameLen), type, std::vector<uint8_t>(size)};
        DWORD size2 = size;
        rc = RegQueryValueExW(k, v.name.c_str(), nullptr, &v.type, v.data.empty() ? nullptr : v.data.data(), &size2);
        if (rc != ERROR_SUCCESS) return rc;
        v.data.resize(size2);
        out->push_back(std::move(v));
    }
}

// ReadSubKeys lists child key names in enumeration order. Each name has room for 255 units plus
// its terminator.
LONG ReadSubKeys(HKEY k, std::vector<std::u16string>* out) {
    out->clear();
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD len = 256;
        LONG rc = RegEnumKeyExW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        out->emplace_back(name, len);
    }
}

// Join treats an empty parent as the hive root. Join(u"", u"Soft") gives "Soft", and Join(u"A",
// u"B") gives "A\B".
std::u16string Join(const std::u16string& a, const std::u16string& b) { return a.empty() ? b : a + u"\\" + b; }

// DisplayPath uses the path RegGetKeyPath reports for the open key, not the text typed by the
// user. The hive name is shown alone when that path is empty.
std::string DisplayPath(Hive hive, HKEY k) {
    std::u16string p;
    kivo::platform::RegGetKeyPath(k, &p);
    std::u16string full = HiveName(hive);
    if (!p.empty()) full += u"\\" + p;
    return ToUtf8(full);
}

// ---- commands ----

LONG QueryTree(Hive hive, const std::u16string& path, const Options& o, bool top, int* matches) {
    // All values and subkeys are read before anything is printed, so a read error stops the query
    // without a half-printed key.
    Key k;
    LONG rc = k.Open(HiveKey(hive), path, KEY_READ);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<Value> values;
    std::vector<std::u16string> subs;
    if ((rc = ReadValues(k.get(), &values)) != ERROR_SUCCESS) return rc;
    if ((rc = ReadSubKeys(k.get(), &subs)) != ERROR_SUCCESS) return rc;
    // one means a single value was asked for with /v or /ve; want stays empty for /ve.
    bool one = o.Has("v") || o.Has("ve");
    std::u16string want = o.Has("v") ? ToUtf16(o.Get("v")) : std::u16string();
    if (one) {
        // Looked up by the registry's own name comparison; printed with the stored name.
        Value v{want, REG_NONE, {}};
        DWORD size = 0;
        // A query without a data buffer only tests existence and learns the size. The
        // case-insensitive scan then replaces v with the enumerated copy, carrying the stored name
        // and data. If the data sizes still differ, the data is read again by the typed name.
        if (RegQueryValueExW(k.get(), want.c_str(), nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
            for (const auto& e : values)
                if (kivo::platform::U16CompareNoCase(e.name, want) == 0) v = e;
            if (v.data.size() != size) {
                v.data.resize(size);
                DWORD size2 = size;
                RegQueryValueExW(k.get(), want.c_str(), nullptr, &v.type, v.data.empty() ? nullptr : v.data.data(), &size2);
                v.data.resize(size2);
            }
            // The key header is printed only when the value exists. With /s, only matching keys
            // appear, and matches counts them.
            std::cout << "\n" << DisplayPath(hive, k.get()) << "\n";
            PrintValue(v);
            ++*matches;
        }
    } else {
        std::cout << "\n" << DisplayPath(hive, k.get()) << "\n";
        for (const auto& v : values) PrintValue(v);
        // Without /s, child keys are listed as full paths after a blank line. With /s, they are
        // recursed into instead.
        if (!o.Has("s")) {
            if (!subs.empty()) std::cout << "\n";
            std::string base = DisplayPath(hive, k.get());
            for (const auto& s : subs) std::cout << base << "\\" << ToUtf8(s) << "\n";
        }
    }
    if (o.Has("s")) {
        for (const auto& s : subs) {
            // Recursion runs depth-first in enumeration order and stops at the first error, which
            // CmdQuery then reports.
            rc = QueryTree(hive, Join(path, s), o, false, matches);
            if (rc != ERROR_SUCCESS) return rc;
        }
    }
    (void)top;
    return ERROR_SUCCESS;
}

int CmdQuery(int argc, char** argv) {
    Options o;
    std::string err;
    if (!ParseOptions(argc, argv, 2, {"v"}, {"ve", "s"}, &o, &err)) return Syntax(err);
    if (o.positional.size() != 1) return Syntax("query takes one key.");
    if (o.Has("v") && o.Has("ve")) return Syntax("/v and /ve exclude each other.");
    Hive hive;
    std::u16string path;
    if (!ParseKeyArg(o.positional[0], &hive, &path, &err)) return Fail(err);
    int matches = 0;
    LONG rc = QueryTree(hive, path, o, true, &matches);
    if (rc != ERROR_SUCCESS) return Fail(ErrorText(rc));
    bool one = o.Has("v") || o.Has("ve");
    // A /v or /ve search with /s ends with a count line. Finding no match exits 1 with the
    // not-found message, after anything already printed.
    if (one && o.Has("s")) std::cout << "End of search: " << matches << " match(es) found.\n";
    if (one && matches == 0) return Fail(ErrorText(ERROR_FILE_NOT_FOUND));
    // A trailing blank line closes the output, except in a /s value search, where the count line
    // ends it.
    if (!one || !o.Has("s")) std::cout << "\n";
    return 0;
}

int CmdAdd(int argc, char** argv) {
    Options o;
    std::string err;
    if (!ParseOptions(argc, argv, 2, {"v", "t", "s", "d"}, {"ve", "f"}, &o, &err)) return Syntax(err);
    if (o.positional.size() != 1) return Syntax("add takes one key.");
    if (o.Has("v") && o.Has("ve")) return Syntax("/v and /ve exclude each other.");
    bool value = o.Has("v") || o.Has("ve");
    // Without /v or /ve, add only creates the key, so value options given alone are a syntax
    // error.
    if (!value && (o.Has("t") || o.Has("d") || o.Has("s"))) return Syntax("/t, /d and /s need /v or /ve.");
    Hive hive;
    std::u16string path;
    if (!ParseKeyArg(o.positional[0], &hive, &path, &err)) return Fail(err);
    DWORD type = REG_SZ;
    if (o.Has("t") && !ParseType(o.Get("t"), &type)) return Fail("Invalid type \"" + o.Get("t") + "\".");
    // /s is checked after the type is known, so a separator needs /t REG_MULTI_SZ as well.
    if (o.Has("s") && type != REG_MULTI_SZ) return Syntax("/s is only for REG_MULTI_SZ.");
    std::vector<uint8_t> data;
    // The data is encoded before the key is created, so bad /d text fails without touching the
    // registry.
    if (value && !EncodeData(type, o.Get("d"), o.Get("s"), &data, &err)) return Fail(err);

    Key k;
    LONG rc = k.Create(HiveKey(hive), path);
    if (rc != ERROR_SUCCESS) return Fail(ErrorText(rc));
    if (value) {
        std::u16string name = ToUtf16(o.Get("v"));
        // Existence is tested only when /f is absent. The empty name from /ve tests the default
        // value.
        if (!o.Has("f") && RegQueryValueExW(k.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
            bool notTty;
            std::string shown = name.empty() ? "(Default)" : ToUtf8(name);
            if (!Confirm("Value " + shown + " exists, overwrite", &notTty)) {
                if (notTty) return Fail("Value " + shown + " exists; use /f to overwrite it without a question.");
                std::cout << "The operation was cancelled.\n";
                return 1;
            }
        }
        rc = RegSetValueExW(k.get(), name.c_str(), 0, type, data.data(), DWORD(data.size()));
        if (rc != ERROR_SUCCESS) return Fail(ErrorText(rc));
    }
    Success();
    return 0;
}

// CmdDelete removes one value, all values, or the whole key with its subkeys, asking first unless
// /f is given.
int CmdDelete(int argc, char** argv) {
    Options o;
    std::string err;
    if (!ParseOptions(argc, argv, 2, {"v"}, {"ve", "va", "f"}, &o, &err)) return Syntax(err);
    if (o.positional.size() != 1) return Syntax("delete takes one key.");
    // Adding the flags as integers counts how many of the three exclusive options were given.
    if (int(o.Has("v")) + int(o.Has("ve")) + int(o.Has("va")) > 1) return Syntax("/v, /ve and /va exclude each other.");
    Hive hive;
    std::u16string path;
    if (!ParseKeyArg(o.positional[0], &hive, &path, &err)) return Fail(err);
    Key k;
    // The key is opened before any question, so a missing key fails at once with the not-found
    // message.
    LONG rc = k.Open(HiveKey(hive), path, KEY_ALL_ACCESS);
    if (rc != ERROR_SUCCESS) return Fail(ErrorText(rc));
    std::string shownKey = DisplayPath(hive, k.get());
    bool values = o.Has("v") || o.Has("ve") || o.Has("va");
    // Deleting a whole key needs a non-empty path, so "HKLM" alone is refused. Value deletion
    // under a root key is allowed.
    if (!values && path.empty()) return Fail("A root key cannot be deleted.");
    std::u16string name = ToUtf16(o.Get("v"));
    if (o.Has("v") || o.Has("ve")) {
        // A named value must exist before the question is asked, so the user is never asked about
        // a value that is not there.
        rc = RegQueryValueExW(k.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) return Fail(ErrorText(rc));
    }
    if (!o.Has("f")) {
        std::string q = o.Has("va")                     ? "Delete all values under the registry key " + shownKey
                        : (o.Has("v") || o.Has("ve")) ? "Delete the registry value " + (name.empty() ? std::string("(Default)") : ToUtf8(name))
                                                      : "Permanently delete the registry key " + shownKey;
        bool notTty;
        if (!Confirm(q, &notTty)) {
            if (notTty) return Fail("Not deleted: standard input is not a terminal; use /f to delete without a question.");
            std::cout << "The operation was cancelled.\n";
            return 1;
        }
    }
    // /va reads every value name first and then deletes them inside one batch. RegEndBatch is told
    // whether every delete succeeded. An earlier delete error takes precedence over the code the
    // batch end returns.
    if (o.Has("va")) {
        std::vector<Value> all;
        rc = ReadValues(k.get(), &all);
        if (rc == ERROR_SUCCESS) rc = kivo::platform::RegBeginBatch();
        if (rc == ERROR_SUCCESS) {
            for (const auto& v : all) {
                rc = RegDeleteValueW(k.get(), v.name.c_str());
                if (rc != ERROR_SUCCESS) break;
            }
            LONG end = kivo::platform::RegEndBatch(rc == ERROR_SUCCESS);
            if (rc == ERROR_SUCCESS) rc = end;
        }
    } else if (values) {
        rc = RegDeleteValueW(k.get(), name.c_str());
    } else {
        // Key deletion goes through the hive handle with the parsed path, and RegDeleteTreeW
        // removes subkeys too.
        rc = RegDeleteTreeW(HiveKey(hive), path.c_str());
    }
    if (rc != ERROR_SUCCESS) return Fail(ErrorText(rc));
    Success();
    return 0;
}

// What went wrong with a file the user named, in words.
std::string FileErrorText(uint32_t rc) {
    // FileErrorText wraps the file-system code into a sentence; unknown codes show their number.
    switch (rc) {
        case ERROR_FILE_NOT_FOUND: return "No such file or directory";
        case ERROR_PATH_NOT_FOUND: return "No such folder";
        case ERROR_ACCESS_DENIED: return "Permission denied";
        case ERROR_DISK_FULL: return "No space left on device";
        case ERROR_FILENAME_EXCED_RANGE: return "File name too long";
        default: return "error " + std::to_string(rc);
    }
}

// ReadFile loads the whole file into *bytes. On failure, *err names the file and the reason.
bool ReadFile(const std::string& file, std::string* bytes, std::string* err) {
    const uint32_t rc = kivo::platform::Files()->ReadWholeFile(kivo::platform::ToUtf16(file), bytes);
    if (rc != ERROR_SUCCESS) {
        *err = "Cannot open \"" + file + "\": " + FileErrorText(rc) + ".";
        return false;
    }
    return true;
}

// The whole file is parsed into operations before the registry is touched, so a syntax fault
// anywhere changes nothing.
int CmdImport(int argc, char** argv) {
    Options o;
    std::string err;
    if (!ParseOptions(argc, argv, 2, {}, {}, &o, &err)) return Syntax(err);
    if (o.positional.size() != 1) return Syntax("import takes one file.");
    std::string bytes;
    if (!ReadFile(o.positional[0], &bytes, &err)) return Fail(err);
    std::vector<RegOp> ops;
    if (!ParseRegFile(bytes, &ops, &err)) return Fail(o.positional[0] + ": " + err + " (nothing was imported)");

    // Everything in one batch: a failure anywhere leaves the registry as it was.
    LONG rc = kivo::platform::RegBeginBatch();
    if (rc != ERROR_SUCCESS) return Fail(ErrorText(rc));
    // cur holds the key opened by the latest CreateKey, and the value operations after it act on
    // that key. CreateKey and DeleteKey close the previous key first.
    HKEY cur = nullptr;
    const RegOp* failed = nullptr;
    for (const auto& op : ops) {
        switch (op.kind) {
            case RegOp::Kind::CreateKey:
                if (cur) RegCloseKey(cur);
                cur = nullptr;
                rc = RegCreateKeyExW(HiveKey(op.hive), op.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &cur,
                                     nullptr);
                break;
            case RegOp::Kind::DeleteKey:
                if (cur) RegCloseKey(cur);
                cur = nullptr;
                rc = RegDeleteTreeW(HiveKey(op.hive), op.path.c_str());
                // Deleting a key or value that is not there counts as success.
                if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
                break;
            case RegOp::Kind::SetValue:
                rc = RegSetValueExW(cur, op.name.c_str(), 0, op.type, op.data.data(), DWORD(op.data.size()));
                break;
            case RegOp::Kind::DeleteValue:
                rc = RegDeleteValueW(cur, op.name.c_str());
                if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
                break;
        }
        if (rc != ERROR_SUCCESS) {
            failed = &op;
            break;
        }
    }
    if (cur) RegCloseKey(cur);
    // The batch is ended before anything is reported, and committed only when no operation failed.
    // When one did, the failed operation's line and code are reported rather than the batch end's
    // result.
    LONG end = kivo::platform::RegEndBatch(failed == nullptr);
    if (failed) {
        return Fail(o.positional[0] + ": line " + std::to_string(failed->line) + ": " + ErrorText(rc) +
                    " (nothing was imported)");
    }
    if (end != ERROR_SUCCESS) return Fail(ErrorText(end) + " (nothing was imported)");
    Success();
    return 0;
}

// A name for a message: line breaks and other control characters shown as \n, \r, \xNN.
std::string Printable(std::u16string_view name) {
    // Printable renders control characters visibly, e.g. a tab shows as \x09. Characters from 0x20
    // up pass through unchanged.
    std::u16string shown;
    for (char16_t c : name) {
        if (c == u'\n') {
            shown += u"\\n";
        } else if (c == u'\r') {
            shown += u"\\r";
        } else if (c < 0x20) {
            static const char16_t* hex = u"0123456789abcdef";
            shown += u"\\x";
            shown += hex[c >> 4];
            shown += hex[c & 15];
        } else {
            shown += c;
        }
    }
    return ToUtf8(shown);
}

// Appends the key and everything below it. A name the format cannot carry fails with 123 and the
// reason in *refused.
LONG ExportTree(Hive hive, const std::u16string& path, std::u16string* out, std::string* refused) {
    // The key's stored path, not the typed one, is written to the file and used for recursion, so
    // exported names keep their stored spelling.
    Key k;
    LONG rc = k.Open(HiveKey(hive), path, KEY_READ);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string stored;
    kivo::platform::RegGetKeyPath(k.get(), &stored);
    std::vector<Value> values;
    std::vector<std::u16string> subs;
    if ((rc = ReadValues(k.get(), &values)) != ERROR_SUCCESS) return rc;
    if ((rc = ReadSubKeys(k.get(), &subs)) != ERROR_SUCCESS) return rc;
    // A name with a line break cannot be written so that import reads it back: refuse the export.
    if (!CanNameInRegFile(stored)) {
        *refused = "the key \"" + Printable(stored) + "\" has a line break in its name";
        return ERROR_INVALID_NAME;
    }
    *out += FormatKeyLine(hive, stored) + u"\r\n";
    for (const auto& v : values) {
        std::u16string line;
        if (!FormatValue(v.name, v.type, v.data.data(), v.data.size(), &line)) {
            *refused = "the value \"" + Printable(v.name) + "\" of key \"" + Printable(stored) +
                       "\" has a line break in its name";
            return ERROR_INVALID_NAME;
        }
        *out += line + u"\r\n";
    }
    *out += u"\r\n";
    for (const auto& s : subs) {
        rc = ExportTree(hive, Join(stored, s), out, refused);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

// CmdExport builds the whole text in memory before any file is touched, so a read error or refused
// name writes nothing.
int CmdExport(int argc, char** argv) {
    Options o;
    std::string err;
    if (!ParseOptions(argc, argv, 2, {}, {"y"}, &o, &err)) return Syntax(err);
    if (o.positional.size() != 2) return Syntax("export takes a key and a file.");
    Hive hive;
    std::u16string path;
    if (!ParseKeyArg(o.positional[0], &hive, &path, &err)) return Fail(err);
    const std::string& file = o.positional[1];
    std::u16string text = std::u16string(kRegHeader) + u"\r\n\r\n";
    std::string refused;
    LONG rc = ExportTree(hive, path, &text, &refused);
    // refused is checked before rc because a refused name also returns a nonzero code, and it
    // needs its own message.
    if (!refused.empty())
        return Fail("Cannot export: " + refused + ", which a .reg file cannot hold (nothing was written).");
    if (rc != ERROR_SUCCESS) return Fail(ErrorText(rc));
    kivo::platform::FileSystem* files = kivo::platform::Files();
    const std::u16string target = kivo::platform::ToUtf16(file);
    // The overwrite question comes only after the export text is complete, so a registry error
    // never leads to a question.
    if (!o.Has("y") && files->Exists(target)) {
        bool notTty;
        if (!Confirm("File " + file + " already exists. Overwrite", &notTty)) {
            if (notTty) return Fail("File " + file + " exists; use /y to replace it without a question.");
            std::cout << "The operation was cancelled.\n";
            return 1;
        }
    }
    // Written beside the target and renamed over it, so a failed export never leaves half a file.
    const std::u16string tmp = target + u".kivoreg-tmp";
    // The file is written as UTF-16LE with a byte-order mark under a temporary name. On a write or
    // rename failure, the temporary file is removed.
    uint32_t rc2 = files->WriteWholeFile(tmp, EncodeUtf16LeWithBom(text));
    if (rc2 == ERROR_SUCCESS) rc2 = files->Rename(tmp, target);
    if (rc2 != ERROR_SUCCESS) {
        files->RemoveFile(tmp);
        return Fail("Cannot write \"" + file + "\": " + FileErrorText(rc2) + ".");
    }
    Success();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    std::string cmd = argv[1];
    // Command names are matched in any case, while an unknown command is reported with the text as
    // typed. Each command parses its own options from argv[2].
    for (auto& c : cmd) c = char(tolower(static_cast<unsigned char>(c)));
    if (cmd == "/?" || cmd == "-?" || cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (cmd == "--version") {
        std::cout << "kivoreg " << KIVO_VERSION << "\n";
        return 0;
    }
    if (cmd == "query") return CmdQuery(argc, argv);
    if (cmd == "add") return CmdAdd(argc, argv);
    if (cmd == "delete") return CmdDelete(argc, argv);
    if (cmd == "import") return CmdImport(argc, argv);
    if (cmd == "export") return CmdExport(argc, argv);
    return Syntax("Unknown command \"" + std::string(argv[1]) + "\".");
}
