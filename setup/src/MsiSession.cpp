// The installer-session stand-in: properties and the condition evaluator.
#include "kivo/setup/MsiSession.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>

#include "kivo/platform/text.h"

using kivo::platform::U16CompareNoCase;

// The handle type points at this struct. MsiCreateSession makes it with new and MsiCloseSession
// frees it with delete. Because setting an empty value erases the entry, a missing property and an
// empty one read the same.
struct KivoMsiSession {
    // Property names are case-sensitive, as the installer's are.
    std::map<std::u16string, std::u16string> props;
};

namespace {

// Only spaces and tabs are stripped. A newline or other whitespace stays, so IsIdentifier and
// AsInteger reject the text.
std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
    return s;
}

// A whole decimal integer (optional sign), else nothing.
std::optional<long long> AsInteger(std::u16string_view s) {
    s = Trim(s);
    bool neg = false;
    if (!s.empty() && (s.front() == u'-' || s.front() == u'+')) {
        neg = s.front() == u'-';
        s.remove_prefix(1);
    }
    // At most 18 digits keeps v * 10 + digit inside long long, so there is no overflow. A 19-digit
    // number, a lone sign or an empty string is not an integer and is then compared as text or
    // rejected.
    if (s.empty() || s.size() > 18) return std::nullopt;
    long long v = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9') return std::nullopt;
        v = v * 10 + (c - u'0');
    }
    return neg ? -v : v;
}

// Accepts letters, digits, underscore and dot, but not a leading digit: "UILevel" passes, "2x" and
// "" fail.
bool IsIdentifier(std::u16string_view s) {
    if (s.empty()) return false;
    for (char16_t c : s) {
        bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' ||
                  c == u'.';
        if (!ok) return false;
    }
    return !(s.front() >= u'0' && s.front() <= u'9');
}

std::u16string Property(const KivoMsiSession* s, std::u16string_view name) {
    auto it = s->props.find(std::u16string(name));
    return it == s->props.end() ? std::u16string() : it->second;
}

}  // namespace

extern "C" {

MSIHANDLE MsiCreateSession(int uiLevel) {
    auto* s = new (std::nothrow) KivoMsiSession;
    if (!s) return nullptr;
    // The level is stored as decimal text, so 5 becomes "5" and the evaluator compares it as an
    // integer.
    s->props[u"UILevel"] = kivo::platform::ToUtf16(std::to_string(uiLevel));
    return s;
}

MSIHANDLE MsiOpenPackageSession(void) {
    // A full interface only when someone can read the message: standard error is a terminal and the
    // package front end was not told to ask nothing.
    const char* frontend = std::getenv("DEBIAN_FRONTEND");
    // An unset DEBIAN_FRONTEND does not count as quiet.
    bool quiet = frontend && std::strcmp(frontend, "noninteractive") == 0;
    return MsiCreateSession(!quiet && ::isatty(STDERR_FILENO) ? INSTALLUILEVEL_FULL : INSTALLUILEVEL_NONE);
}

void MsiCloseSession(MSIHANDLE hInstall) { delete hInstall; }

UINT MsiSetPropertyW(MSIHANDLE hInstall, LPCWSTR name, LPCWSTR value) {
    if (!hInstall) return ERROR_INVALID_HANDLE;
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    // Erasing makes a bare "NAME" condition false afterwards.
    if (!value || !*value)
        hInstall->props.erase(name);
    else
        hInstall->props[name] = value;
    return ERROR_SUCCESS;
}

UINT MsiGetPropertyW(MSIHANDLE hInstall, LPCWSTR name, LPWSTR value, DWORD* cch) {
    if (!hInstall) return ERROR_INVALID_HANDLE;
    // value may be null only when *cch is 0, which is a length-only query.
    if (!name || !cch || (!value && *cch)) return ERROR_INVALID_PARAMETER;
    std::u16string v = Property(hInstall, name);
    DWORD cap = *cch;
    *cch = DWORD(v.size());
    // The terminator needs room too. For "5" with cap 1, this returns ERROR_MORE_DATA with *cch =
    // 1, and a retry with 2 succeeds.
    if (v.size() >= cap) {
        if (cap) value[0] = u'\0';
        return ERROR_MORE_DATA;
    }
    std::memcpy(value, v.c_str(), (v.size() + 1) * sizeof(char16_t));
    return ERROR_SUCCESS;
}

MSICONDITION MsiEvaluateConditionW(MSIHANDLE hInstall, LPCWSTR condition) {
    if (!hInstall || !condition) return MSICONDITION_ERROR;
    std::u16string_view c = Trim(condition);
    if (c.empty()) return MSICONDITION_NONE;

    // The two-character operators are tried first so "<=" is not split at "<", which would leave
    // "=2" as the value. Trace "UILevel > 2": only ">" is found, so lhs is "UILevel" and rhs is
    // "2".
    static constexpr const char16_t* kOps[] = {u"<>", u"<=", u">=", u"=", u"<", u">"};
    for (const char16_t* op : kOps) {
        size_t pos = c.find(op);
        if (pos == std::u16string_view::npos) continue;
        std::u16string_view lhs = Trim(c.substr(0, pos));
        std::u16string_view rhs = Trim(c.substr(pos + std::char_traits<char16_t>::length(op)));
        if (!IsIdentifier(lhs) || rhs.empty()) return MSICONDITION_ERROR;
        std::u16string left = Property(hInstall, lhs);
        std::u16string right(rhs);
        // A quoted value is text with its quotes removed. An unquoted one must be an integer, so
        // comparing with another property name is an error.
        if (right.size() >= 2 && right.front() == u'"' && right.back() == u'"')
            right = right.substr(1, right.size() - 2);
        else if (!AsInteger(right))
            return MSICONDITION_ERROR;
        int cmp;
        // A quoted "5" still parses here and compares numerically. With UILevel "5", "UILevel > 2"
        // gives 5 > 2, which is true; with UILevel "2" it is false.
        auto li = AsInteger(left), ri = AsInteger(right);
        if (li && ri)
            cmp = *li < *ri ? -1 : *li > *ri ? 1 : 0;
        else if (ri)
            return MSICONDITION_FALSE;   // a text property never compares with a number
        else
            cmp = left.compare(right) < 0 ? -1 : left.compare(right) > 0 ? 1 : 0;
        std::u16string_view o(op);
        bool r = o == u"=" ? cmp == 0 : o == u"<>" ? cmp != 0 : o == u"<" ? cmp < 0 : o == u">" ? cmp > 0
                 : o == u"<=" ? cmp <= 0 : cmp >= 0;
        return r ? MSICONDITION_TRUE : MSICONDITION_FALSE;
    }
    bool negate = false;
    // "NOT" matches in any case but needs a following space, so "NOTX" is taken as one name.
    if (c.size() > 4 && U16CompareNoCase(c.substr(0, 4), u"NOT ") == 0) {
        negate = true;
        c = Trim(c.substr(4));
    }
    if (!IsIdentifier(c)) return MSICONDITION_ERROR;
    bool set = !Property(hInstall, c).empty();
    return set != negate ? MSICONDITION_TRUE : MSICONDITION_FALSE;
}

}  // extern "C"
