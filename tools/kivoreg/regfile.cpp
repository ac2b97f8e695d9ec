/*
 * Reads and writes the registry editor's text export format. ParseRegFile decodes UTF-16LE (with
 * its byte order mark) or UTF-8 into UTF-16 and splits it into physical lines. It joins
 * backslash-continued hex lines, requires the header before anything else, and turns the lines
 * into a flat list of RegOp records. Key lines set the current hive, path and deletion flag, and
 * each later value line is recorded under that key. FormatValue, FormatKeyLine and
 * EncodeUtf16LeWithBom produce text that this parser accepts again, choosing a quoted string only
 * when it reads back as the same bytes and hex otherwise.
 */
#include "regfile.h"

#include <cctype>
#include <cstdio>

#include "kivo/platform/text.h"

namespace kivo::kivoreg {

namespace {

// Folds only ASCII a-z to upper case before comparing, so "hkLm" matches "HKLM" but letters
// outside ASCII must match exactly.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

// Strips only spaces, tabs and carriage returns from both ends; other whitespace stays.
std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && (IsSpace(s.front()) || s.front() == u'\r')) s.remove_prefix(1);
    while (!s.empty() && (IsSpace(s.back()) || s.back() == u'\r')) s.remove_suffix(1);
    return s;
}

// Returns 0 to 15, or -1 for a non-digit; callers test for a negative result to stop or reject.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

std::string Fail(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

// Strict UTF-8 to UTF-16. On a bad sequence returns false and the byte offset where it starts.
bool DecodeUtf8(std::string_view s, std::u16string* out, size_t* badAt) {
    out->clear();
    out->reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        size_t extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            extra = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            extra = 3;
        } else {
            *badAt = i;
            return false;
        }
        // The last continuation byte would be at i + extra, so the sequence is refused when that
        // index is past the end.
        if (i + extra >= s.size() && extra) {
            *badAt = i;
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) {
                *badAt = i;
                return false;
            }
            c = (c << 6) | (cb & 0x3F);
        }
        // Refuses overlong three- and four-byte forms, surrogates encoded directly, and four-byte
        // values above 0x10FFFF such as F4 90 80 80.
        if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF))) {
            *badAt = i;
            return false;
        }
        // Splits into a surrogate pair; U+1F600 leaves 0xF600, giving 0xD800 + 0x3D = 0xD83D and
        // 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back(char16_t(0xD800 + (c >> 10)));
            out->push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(char16_t(c));
        }
        i += extra + 1;
    }
    return true;
}

// Counts newline bytes from start, which is just past any byte order mark, up to pos, giving the
// 1-based line of the bad byte.
int LineOfByte(const std::string& bytes, size_t pos, size_t start) {
    int line = 1;
    for (size_t i = start; i < pos && i < bytes.size(); ++i)
        if (bytes[i] == '\n') ++line;
    return line;
}

// Writes each code unit low byte first, the layout REG_SZ data uses here.
void AppendUtf16Le(std::vector<uint8_t>* out, std::u16string_view s) {
    for (char16_t c : s) {
        out->push_back(uint8_t(c & 0xFF));
        out->push_back(uint8_t(c >> 8));
    }
}

// Reads a quoted string starting at s[*pos] == '"'. Only \\ and \" are escapes.
bool ReadQuoted(std::u16string_view s, size_t* pos, std::u16string* out, std::string* what) {
    out->clear();
    // Begins just past the opening quote; on success *pos ends just past the closing quote so
    // callers can keep parsing from there.
    size_t i = *pos + 1;
    while (i < s.size()) {
        char16_t c = s[i];
        if (c == u'"') {
            *pos = i + 1;
            return true;
        }
        if (c == u'\\') {
            // A backslash as the last character leaves the loop and is reported as a missing
            // closing quote.
            if (i + 1 >= s.size()) break;
            char16_t n = s[i + 1];
            if (n != u'\\' && n != u'"') {
                *what = "unknown escape \\" + kivo::platform::ToUtf8(std::u16string(1, n)) + " in a quoted string";
                return false;
            }
            out->push_back(n);
            i += 2;
            continue;
        }
        out->push_back(c);
        ++i;
    }
    *what = "missing closing quote";
    return false;
}

bool ParseHexBytes(std::u16string_view s, std::vector<uint8_t>* out, std::string* what) {
    out->clear();
    size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && IsSpace(s[i])) ++i;
    };
    skip();
    // An empty or all-blank list is valid and gives zero bytes, so "hex:" stores empty data.
    if (i == s.size()) return true;   // no bytes
    for (;;) {
        skip();
        int v = 0, digits = 0;
        // Reads up to three digits so that a run of three is seen and refused: "a" gives 0x0A, but
        // "0ab" fails.
        while (i < s.size() && HexDigit(s[i]) >= 0 && digits < 3) {
            v = v * 16 + HexDigit(s[i]);
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 2) {
            *what = "bad hex byte list";
            return false;
        }
        out->push_back(uint8_t(v));
        skip();
        if (i == s.size()) return true;
        if (s[i] != u',') {
            *what = "bad hex byte list";
            return false;
        }
        ++i;
        skip();
        // A list must not end in a comma; after joining, that usually means the continuation was
        // lost.
        if (i == s.size()) {
            *what = "hex byte list ends in a comma (is the file cut short?)";
            return false;
        }
    }
}

// Does a value line whose last character is a backslash continue in the next line? Only when its name
// is complete and its data is a hex list ("Name"=hex:01,\ or @=hex(2):..,\).
bool ContinuesHexData(std::u16string_view line) {
    size_t pos = 0;
    // The caller passes a trimmed, non-empty line, so line[0] exists.
    if (line[0] == u'@') {
        pos = 1;
    } else if (line[0] == u'"') {
        std::u16string name;
        std::string what;
        // A name with no closing quote is not joined; the line then fails later as a value line.
        if (!ReadQuoted(line, &pos, &name, &what)) return false;
    } else {
        return false;
    }
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != u'=') return false;
    ++pos;
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
    // Only the case-insensitive prefix "hex" is checked, so both hex: and hex(N): lines qualify.
    return line.size() - pos >= 3 && EqualsNoCase(line.substr(pos, 3), u"hex");
}

}  // namespace

// Any hive other than LocalMachine is named as the current user.
const char16_t* HiveName(Hive hive) {
    return hive == Hive::LocalMachine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_CURRENT_USER";
}

HKEY HiveKey(Hive hive) { return hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The root may be the short or the long hive name, in any ASCII case; with no separator the whole
// text is the root.
bool ParseKeyName(std::u16string_view text, Hive* hive, std::u16string* path) {
    size_t sep = text.find(u'\\');
    std::u16string_view root = text.substr(0, sep);
    if (EqualsNoCase(root, u"HKLM") || EqualsNoCase(root, u"HKEY_LOCAL_MACHINE"))
        *hive = Hive::LocalMachine;
    else if (EqualsNoCase(root, u"HKCU") || EqualsNoCase(root, u"HKEY_CURRENT_USER"))
        *hive = Hive::CurrentUser;
    else
        return false;
    path->clear();
    // A bare hive name gives an empty path, which callers treat as the root key itself.
    if (sep == std::u16string_view::npos) return true;
    std::u16string_view rest = text.substr(sep + 1);
    // Components: no empty ones in the middle; a trailing separator is tolerated.
    while (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
    size_t start = 0;
    // Each component must be 1 to 255 characters, so "HKCU\A\\B" fails on its empty middle
    // component.
    while (!rest.empty()) {
        size_t next = rest.find(u'\\', start);
        size_t len = (next == std::u16string_view::npos ? rest.size() : next) - start;
        if (len == 0 || len > 255) return false;
        if (next == std::u16string_view::npos) break;
        start = next + 1;
    }
    *path = std::u16string(rest);
    return true;
}

bool ParseRegFile(const std::string& bytes, std::vector<RegOp>* ops, std::string* error) {
    ops->clear();
    std::u16string text;
    // A leading FF FE byte order mark selects UTF-16LE; anything else except FE FF is decoded as
    // UTF-8.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        // An odd size leaves a dangling byte; the error names the last line, counted from newline
        // units at even offsets.
        if (bytes.size() % 2) {
            // Count lines to name the last one.
            int lines = 1;
            for (size_t i = 2; i + 1 < bytes.size(); i += 2)
                if (bytes[i] == '\n' && bytes[i + 1] == 0) ++lines;
            *error = Fail(lines, "odd number of bytes in a UTF-16 file");
            return false;
        }
        text.reserve(bytes.size() / 2);
        // Starts at 2 so the byte order mark never reaches the text.
        for (size_t i = 2; i < bytes.size(); i += 2)
            text.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    } else if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) {
        *error = Fail(1, "big-endian UTF-16 is not supported; use UTF-16LE or UTF-8");
        return false;
    } else {
        // A UTF-8 byte order mark is skipped; a file without one is still read as UTF-8.
        size_t start = bytes.size() >= 3 && uint8_t(bytes[0]) == 0xEF && uint8_t(bytes[1]) == 0xBB &&
                               uint8_t(bytes[2]) == 0xBF
                           ? 3
                           : 0;
        size_t bad = 0;
        if (!DecodeUtf8(std::string_view(bytes).substr(start), &text, &bad)) {
            *error = Fail(LineOfByte(bytes, start + bad, start), "invalid UTF-8");
            return false;
        }
    }

    // Physical lines.
    std::vector<std::u16string_view> lines;
    {
        // Splits on line feeds and drops one carriage return before each; a final segment after
        // the last newline is kept even when empty.
        std::u16string_view all(text);
        size_t start = 0;
        for (;;) {
            size_t nl = all.find(u'\n', start);
            std::u16string_view l = all.substr(start, nl == std::u16string_view::npos ? all.size() - start : nl - start);
            if (!l.empty() && l.back() == u'\r') l.remove_suffix(1);
            lines.push_back(l);
            if (nl == std::u16string_view::npos) break;
            start = nl + 1;
        }
    }

    // These carry across lines: haveKey and keyDeleted gate value lines, and hive and keyPath hold
    // the key that value ops are recorded under.
    bool haveHeader = false;
    bool haveKey = false;
    bool keyDeleted = false;
    Hive hive = Hive::LocalMachine;
    std::u16string keyPath;

    for (size_t i = 0; i < lines.size(); ++i) {
        // Errors on a joined line report the line where it started, even after i has moved on to
        // its continuations.
        int lineNo = int(i) + 1;
        std::u16string logical(Trim(lines[i]));
        if (logical.empty()) continue;
        // Blank and comment lines are skipped before the header check, so they may come before the
        // header.
        if (logical[0] == u';') continue;
        // A trailing backslash continues a line only inside hex data (the only place export wraps). A
        // name or a string is complete on its line, so one cut by a line break is refused, not joined.
        if (logical.back() == u'\\' && ContinuesHexData(logical)) {
            // Each continuation is trimmed and the backslash dropped, so "\"B\"=hex:01,\" followed
            // by "  02" becomes "\"B\"=hex:01,02".
            while (logical.back() == u'\\') {
                if (i + 1 >= lines.size() || Trim(lines[i + 1]).empty()) {
                    *error = Fail(lineNo, "line continues into a blank line or past the end of the file");
                    return false;
                }
                logical.pop_back();
                logical += Trim(lines[++i]);
            }
        }
        if (!haveHeader) {
            // Only the first non-blank, non-comment line is compared, exactly and case-sensitively
            // after trimming.
            if (logical != kRegHeader) {
                *error = Fail(lineNo, "expected the header \"Windows Registry Editor Version 5.00\"");
                return false;
            }
            haveHeader = true;
            continue;
        }
        if (logical[0] == u'[') {
            if (logical.back() != u']') {
                *error = Fail(lineNo, "key line without closing ']'");
                return false;
            }
            std::u16string_view inner = std::u16string_view(logical).substr(1, logical.size() - 2);
            // A leading '-' inside the brackets, as in "[-HKCU\Software\X]", turns the line into a
            // key deletion.
            bool del = !inner.empty() && inner[0] == u'-';
            if (del) inner.remove_prefix(1);
            std::u16string path;
            if (inner.find(u'\0') != std::u16string_view::npos) {
                *error = Fail(lineNo, "NUL character in a key name");
                return false;
            }
            if (!ParseKeyName(inner, &hive, &path)) {
                *error = Fail(lineNo, "bad key name \"" + kivo::platform::ToUtf8(inner) +
                                          "\" (use HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER)");
                return false;
            }
            // Deleting a bare hive is refused; only a named subkey can be deleted.
            if (del && path.empty()) {
                *error = Fail(lineNo, "a root key cannot be deleted");
                return false;
            }
            // From here on, value lines belong to this key until the next key line.
            keyPath = path;
            haveKey = true;
            keyDeleted = del;
            RegOp op{del ? RegOp::Kind::DeleteKey : RegOp::Kind::CreateKey, lineNo, hive, path, {}, REG_NONE, {}};
            ops->push_back(std::move(op));
            continue;
        }
        if (logical[0] != u'"' && logical[0] != u'@') {
            *error = Fail(lineNo, "not a key, value or comment line");
            return false;
        }
        if (!haveKey) {
            *error = Fail(lineNo, "value before the first key");
            return false;
        }
        // A section opened by a deletion cannot hold values.
        if (keyDeleted) {
            *error = Fail(lineNo, "value under a key that is being deleted");
            return false;
        }
        std::u16string_view l(logical);
        size_t pos = 0;
        std::u16string name;
        std::string what;
        // '@' leaves the name empty, which FormatValue writes back as @.
        if (l[0] == u'@') {
            pos = 1;
        } else if (!ReadQuoted(l, &pos, &name, &what)) {
            *error = Fail(lineNo, "value name: " + what);
            return false;
        }
        if (name.find(u'\0') != std::u16string::npos) {
            *error = Fail(lineNo, "NUL character in the value name");
            return false;
        }
        while (pos < l.size() && IsSpace(l[pos])) ++pos;
        if (pos >= l.size() || l[pos] != u'=') {
            *error = Fail(lineNo, "expected '=' after the value name");
            return false;
        }
        ++pos;
        while (pos < l.size() && IsSpace(l[pos])) ++pos;
        std::u16string_view data = l.substr(pos);
        RegOp op{RegOp::Kind::SetValue, lineNo, hive, keyPath, name, REG_NONE, {}};
        // Only a lone '-', compared after trimming, deletes the value.
        if (data == u"-") {
            op.kind = RegOp::Kind::DeleteValue;
        } else if (!data.empty() && data[0] == u'"') {
            size_t p = 0;
            std::u16string s;
            if (!ReadQuoted(data, &p, &s, &what)) {
                *error = Fail(lineNo, "string value: " + what);
                return false;
            }
            if (!Trim(data.substr(p)).empty()) {
                *error = Fail(lineNo, "unexpected text after the closing quote");
                return false;
            }
            // Stored as UTF-16LE plus a two-byte terminator, so "ab" becomes 61 00 62 00 00 00.
            op.type = REG_SZ;
            AppendUtf16Le(&op.data, s);
            op.data.push_back(0);
            op.data.push_back(0);
        } else if (data.size() >= 6 && EqualsNoCase(data.substr(0, 6), u"dword:")) {
            std::u16string_view digits = Trim(data.substr(6));
            // At most eight digits keeps v within 32 bits without overflow.
            if (digits.empty() || digits.size() > 8) {
                *error = Fail(lineNo, "dword needs 1 to 8 hex digits");
                return false;
            }
            uint32_t v = 0;
            for (char16_t c : digits) {
                int d = HexDigit(c);
                if (d < 0) {
                    *error = Fail(lineNo, "dword needs 1 to 8 hex digits");
                    return false;
                }
                v = v * 16 + uint32_t(d);
            }
            op.type = REG_DWORD;
            // Stored low byte first, so dword:00000102 gives 02 01 00 00.
            for (int b = 0; b < 4; ++b) op.data.push_back(uint8_t(v >> (8 * b)));
        } else if (data.size() >= 3 && EqualsNoCase(data.substr(0, 3), u"hex")) {
            size_t p = 3;
            // Plain hex: means REG_BINARY; hex(N): takes N as a type of 1 to 8 hex digits, so
            // hex(7): gives type 7.
            DWORD type = REG_BINARY;
            if (p < data.size() && data[p] == u'(') {
                size_t close = data.find(u')', p);
                if (close == std::u16string_view::npos || close == p + 1 || close - p - 1 > 8) {
                    *error = Fail(lineNo, "bad hex(type)");
                    return false;
                }
                type = 0;
                for (size_t k = p + 1; k < close; ++k) {
                    int d = HexDigit(data[k]);
                    if (d < 0) {
                        *error = Fail(lineNo, "bad hex(type)");
                        return false;
                    }
                    type = type * 16 + DWORD(d);
                }
                p = close + 1;
            }
            if (p >= data.size() || data[p] != u':') {
                *error = Fail(lineNo, "expected ':' after hex");
                return false;
            }
            if (!ParseHexBytes(data.substr(p + 1), &op.data, &what)) {
                *error = Fail(lineNo, what);
                return false;
            }
            op.type = type;
        } else {
            *error = Fail(lineNo, "unknown value data (expected \"text\", dword:, hex:, hex(N): or -)");
            return false;
        }
        ops->push_back(std::move(op));
    }
    // A file holding only blank or comment lines never sets haveHeader and is refused.
    if (!haveHeader) {
        *error = Fail(1, "empty file: expected the header \"Windows Registry Editor Version 5.00\"");
        return false;
    }
    return true;
}

namespace {

// Escapes only backslash and quote, the two escapes ReadQuoted accepts, so the result reads back
// unchanged.
std::u16string Quote(std::u16string_view s) {
    std::u16string out = u"\"";
    for (char16_t c : s) {
        if (c == u'\\' || c == u'"') out.push_back(u'\\');
        out.push_back(c);
    }
    out.push_back(u'"');
    return out;
}

// A REG_SZ that reads back as the same bytes from "text": even size, one final NUL, no other NUL,
// and no line breaks.
bool PlainString(const uint8_t* data, size_t size, std::u16string* out) {
    // Needs at least one whole code unit and an even size; 61 00 00 00 yields "a".
    if (size < 2 || size % 2) return false;
    size_t n = size / 2;
    out->clear();
    for (size_t i = 0; i < n; ++i) {
        char16_t c = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
        // The last code unit must be the only NUL, since the text form always appends exactly one.
        if (i + 1 == n) return c == 0;
        if (c == 0 || c == u'\r' || c == u'\n') return false;
        out->push_back(c);
    }
    return false;
}

}  // namespace

bool CanNameInRegFile(std::u16string_view name) {
    // The explicit length of 3 puts the NUL in the search set; a name holding any of these cannot
    // be written on one line.
    return name.find_first_of(std::u16string_view(u"\r\n\0", 3)) == std::u16string_view::npos;
}

bool FormatValue(std::u16string_view name, DWORD type, const uint8_t* data, size_t size, std::u16string* out) {
    if (!CanNameInRegFile(name)) return false;
    std::u16string& line = *out;
    // An empty name is written as @, which ParseRegFile reads back as an empty name.
    line = name.empty() ? std::u16string(u"@") : Quote(name);
    line += u'=';
    std::u16string s;
    // A REG_SZ that PlainString refuses falls through to the hex(N): form, which keeps its exact
    // bytes.
    if (type == REG_SZ && PlainString(data, size, &s)) {
        line += Quote(s);
        return true;
    }
    // Only four-byte data uses the dword form: eight lowercase digits, read low byte first.
    if (type == REG_DWORD && size == 4) {
        char buf[16];
        uint32_t v = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 24);
        snprintf(buf, sizeof buf, "dword:%08x", v);
        line += kivo::platform::ToUtf16(buf);
        return true;
    }
    if (type == REG_BINARY) {
        line += u"hex:";
    } else {
        char buf[24];
        // Any type other than REG_BINARY, including a REG_DWORD of the wrong size, is written as
        // hex(N): with N in lowercase hex.
        snprintf(buf, sizeof buf, "hex(%x):", type);
        line += kivo::platform::ToUtf16(buf);
    }
    // Bytes as "xx," wrapped so that no line is longer than 80 characters, as the editor does.
    size_t col = line.size();
    static const char16_t* hex = u"0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        bool last = i + 1 == size;
        // Breaks before a byte when its "xx," (or "xx" for the last byte) would pass column 78,
        // leaving room for the backslash.
        if (col + (last ? 2 : 3) > 78) {
            // The two-space indent is removed again by Trim when ParseRegFile joins the lines.
            line += u"\\\r\n  ";
            col = 2;
        }
        line.push_back(hex[data[i] >> 4]);
        line.push_back(hex[data[i] & 15]);
        col += 2;
        if (!last) {
            line.push_back(u',');
            ++col;
        }
    }
    return true;
}

// Always uses the long hive name; an empty path gives "[HKEY_CURRENT_USER]" or its LOCAL_MACHINE
// form.
std::u16string FormatKeyLine(Hive hive, std::u16string_view path) {
    std::u16string line = u"[";
    line += HiveName(hive);
    if (!path.empty()) {
        line += u'\\';
        line += path;
    }
    line += u']';
    return line;
}

bool IsOptionArgument(const std::string& a, bool knownOption, bool existingFile) {
    // An option is '/' or '-', a letter, then letters, digits or colons, as in "-out:x".
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return false;
    if (!isalpha(static_cast<unsigned char>(a[1]))) return false;
    for (size_t i = 2; i < a.size(); ++i)
        if (!isalnum(static_cast<unsigned char>(a[i])) && a[i] != ':') return false;
    // An unknown option in slash form that names an existing file is taken as a path; the dash
    // form always counts as an option.
    return knownOption || !(a[0] == '/' && existingFile);
}

// Writes an FF FE byte order mark and then each code unit low byte first, the layout
// ParseRegFile's first branch reads.
std::string EncodeUtf16LeWithBom(std::u16string_view text) {
    std::string out;
    out.reserve(2 + text.size() * 2);
    out += char(0xFF);
    out += char(0xFE);
    for (char16_t c : text) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}

}  // namespace kivo::kivoreg
