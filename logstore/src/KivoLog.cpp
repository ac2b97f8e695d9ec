/*
 * Holds CKivoLog's folder, path and time-stamp helpers. They pick the two folder levels below the
 * common application-data folder from the registry, build the paths of raw, daily and yearly
 * files, and parse, check and shift the time stamps kept in those files. DetermineLogFolder reads
 * the LogDir value and splits it with DivideString, falling back to the default levels. In reader
 * mode it then composes m_szLogDir, while CreateLogDir creates the folders and stores their path.
 * GetLogFullPath builds every file name from m_szLogDir, so one of those two must run first.
 * ConvertStrToSystime tries a fixed-shape parse before a tokenized one, and both give a fixed
 * fallback stamp when the text is not a valid time.
 */
#include "KivoLogStore.h"

#include <cstring>
#include <string>

#include "TempLog.h"
#include "TotalizeLog.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/calendar.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

using kivo::platform::Files;
using kivo::platform::U16Copy;
using kivo::platform::U16Printf;

namespace {

bool Equals(const char16_t* a, const char16_t* b) { return kivo::platform::U16Compare(a, b) == 0; }

// A folder level that would leave the common application-data folder or name no folder at all.
bool IsUnsafeLevel(const char16_t* level, bool required) {
    // Only the first level is required; an empty second level is allowed.
    if (!level[0]) return required;
    // Refuses levels that step up a folder or nest deeper with a slash.
    if (Equals(level, u".") || Equals(level, u"..")) return true;
    for (const char16_t* p = level; *p; ++p)
        if (*p == u'/') return true;
    return false;
}

// Decimal conversion of a token as the C run time's wide atoi does (blanks, sign, digits; stops at the
// first other character). A value that does not fit a 16-bit field becomes 0xFFFF, which no check accepts.
WORD TokenToWord(const char16_t* p, const char16_t* end) {
    while (p < end && (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r' || *p == u'\v' || *p == u'\f'))
        ++p;
    bool negative = false;
    if (p < end && (*p == u'+' || *p == u'-')) negative = *p++ == u'-';
    uint32_t v = 0;
    for (; p < end && *p >= u'0' && *p <= u'9'; ++p) {
        v = v * 10 + uint32_t(*p - u'0');
        // Stops at the first value beyond 16 bits, so a long run of digits never overflows v.
        if (v > 0xFFFF) return 0xFFFF;
    }
    // A minus sign makes every non-zero value unusable; "-0" still gives 0.
    if (negative && v) return 0xFFFF;
    return WORD(v);
}

// Tokens of a time text, split as the wide strtok does: leading separators are skipped, the token ends at
// the next separator (which is consumed) or at the end.
class CTimeTokens {
public:
    // Keeps at most TIMETEXT_CHARS characters, so the rest of a line never reaches the tokens. A
    // null text gives no tokens.
    explicit CTimeTokens(const char16_t* text) {
        size_t n = 0;
        if (text)
            while (n < TIMETEXT_CHARS && text[n]) ++n;
        std::memcpy(m_sz, text ? text : u"", n * sizeof(char16_t));
        m_end = m_sz + n;
        m_pos = m_sz;
    }
    // The next token ending at separator sep; 0 when there is none.
    WORD Next(char16_t sep) {
        while (m_pos < m_end && *m_pos == sep) ++m_pos;
        // Returns 0 when only separators, or nothing, are left, so a missing field reads as 0.
        if (m_pos >= m_end) return 0;
        const char16_t* start = m_pos;
        while (m_pos < m_end && *m_pos != sep) ++m_pos;
        const char16_t* stop = m_pos;
        // Consumes the separator. For example, Next('/') on "//12/3" skips both leading slashes,
        // returns 12 and leaves "3".
        if (m_pos < m_end) ++m_pos;
        return TokenToWord(start, stop);
    }
    // Everything left.
    WORD Rest() {
        // Converts what is left with no separator, which is how the milliseconds after '.' are
        // read.
        if (m_pos >= m_end) return 0;
        WORD v = TokenToWord(m_pos, m_end);
        m_pos = m_end;
        return v;
    }

private:
    char16_t m_sz[TIMETEXT_CHARS + 1];
    const char16_t* m_pos;
    const char16_t* m_end;
};

// "yyyy/mm/dd,hh:mm:ss.mmm" exactly, as the store writes every stamp: the fields straight from the digits.
// False for any other text (which the tokenizing path then reads).
bool ParseWrittenStamp(const char16_t* s, SYSTEMTIME* t) {
    static_assert(TIMETEXT_CHARS == 23);
    // Read in order and stopped at the first character out of shape, so a shorter text is never read past
    // its end.
    auto digits = [s](size_t from, size_t count, WORD* out) {
        unsigned v = 0;
        for (size_t i = from; i < from + count; ++i) {
            const unsigned d = unsigned(s[i]) - u'0';
            if (d > 9) return false;
            v = v * 10 + d;
        }
        *out = WORD(v);
        return true;
    };
    // The text holds no weekday, so the field is zeroed.
    t->wDayOfWeek = 0;
    return digits(0, 4, &t->wYear) && s[4] == u'/' && digits(5, 2, &t->wMonth) && s[7] == u'/' &&
           digits(8, 2, &t->wDay) && s[10] == u',' && digits(11, 2, &t->wHour) && s[13] == u':' &&
           digits(14, 2, &t->wMinute) && s[16] == u':' && digits(17, 2, &t->wSecond) && s[19] == u'.' &&
           digits(20, 3, &t->wMilliseconds);
}

// A fixed stamp that IsValidTime accepts, so a caller always gets a usable time even from bad
// text.
void SetFallbackTime(SYSTEMTIME* t) {
    *t = SYSTEMTIME{};
    t->wYear = 2000;
    t->wMonth = 1;
    t->wDay = 1;
}

}  // namespace

// The critical section lives from here until the very end of the destructor.
CKivoLog::CKivoLog() { InitializeCriticalSection(&cs); }

CKivoLog::~CKivoLog() {
    KIVO_ENTER(1);
    // The worker thread is finalized and deleted before the handles are closed and the three log
    // objects are deleted.
    if (m_Thread) {
        m_Thread->Finalize();
        delete m_Thread;
        m_Thread = nullptr;
    }
    for (HANDLE* h : {&m_hTotalizeEvent, &m_hRecoveryRequest, &m_hRecoveryAck}) {
        if (*h) {
            CloseHandle(*h);
            *h = nullptr;
        }
    }
    delete m_TempLog;
    m_TempLog = nullptr;
    delete m_TotalizeLog;
    m_TotalizeLog = nullptr;
    delete m_ReadLog;
    m_ReadLog = nullptr;
    DeleteCriticalSection(&cs);
    KIVO_EXIT_VOID(1);
}

void CKivoLog::SetDefaultFolderLevels() {
    U16Copy(m_szMakerDir, KIVOLOG_DIRLEVEL_LEN, DEFAULT_MAKERDIR);
    U16Copy(m_szProductDir, KIVOLOG_DIRLEVEL_LEN, DEFAULT_PRODUCTDIR);
}

BOOL CKivoLog::DivideString(LPCWSTR lpszText, WCHAR chSeparator) {
    KIVO_ENTER(1);
    if (!lpszText) {
        KIVO_NULL_ARG(0, u"lpszText");
        SetDefaultFolderLevels();
        KIVO_EXIT(1, FALSE);
        return FALSE;
    }
    WCHAR first[KIVOLOG_DIRLEVEL_LEN] = {};
    WCHAR second[KIVOLOG_DIRLEVEL_LEN] = {};
    std::u16string_view text(lpszText);
    // Only the first two levels count. For example, "A\B\C" gives "A" and "B", and the third level
    // is dropped.
    size_t sep = text.find(chSeparator);
    std::u16string_view a = text.substr(0, sep);
    std::u16string_view b;
    if (sep != std::u16string_view::npos) {
        b = text.substr(sep + 1);
        b = b.substr(0, b.find(chSeparator));
    }
    U16Copy(first, KIVOLOG_DIRLEVEL_LEN, a);
    U16Copy(second, KIVOLOG_DIRLEVEL_LEN, b);
    // Both levels are checked before either is stored, so the result is either both new levels or
    // both defaults.
    if (IsUnsafeLevel(first, true) || IsUnsafeLevel(second, false)) {
        KIVO_TRACE(0, u"LogDir level not usable: \"%s\\%s\". Default folder used.", first, second);
        SetDefaultFolderLevels();
        KIVO_EXIT(1, FALSE);
        return FALSE;
    }
    U16Copy(m_szMakerDir, KIVOLOG_DIRLEVEL_LEN, first);
    U16Copy(m_szProductDir, KIVOLOG_DIRLEVEL_LEN, second);
    KIVO_EXIT(1, 0);
    return TRUE;
}

DWORD CKivoLog::DetermineLogFolder(DWORD dwMode) {
    KIVO_ENTER(1);
    WCHAR szLogDir[KIVOLOG_MAX_PATH + 1] = {};
    {
        CReg reg;
        DWORD ret = reg.OpenKey(REGKEY_KIVOLOG, KEY_READ);
        if (ret == ERROR_SUCCESS) {
            DWORD chars = KIVOLOG_MAX_PATH + 1;
            ret = reg.QueryStringValue(REGENTRY_LOGDIR, szLogDir, &chars);
        }
        // A missing key or value, or one that cannot be read, leaves the text empty, so the
        // default levels are used.
        if (ret != ERROR_SUCCESS) {
            szLogDir[0] = 0;
            KIVO_TRACE(0, u"Error in QueryStringValue(LogDir). code:%u", ret);
        }
    }
    if (szLogDir[0]) {
        // DivideString has already set the defaults when it fails, so its result is not needed
        // here.
        DivideString(szLogDir, u'\\');
    } else {
        SetDefaultFolderLevels();
    }
    KIVO_TRACE(0, u"m_szMakerDir:%s m_szProductDir:%s", m_szMakerDir, m_szProductDir);

    DWORD ret = ERROR_SUCCESS;
    // Reader mode composes m_szLogDir with a trailing separator. Writer mode leaves it to
    // CreateLogDir. Any other mode gives 87, though the levels are set either way.
    if (dwMode == KIVOLOG_MODE_READER) {
        std::u16string common = kivo::platform::ToUtf16(kivo::platform::CommonAppDataDir());
        if (common.empty()) {
            ret = ERROR_PATH_NOT_FOUND;
        } else if (U16Printf(m_szLogDir, KIVOLOG_MAX_PATH, u"%s\\%s\\%s\\", common.c_str(), m_szMakerDir,
                             m_szProductDir) < 0) {
            // A path that does not fit is emptied rather than kept cut short.
            m_szLogDir[0] = 0;
            ret = ERROR_FILENAME_EXCED_RANGE;
        }
    } else if (dwMode != KIVOLOG_MODE_WRITER) {
        ret = ERROR_INVALID_PARAMETER;
    }
    KIVO_EXIT(1, ret);
    return ret;
}

DWORD CKivoLog::CreateLogDir() {
    KIVO_ENTER(1);
    std::u16string common = kivo::platform::ToUtf16(kivo::platform::CommonAppDataDir());
    if (common.empty()) {
        KIVO_TRACE(0, u"Error in CommonAppDataDir().");
        KIVO_EXIT(1, ERROR_PATH_NOT_FOUND);
        return ERROR_PATH_NOT_FOUND;
    }
    WCHAR szLogDir[KIVOLOG_MAX_PATH];
    // This path has no trailing separator, unlike the one DetermineLogFolder composes in reader
    // mode.
    if (U16Printf(szLogDir, KIVOLOG_MAX_PATH, u"%s\\%s\\%s", common.c_str(), m_szMakerDir, m_szProductDir) < 0) {
        KIVO_TRACE(0, u"Log folder name too long.");
        KIVO_EXIT(1, ERROR_FILENAME_EXCED_RANGE);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    // One call creates the data folder and both levels (existing ones are no error).
    DWORD ret = Files()->MakeDirs(szLogDir);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in MakeDirs(%s). code:%u", szLogDir, ret);
        KIVO_EXIT(1, ret);
        return ret;
    }
    // Every raw-file write calls this while the worker reads the folder name: it is only ever written
    // when it changes (the first time).
    if (kivo::platform::U16Compare(m_szLogDir, szLogDir) != 0) U16Copy(m_szLogDir, KIVOLOG_MAX_PATH, szLogDir);
    KIVO_EXIT(1, 0);
    return ERROR_SUCCESS;
}

BOOL CKivoLog::GetLogFullPath(DWORD dwKind, const SYSTEMTIME* lpTime, LPWSTR lpszBuffer, DWORD dwSize,
                              BOOL bCreateFolder) {
    KIVO_ENTER(1);
    if (!lpTime || !lpszBuffer) {
        KIVO_NULL_ARG(0, lpTime ? u"lpszBuffer" : u"lpTime");
        KIVO_EXIT(1, 1);
        return FALSE;
    }
    if (dwSize == 0) {
        KIVO_EXIT(1, 1);
        return FALSE;
    }
    const unsigned y = lpTime->wYear, m = lpTime->wMonth, d = lpTime->wDay;
    // n stays -1 for an unknown kind or for a daily folder that could not be named or made, which
    // gives FALSE and an empty buffer.
    int n = -1;
    switch (dwKind) {
        case LOGFILE_RAW:
            // Raw files sit directly in the log folder and are named by prefix and the date's
            // digits.
            n = U16Printf(lpszBuffer, dwSize, u"%s\\%s%04u%02u%02u%s", m_szLogDir, LOGFILE_RAW_PREFIX, y, m, d,
                          LOGFILE_EXT);
            break;
        case LOGFILE_DAILY: {
            WCHAR szFolder[KIVOLOG_MAX_PATH];
            // Daily files go into a subfolder named by the four-digit year.
            if (U16Printf(szFolder, KIVOLOG_MAX_PATH, u"%s\\%04u", m_szLogDir, y) < 0) break;
            if (bCreateFolder) {
                DWORD ret = Files()->MakeDirs(szFolder);
                // A MakeDirs failure is ignored when the folder exists anyway.
                if (ret != ERROR_SUCCESS && !Files()->IsDirectory(szFolder)) {
                    KIVO_TRACE(0, u"Error in MakeDirs(%s). code:%u", szFolder, ret);
                    break;
                }
            }
            n = U16Printf(lpszBuffer, dwSize, u"%s\\%s%04u%02u%02u%s", szFolder, LOGFILE_DAILY_PREFIX, y, m, d,
                          LOGFILE_EXT);
            break;
        }
        case LOGFILE_YEARLY:
            // Yearly files sit in the log folder, named by the year alone.
            n = U16Printf(lpszBuffer, dwSize, u"%s\\%s%04u%s", m_szLogDir, LOGFILE_YEARLY_PREFIX, y, LOGFILE_EXT);
            break;
        default:
            KIVO_TRACE(0, u"Unknown log file kind: %u", dwKind);
            break;
    }
    if (n < 0) {
        lpszBuffer[0] = 0;
        KIVO_EXIT(1, 1);
        return FALSE;
    }
    KIVO_EXIT(1, 0);
    return TRUE;
}

void CKivoLog::ParseDate(LPCWSTR lpszText, SYSTEMTIME* lpTime) {
    if (!lpTime) {
        KIVO_NULL_ARG(0, u"lpTime");
        return;
    }
    *lpTime = SYSTEMTIME{};
    CTimeTokens tok(lpszText);
    // Only the date part is read, so the time fields stay 0. An invalid date gives the fallback
    // stamp.
    lpTime->wYear = tok.Next(u'/');
    lpTime->wMonth = tok.Next(u'/');
    lpTime->wDay = tok.Next(u',');
    if (!IsValidTime(lpTime)) SetFallbackTime(lpTime);
}

void CKivoLog::ConvertStrToSystime(LPCWSTR lpszText, SYSTEMTIME* lpTime) {
    if (!lpTime) {
        KIVO_NULL_ARG(0, u"lpTime");
        return;
    }
    // The fast path is taken only when the shape and the values are both valid. A well-shaped text
    // with, for example, month 13 goes on to the tokenized path, which then gives the fallback.
    if (lpszText && ParseWrittenStamp(lpszText, lpTime) && IsValidTime(lpTime)) return;
    *lpTime = SYSTEMTIME{};
    CTimeTokens tok(lpszText);
    lpTime->wYear = tok.Next(u'/');
    lpTime->wMonth = tok.Next(u'/');
    lpTime->wDay = tok.Next(u',');
    // An invalid date invalidates the whole stamp.
    if (!IsValidTime(lpTime)) {
        SetFallbackTime(lpTime);
        return;
    }
    // A missing time token reads as 0, so a text with a date alone becomes midnight of that date.
    lpTime->wHour = tok.Next(u':');
    lpTime->wMinute = tok.Next(u':');
    lpTime->wSecond = tok.Next(u'.');
    lpTime->wMilliseconds = tok.Rest();
    if (!IsValidTime(lpTime)) SetFallbackTime(lpTime);
}

BOOL CKivoLog::IsValidTime(const SYSTEMTIME* t) {
    if (!t) return FALSE;
    // Years run from 1601 to 9999. The day is only checked against 31, not against the length of
    // its month.
    return t->wYear > 1600 && t->wYear < 10000 && t->wMonth >= 1 && t->wMonth <= 12 && t->wDay >= 1 &&
           t->wDay <= 31 && t->wHour < 24 && t->wMinute < 60 && t->wSecond < 60 && t->wMilliseconds < 1000;
}

BOOL CKivoLog::IsTimeSet(const SYSTEMTIME* t) {
    if (!t) return FALSE;
    // Seconds and milliseconds are not looked at, so a stamp zero in all the other fields counts
    // as unset.
    return t->wYear || t->wMonth || t->wDay || t->wHour || t->wMinute;
}

int CKivoLog::CompareDate(const SYSTEMTIME* a, const SYSTEMTIME* b) {
    return kivo::platform::CompareTimes(*a, *b, kivo::platform::TimeField::kDay);
}

int CKivoLog::CompareMinute(const SYSTEMTIME* a, const SYSTEMTIME* b) {
    return kivo::platform::CompareTimes(*a, *b, kivo::platform::TimeField::kMinute);
}

int CKivoLog::CompareTime(const SYSTEMTIME* a, const SYSTEMTIME* b) {
    return kivo::platform::CompareTimes(*a, *b, kivo::platform::TimeField::kMillisecond);
}

BOOL CKivoLog::AddMinutes(SYSTEMTIME* lpTime, LONG lMinutes) {
    if (!lpTime) {
        KIVO_NULL_ARG(0, u"lpTime");
        return FALSE;
    }
    return kivo::platform::AddMinutes(lpTime, lMinutes) ? TRUE : FALSE;
}

WORD CKivoLog::MonthDaysFromYMD(const SYSTEMTIME* lpTime) {
    if (!lpTime) {
        KIVO_NULL_ARG(0, u"lpTime");
        return 0;
    }
    const WORD month = lpTime->wMonth;
    // Month 0 gives 0 with no trace; months above 12 give 31 and are traced.
    if (month == 0) return 0;
    if (month > 12) {
        KIVO_TRACE(0, u"CKivoLog::MonthDaysFromYMD: Invalid wMonth: %u. default return 31.", unsigned(month));
        return 31;
    }
    return WORD(kivo::platform::DaysInMonth(lpTime->wYear, month));
}

void CKivoLog::OffsetDay(const SYSTEMTIME* lpIn, SYSTEMTIME* lpOut, LONG lDays) {
    if (!lpIn || !lpOut) {
        KIVO_NULL_ARG(0, lpIn ? u"lpOut" : u"lpIn");
        return;
    }
    SYSTEMTIME t = *lpIn;
    // The time fields are cleared, so the result is midnight of the shifted date. The weekday is
    // zeroed, not computed.
    t.wDayOfWeek = t.wHour = t.wMinute = t.wSecond = t.wMilliseconds = 0;
    unsigned year = t.wYear, month = t.wMonth, day = t.wDay;
    kivo::platform::AddDays(&year, &month, &day, lDays);
    t.wYear = WORD(year);
    t.wMonth = WORD(month);
    t.wDay = WORD(day);
    *lpOut = t;
}

WORD CKivoLog::DayOfWeek(const SYSTEMTIME* lpTime) {
    if (!lpTime) {
        KIVO_NULL_ARG(0, u"lpTime");
        return 0;
    }
    return WORD(kivo::platform::DayOfWeek(lpTime->wYear, lpTime->wMonth, lpTime->wDay));
}

void CKivoLog::FormatTimeText(const SYSTEMTIME* t, LPWSTR lpszText) {
    // The stamp is copied into at most KIVOLOG_TIMETEXT_LEN characters of the caller's buffer,
    // which must have that room.
    U16Copy(lpszText, KIVOLOG_TIMETEXT_LEN, kivo::platform::TimeText(*t));
}

void CKivoLog::FormatDateText(const SYSTEMTIME* t, LPWSTR lpszText) {
    U16Copy(lpszText, KIVOLOG_TIMETEXT_LEN, kivo::platform::DateText(*t));
}
