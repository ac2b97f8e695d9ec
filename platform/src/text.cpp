/*
 * Converts text between UTF-8, UTF-16 and UTF-32, measures, copies and compares null-terminated
 * UTF-16 strings, and formats printf-style into UTF-16. ToUtf32 and ToUtf16 walk their input
 * through DecodeUtf8, and ToUtf8 encodes through AppendUtf8. U16VFormat parses each conversion
 * itself and handles strings, characters and plain integers directly. It rebuilds every other
 * numeric conversion as a narrow format piece for AppendNarrow to hand to snprintf. U16VPrintf and
 * U16Printf format the whole result first and then copy it into the caller's buffer with U16Copy.
 */
#include "kivo/platform/text.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace kivo::platform {

// Emits 1 to 4 bytes depending on the value. Example: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 =
// 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string ToUtf8(std::u16string_view s) {
    // Paths and record lines are ASCII nearly always: that prefix is copied a unit to a byte, and only
    // what follows it is encoded one code point at a time.
    size_t ascii = 0;
    while (ascii < s.size() && s[ascii] < 0x80) ++ascii;
    // The ASCII prefix is copied unit for unit, since those units are already single UTF-8 bytes.
    std::string out(ascii, '\0');
    for (size_t i = 0; i < ascii; ++i) out[i] = char(s[i]);
    if (ascii == s.size()) return out;
    // Each non-ASCII unit yields at most 3 bytes (a surrogate pair gives 4 for 2 units), so this
    // reserve covers the worst case.
    out.reserve(s.size() + (s.size() - ascii) * 2);
    for (size_t i = ascii; i < s.size(); ++i) {
        char32_t c = s[i];
        // A high surrogate followed by a low one joins into one code point. Example: D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;   // lone surrogate
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Requires *pos < s.size(). It reads the lead byte to learn how many continuation bytes follow,
// then moves *pos past the whole sequence.
char32_t DecodeUtf8(std::string_view s, size_t* pos) {
    size_t i = *pos;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t extra;
    if (b < 0x80) {
        c = b;
        extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
        c = b & 0x1F;
        extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
        c = b & 0x0F;
        extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
        c = b & 0x07;
        extra = 3;
    } else {
        *pos = i + 1;
        return 0xFFFD;
    }
    for (size_t k = 1; k <= extra; ++k) {
        // A truncated sequence or a byte that is not 10xxxxxx gives U+FFFD and also advances only
        // one byte, so the following bytes are retried as leads. Example: "\xC3\xA9" gives (0x03
        // << 6) | 0x29 = 0xE9.
        if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            *pos = i + 1;
            return 0xFFFD;
        }
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    *pos = i + extra + 1;
    return c;
}

std::u32string ToUtf32(std::string_view s) {
    std::u32string out;
    // Each code point takes at least one byte, so the output never exceeds the input length.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) out.push_back(DecodeUtf8(s, &i));
    return out;
}

std::u16string ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t c = DecodeUtf8(s, &i);
        // Values above the BMP become a surrogate pair. Example: 0x1F600 - 0x10000 = 0xF600, which
        // gives D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

size_t U16Len(const char16_t* s) {
    // A null pointer counts as an empty string.
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

size_t U16LenMax(const char16_t* s, size_t max) {
    if (!s) return 0;
    // Stops at the terminator or at max units, whichever comes first.
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

uint32_t U16Copy(char16_t* dst, size_t cap, std::u16string_view src) {
    // With no room, only an empty source counts as success (0), and 266 reports that something did
    // not fit.
    if (!dst || cap == 0) return src.empty() ? 0u : 266u;
    // Copies at most cap - 1 units and always terminates. Example: cap 4 and "hello" give "hel",
    // and 266 is returned.
    size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    if (n) std::memcpy(dst, src.data(), n * sizeof(char16_t));
    dst[n] = 0;
    return n < src.size() ? 266u : 0u;
}

int U16Compare(const char16_t* a, const char16_t* b) {
    // Null pointers compare as empty strings.
    if (!a) a = u"";
    if (!b) b = u"";
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    // The difference of the first unequal units, or 0 when both strings end together.
    return int(*a) - int(*b);
}

// Lower to upper by subtracting 32, for ASCII a-z, Latin-1 0xE0-0xFE except 0xF7, and full-width
// a-z; everything else is unchanged.
static char16_t FoldCase(char16_t c) {
    if (c >= u'a' && c <= u'z') return char16_t(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 32);   // full-width a-z
    return c;
}

int U16CompareNoCase(std::u16string_view a, std::u16string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
        if (x != y) return int(x) - int(y);
    }
    // With equal folded prefixes, the shorter string sorts first; this path returns -1 or 1, not a
    // difference.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

namespace {

// Formats one conversion, whose format piece (from '%' to the conversion letter) is `piece`, into out.
void AppendNarrow(std::u16string& out, const std::string& piece, va_list* ap, char conv, int lenMod) {
    // Tries a 128-byte stack buffer first and switches to a heap buffer only when snprintf reports
    // a longer result.
    char small[128];
    std::vector<char> big;
    char* buf = small;
    size_t cap = sizeof(small);
    for (;;) {
        int n = 0;
        va_list copy;
        // snprintf works on a copy, so the real argument is consumed only once the output has fit;
        // a retry with the bigger buffer reads the same argument again.
        va_copy(copy, *ap);
        switch (conv) {
            case 'd': case 'i':
                if (lenMod == 2) n = std::snprintf(buf, cap, piece.c_str(), va_arg(copy, long long));
                else if (lenMod == 1) n = std::snprintf(buf, cap, piece.c_str(), va_arg(copy, long));
                else if (lenMod == 3) n = std::snprintf(buf, cap, piece.c_str(), va_arg(copy, ptrdiff_t));
                else n = std::snprintf(buf, cap, piece.c_str(), va_arg(copy, int));
                break;
            case 'u': case 'x': case 'X': case 'o':
                if (lenMod == 2) n = std::snprintf(buf, cap, piece.c_str(), va_arg(copy, unsigned long long));
                else if (lenMod == 1) n = std::snprintf(buf, cap, piece.c_str(), va_arg(copy, unsigned long));
                else if (lenMod == 3) n = std::snprintf(buf, cap, piece.c_str(), va_arg(copy, size_t));
                else n = std::snprintf(buf, cap, piece.c_str(), va_arg(copy, unsigned int));
                break;
            case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
                n = std::snprintf(buf, cap, piece.c_str(), va_arg(copy, double));
                break;
            case 'p':
                n = std::snprintf(buf, cap, piece.c_str(), va_arg(copy, void*));
                break;
            default:
                n = 0;
                break;
        }
        va_end(copy);
        // On an encoding error nothing is appended.
        if (n < 0) return;
        if (size_t(n) < cap) {
            // consume the argument from the real list
            switch (conv) {
                case 'd': case 'i':
                    if (lenMod == 2) (void)va_arg(*ap, long long);
                    else if (lenMod == 1) (void)va_arg(*ap, long);
                    else if (lenMod == 3) (void)va_arg(*ap, ptrdiff_t);
                    else (void)va_arg(*ap, int);
                    break;
                case 'u': case 'x': case 'X': case 'o':
                    if (lenMod == 2) (void)va_arg(*ap, unsigned long long);
                    else if (lenMod == 1) (void)va_arg(*ap, unsigned long);
                    else if (lenMod == 3) (void)va_arg(*ap, size_t);
                    else (void)va_arg(*ap, unsigned int);
                    break;
                case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
                    (void)va_arg(*ap, double);
                    break;
                case 'p':
                    (void)va_arg(*ap, void*);
                    break;
                default:
                    break;
            }
            // snprintf's bytes are widened one to one; output from these conversions is ASCII.
            for (int i = 0; i < n; ++i) out += char16_t(static_cast<unsigned char>(buf[i]));
            return;
        }
        // n excludes the terminator, so n + 1 bytes let the retry fit exactly.
        big.resize(size_t(n) + 1);
        buf = big.data();
        cap = big.size();
    }
}

// %d, %i and %u with a width and at most the '-' and '0' flags, written without snprintf: a service
// formats a record line of some twenty numbers every second, and a snprintf call per number was most
// of what that line cost.
void AppendInteger(std::u16string& out, va_list* ap, char16_t conv, int lenMod, bool left, bool zero, int width) {
    bool negative = false;
    unsigned long long magnitude = 0;
    if (conv == u'u') {
        if (lenMod == 2) magnitude = va_arg(*ap, unsigned long long);
        else if (lenMod == 1) magnitude = va_arg(*ap, unsigned long);
        else if (lenMod == 3) magnitude = va_arg(*ap, size_t);
        else magnitude = va_arg(*ap, unsigned int);
    } else {
        long long v;
        if (lenMod == 2) v = va_arg(*ap, long long);
        else if (lenMod == 1) v = va_arg(*ap, long);
        else if (lenMod == 3) v = va_arg(*ap, ptrdiff_t);
        else v = va_arg(*ap, int);
        negative = v < 0;
        // Negation is done in unsigned arithmetic, so LLONG_MIN gets its magnitude without
        // overflow.
        magnitude = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    }
    // 24 slots exceed the 20 digits of the largest unsigned long long.
    char16_t digits[24];
    int n = 0;
    do {
        digits[n++] = char16_t(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    // Example for "%05d" with -42: digits "24", length 3, pad 2, giving "-" then "00" then "42" =
    // "-0042".
    const int length = n + (negative ? 1 : 0);
    const int pad = width > length ? width - length : 0;
    // '-' overrides '0'; zero padding goes after the sign, space padding before it.
    if (!left && !zero) out.append(size_t(pad), u' ');
    if (negative) out += u'-';
    if (!left && zero) out.append(size_t(pad), u'0');
    while (n > 0) out += digits[--n];
    if (left) out.append(size_t(pad), u' ');
}

void AppendPadded(std::u16string& out, std::u16string_view s, bool left, int width, int precision) {
    // Precision cuts the string to that many UTF-16 units; negative means no limit.
    if (precision >= 0 && size_t(precision) < s.size()) s = s.substr(0, size_t(precision));
    size_t pad = width > 0 && size_t(width) > s.size() ? size_t(width) - s.size() : 0;
    if (!left) out.append(pad, u' ');
    out.append(s);
    if (left) out.append(pad, u' ');
}

}  // namespace

std::u16string U16VFormat(const char16_t* fmt, va_list ap_in) {
    std::u16string out;
    if (!fmt) return out;
    out.reserve(std::char_traits<char16_t>::length(fmt) + 64);
    va_list ap;
    // Works on a copy, so the caller's list is left unconsumed.
    va_copy(ap, ap_in);
    for (const char16_t* p = fmt; *p; ++p) {
        if (*p != u'%') {
            const char16_t* run = p;
            while (p[1] && p[1] != u'%') ++p;
            out.append(run, size_t(p - run) + 1);
            continue;
        }
        const char16_t* start = p++;
        if (*p == u'%') {
            out += u'%';
            continue;
        }
        std::string piece = "%";
        bool left = false, zero = false, otherFlags = false;
        // The flags are copied into the narrow piece as well; '+', ' ' and '#' send integers to
        // snprintf instead of the fast path.
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
            if (*p == u'-') left = true;
            else if (*p == u'0') zero = true;
            else otherFlags = true;
            piece += char(*p++);
        }
        int width = -1, precision = -1;
        if (*p == u'*') {
            // A negative '*' width means left-justify with its absolute value, as in printf.
            width = va_arg(ap, int);
            if (width < 0) {
                left = true;
                width = -width;
                piece += '-';
            }
            piece += std::to_string(width);
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') {
                width = (width < 0 ? 0 : width) * 10 + (*p - u'0');
                piece += char(*p++);
            }
        }
        if (*p == u'.') {
            piece += '.';
            ++p;
            precision = 0;
            if (*p == u'*') {
                precision = va_arg(ap, int);
                // A negative '*' precision stays negative here, so strings and the integer fast
                // path treat it as no precision, while the piece gets ".0".
                piece += std::to_string(precision < 0 ? 0 : precision);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') {
                    precision = precision * 10 + (*p - u'0');
                    piece += char(*p++);
                }
            }
        }
        // 'h' only matters for strings and characters; j and t share z's slot.
        int lenMod = 0;   // 0 none/h, 1 l, 2 ll/I64, 3 z
        bool narrowStr = false, wideStr = false;
        for (;;) {
            if (*p == u'h') {
                if (p[1] == u's' || p[1] == u'c') narrowStr = true;
                ++p;
            } else if (*p == u'l') {
                if (p[1] == u'l') {
                    lenMod = 2;
                    p += 2;
                } else {
                    lenMod = 1;
                    wideStr = true;
                    ++p;
                }
            } else if (*p == u'z' || *p == u'j' || *p == u't') {
                lenMod = 3;
                ++p;
            } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
                lenMod = 2;
                p += 3;
            } else {
                break;
            }
        }
        (void)wideStr;
        char16_t conv = *p;
        // A format ending mid-conversion is copied out literally and formatting stops.
        if (!conv) {
            out.append(start, p);
            break;
        }
        if (conv == u's' || conv == u'S') {
            // Plain %s takes a char16_t string, while %hs and %S take a char string decoded as
            // UTF-8; null prints "(null)".
            bool narrow = narrowStr || conv == u'S';
            if (narrow) {
                const char* s = va_arg(ap, const char*);
                AppendPadded(out, s ? ToUtf16(s) : u"(null)", left, width, precision);
            } else {
                const char16_t* s = va_arg(ap, const char16_t*);
                AppendPadded(out, s ? std::u16string_view(s) : u"(null)", left, width, precision);
            }
        } else if (conv == u'c' || conv == u'C') {
            // The int argument is truncated to one UTF-16 unit.
            char16_t c = char16_t(va_arg(ap, int));
            AppendPadded(out, std::u16string_view(&c, 1), left, width, -1);
        } else if (conv == u'n') {
            (void)va_arg(ap, void*);   // never written
        } else if ((conv == u'u' || conv == u'd' || conv == u'i') && precision < 0 && !otherFlags) {
            AppendInteger(out, &ap, conv, lenMod, left, zero, width);
        } else if (conv < 0x80) {
            // The length modifier is rebuilt in narrow form, so "%I64x" becomes "%llx" for
            // snprintf.
            piece += (lenMod == 2 ? "ll" : lenMod == 1 ? "l" : lenMod == 3 ? "z" : "");
            piece += char(conv);
            AppendNarrow(out, piece, &ap, char(conv), lenMod);
        } else {
            // A non-ASCII conversion character is copied out as written, and no argument is
            // consumed.
            out.append(start, p + 1);
        }
    }
    va_end(ap);
    return out;
}

std::u16string U16Format(const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::u16string s = U16VFormat(fmt, ap);
    va_end(ap);
    return s;
}

// Formats in full before checking the buffer; a null buffer or zero cap gives -1.
int U16VPrintf(char16_t* buf, size_t cap, const char16_t* fmt, va_list ap) {
    std::u16string s = U16VFormat(fmt, ap);
    if (!buf || cap == 0) return -1;
    uint32_t r = U16Copy(buf, cap, s);
    // Returns the length without the terminator, or -1 when truncated. Example: cap 4 and "12345"
    // leave "123" in buf and return -1.
    return r == 0 ? int(s.size()) : -1;
}

int U16Printf(char16_t* buf, size_t cap, const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = U16VPrintf(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace kivo::platform
