/*
 * Implements the store's CSV file layer: opening store files, reading them line by line through a
 * windowed reader, splitting loaded lines into cells of a shared table, and turning cells into
 * numbers. LoadFile takes the file mutex, opens the file with OpenFile, then calls SeekCSVByLine
 * over a CCSVReader, whose Peek supplies the bytes. Each line goes to CCSVTable::Append, which
 * finds its cells with FindSeparator. The cell getters then read the main or sub table, and every
 * view they hand out is valid only until that table is next loaded or cleared. ReadLastLineTime
 * and AppendText work on files directly rather than through a table.
 */
#include "CSVOperator.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "KivoLogShared.h"
#include "kivo/platform/text.h"

// Peek's window and ReadLastLineTime's chunk are used as char16_t with no byte swapping, so the
// file's low-byte-first order must be the processor's own order.
static_assert(std::endian::native == std::endian::little, "store files are UTF-16LE as held in memory");

using kivo::platform::File;
using kivo::platform::Files;
using kivo::platform::OpenMode;

namespace {

constexpr char16_t kLF = u'\n';
constexpr char16_t kCR = u'\r';
// OpenFile writes this mark into a file that is opened for appending while empty, and every line
// read begins right after it, at offset 2.
constexpr BYTE kBOM[2] = {0xFF, 0xFE};
// Peek reads at least this much whenever it refills, and less only at the end of the file, so a
// typical line is served from memory without a read of its own.
constexpr size_t kReadWindow = 256 * 1024;
// OpenFile refuses a larger file with 110, so every offset and size after the open fits in 32
// bits.
constexpr ULONGLONG kMaxFileSize = 0xFFFFFFFFull;

// CR (13), LF (10) and the comma (44) are all at or below ',', so most characters are rejected by
// the first compare alone.
bool IsSeparator(char16_t c) { return c <= u',' && (c == u',' || c == kCR || c == kLF); }

// The position of the first character from `from` on that is a cell separator (comma, CR, LF) or, with
// lfOnly, an LF; n when there is none. Eight characters at a time where the processor can.
template <bool lfOnly>
size_t FindSeparator(const char16_t* p, size_t from, size_t n) {
    size_t i = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi16(short(kLF));
    const __m128i cr = _mm_set1_epi16(short(kCR));
    const __m128i comma = _mm_set1_epi16(short(u','));
    // The movemask yields two bits for each 16-bit lane, so halving the count of trailing zeros
    // gives the lane. For example, a hit in lane 3 sets bits 6 and 7, countr_zero returns 6, and
    // the result is i + 3.
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i hit = _mm_cmpeq_epi16(v, lf);
        if (!lfOnly) hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi16(v, cr), _mm_cmpeq_epi16(v, comma)));
        const unsigned mask = unsigned(_mm_movemask_epi8(hit));
        if (mask) return i + unsigned(std::countr_zero(mask)) / 2;
    }
#endif
    // Handles the last fewer-than-eight characters, or the whole range when SSE2 is absent.
    for (; i < n; ++i)
        if (lfOnly ? p[i] == kLF : IsSeparator(p[i])) return i;
    return n;
}

}  // namespace

void CCSVTable::Append(std::u16string_view text) {
    LineRec rec;
    rec.textBegin = m_text.size();
    rec.textLength = uint32_t(text.size());
    rec.cellBegin = m_cells.size();
    // A cell is a run of characters between separators (consecutive separators make no empty cell).
    const char16_t* p = text.data();
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const size_t end = FindSeparator<false>(p, i, n);
        // A cell is stored only when it is non-empty, with its offsets relative to the line. For
        // example, "a,,b\r" gives the ranges (0,1) and (3,1), and the CR at 4 adds nothing.
        if (end > i) m_cells.push_back(CCSVLine::Range{uint32_t(i), uint32_t(end - i)});
        // Steps over the separator. When none was found, end is n and the loop ends.
        i = end + 1;
    }
    rec.cellCount = uint32_t(m_cells.size() - rec.cellBegin);
    m_text.append(text);
    m_lines.push_back(rec);
}

void CCSVTable::AppendAll(CCSVTable& other) {
    // For an empty table the buffers are swapped, not copied. The other table gets this one's
    // empty buffers, which Clear then empties while keeping their capacity.
    if (m_lines.empty()) {
        m_text.swap(other.m_text);
        m_lines.swap(other.m_lines);
        m_cells.swap(other.m_cells);
    } else {
        const size_t textBase = m_text.size(), cellBase = m_cells.size();
        m_text.append(other.m_text);
        m_cells.insert(m_cells.end(), other.m_cells.begin(), other.m_cells.end());
        m_lines.reserve(m_lines.size() + other.m_lines.size());
        for (LineRec l : other.m_lines) {
            // Only the line's offsets into the shared text and cell table move. Cell ranges are
            // relative to their line, so they need no change.
            l.textBegin += textBase;
            l.cellBegin += cellBase;
            m_lines.push_back(l);
        }
    }
    other.Clear();
}

DWORD CCSVReader::Peek(ULONGLONG offset, size_t want, const BYTE** data, size_t* avail) {
    *data = nullptr;
    *avail = 0;
    // Past the end, success comes back with no data; callers take fewer than 2 available bytes as
    // the end of the file.
    if (offset >= m_size) return ERROR_SUCCESS;
    const ULONGLONG left = m_size - offset;
    if (want > left) want = size_t(left);
    // The current window is reused only when it holds the whole asked span; otherwise a new window
    // starts exactly at offset.
    if (offset < m_windowStart || offset + want > m_windowStart + m_windowBytes) {
        // For example, with a 1000-byte file, offset 2 and want 508: left is 998, and n = min(998,
        // max(262144, 508)) = 998.
        const size_t n = size_t(std::min<ULONGLONG>(left, std::max(kReadWindow, want)));
        // Rounds up so that an odd byte count still fits in whole characters.
        m_window.resize((n + 1) / 2);
        size_t got = 0;
        DWORD ret = m_file->ReadAt(offset, m_window.data(), n, &got);
        // The window is set to the new read even when the read fails, so bytes of the previous
        // window are never served for this offset.
        m_windowBytes = got;
        m_windowStart = offset;
        if (ret != ERROR_SUCCESS) return ret;
    }
    *data = reinterpret_cast<const BYTE*>(m_window.data()) + (offset - m_windowStart);
    *avail = size_t(m_windowStart + m_windowBytes - offset);
    return ERROR_SUCCESS;
}

CCSVOperator::~CCSVOperator() = default;

DWORD CCSVOperator::InitializeFileMutex() {
    KIVO_ENTER(1);
    DWORD ret = m_FileMutex.Initialize(KIVOLOG_FILE_MUTEX, KIVOLOG_FILE_MUTEX_TIMEOUT);
    if (ret != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in m_FileMutex.Initialize(). code:%u", ret);
    KIVO_EXIT(1, ret);
    return ret;
}

std::unique_ptr<File> CCSVOperator::OpenFile(LPCWSTR lpszPath, BOOL bForAppend, DWORD* lpdwError,
                                             ULONGLONG* lpdwSize) {
    KIVO_ENTER(1);
    DWORD dummyError = 0;
    ULONGLONG dummySize = 0;
    // References to local dummies let the body write the error and size unconditionally when the
    // caller passes null.
    DWORD& err = lpdwError ? *lpdwError : dummyError;
    ULONGLONG& size = lpdwSize ? *lpdwSize : dummySize;
    err = ERROR_SUCCESS;
    size = 0;
    if (!lpszPath) {
        KIVO_NULL_ARG(0, u"lpszPath");
        err = ERROR_INVALID_PARAMETER;
        KIVO_EXIT(1, err);
        return nullptr;
    }
    std::unique_ptr<File> file;
    err = Files()->OpenFile(lpszPath, bForAppend ? OpenMode::kAppend : OpenMode::kRead, &file);
    if (err == ERROR_SUCCESS) err = file->Size(&size);
    if (err == ERROR_SUCCESS && size > kMaxFileSize) err = ERROR_OPEN_FAILED;
    if (err == ERROR_SUCCESS) {
        if (bForAppend) {
            // Only an empty file gets the mark. If its write fails part-way, the file is cut back
            // to 0 bytes so no half mark stays at its start.
            if (size == 0) {
                size_t written = 0;
                err = file->Append(kBOM, sizeof kBOM, &written);
                if (err != ERROR_SUCCESS && written) file->Truncate(0);
                if (err == ERROR_SUCCESS) size = sizeof kBOM;
            }
        } else if (size <= sizeof kBOM) {
            err = ERROR_FILE_NOT_FOUND;
        }
    }
    if (err != ERROR_SUCCESS) {
        file.reset();
        if (err != ERROR_FILE_NOT_FOUND) KIVO_TRACE(0, u"Error in OpenFile(%s). code:%u", lpszPath, err);
        KIVO_EXIT(1, err);
        return nullptr;
    }
    KIVO_EXIT(1, 0);
    return file;
}

DWORD CCSVOperator::SeekCSVByLine(CCSVReader& reader, LPWSTR lpszFilebuffer, DWORD dwBufferBytes,
                                  ULONGLONG* pdwSeekSize, size_t* lpLength) {
    if (!pdwSeekSize || !lpszFilebuffer) {
        KIVO_NULL_ARG(0, pdwSeekSize ? u"lpszFilebuffer" : u"pdwSeekSize");
        return ERROR_INVALID_PARAMETER;
    }
    // At least one character's room is needed for the terminating NUL.
    if (dwBufferBytes < 2) return ERROR_OPEN_FAILED;
    // Whole characters that fit before the NUL. For example, a 512-byte buffer holds at most 255
    // characters.
    const size_t maxChars = (dwBufferBytes - 2) / 2;
    const BYTE* data = nullptr;
    size_t avail = 0;
    DWORD ret = reader.Peek(*pdwSeekSize, maxChars * 2, &data, &avail);
    if (ret != ERROR_SUCCESS) return ret;
    const size_t chars = std::min(avail / 2, maxChars);
    // Find the LF among what one read of the buffer would give (the window holds whole characters at
    // even offsets of an allocation, so it can be read as UTF-16 in place).
    const char16_t* text = reinterpret_cast<const char16_t*>(data);
    const size_t lf = FindSeparator<true>(text, 0, chars);
    // The LF is within reach: the line is copied up to it, its CR included, and the position moves
    // past the LF's two bytes.
    if (lf != chars) {
        std::memcpy(lpszFilebuffer, text, lf * 2);
        lpszFilebuffer[lf] = 0;
        if (lpLength) *lpLength = lf;
        *pdwSeekSize += (lf + 1) * 2;
        return ERROR_SUCCESS;
    }
    // No LF: keep what was read (cut) and skip the rest of the line up to its LF.
    if (chars) std::memcpy(lpszFilebuffer, text, chars * 2);
    lpszFilebuffer[chars] = 0;
    if (lpLength) *lpLength = chars;
    *pdwSeekSize += chars * 2;
    // The rest of a long line is stepped over two bytes at a time, mostly served from the window.
    // If the file ends first, the result is 234.
    for (;;) {
        ret = reader.Peek(*pdwSeekSize, 2, &data, &avail);
        if (ret != ERROR_SUCCESS) return ret;
        if (avail < 2) return ERROR_MORE_DATA;
        char16_t c;
        std::memcpy(&c, data, 2);
        *pdwSeekSize += 2;
        if (c == kLF) return ERROR_SUCCESS;
    }
}

DWORD CCSVOperator::LoadFile(LPCWSTR lpszPath, DWORD dwFirstLine, DWORD dwTable, HANDLE hAbort) {
    KIVO_ENTER(1);
    CCSVTable& table = Table(dwTable);
    // The table is emptied before any check, so a failed load never leaves the previous file's
    // lines behind.
    table.Clear();
    if (!lpszPath) {
        KIVO_NULL_ARG(0, u"lpszPath");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    // Lines are numbered from 1, so 0 names no line.
    if (dwFirstLine == 0) KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));

    DWORD ret = m_FileMutex.Lock(hAbort);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_FileMutex.Lock(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    ULONGLONG size = 0;
    std::unique_ptr<File> file = OpenFile(lpszPath, FALSE, &ret, &size);
    if (!file) {
        m_FileMutex.Unlock();
        KIVO_RETURN(1, ret);
    }

    CCSVReader reader(file.get(), size);
    // Assumes lines of about 128 bytes; the reserve is only a hint, and the table grows beyond it
    // as needed.
    table.Reserve(size_t(size / 128), size_t(size / 2));   // rough: lines of 64 characters
    WCHAR buffer[KIVOLOG_READ_BYTES / 2];
    buffer[0] = 0;
    size_t length = 0;
    // Reading starts after the two-byte mark.
    ULONGLONG pos = sizeof kBOM;
    // Skip to line dwFirstLine; that line is the first to keep.
    for (DWORD i = 1; !kivolog::IsRecovery(); ++i) {
        ret = SeekCSVByLine(reader, buffer, sizeof buffer, &pos, &length);
        if (ret != ERROR_SUCCESS) break;
        // The line just read is line dwFirstLine, which stays in buffer for the first Append
        // below. The check comes before the end-of-file test so that a wanted last line still
        // counts.
        if (i >= dwFirstLine) break;
        if (pos >= size) {
            ret = ERROR_INVALID_PARAMETER;   // fewer lines than asked for
            break;
        }
    }
    if (ret == ERROR_SUCCESS && !kivolog::IsRecovery()) {
        table.Append(std::u16string_view(buffer, length));
        while (pos < size && !kivolog::IsRecovery()) {
            // A read error ends the collection; what was collected is kept.
            if (SeekCSVByLine(reader, buffer, sizeof buffer, &pos, &length) != ERROR_SUCCESS) break;
            table.Append(std::u16string_view(buffer, length));
        }
    }
    // The file is closed before the mutex is released, so no other process opens it while it is
    // still held here.
    file.reset();
    m_FileMutex.Unlock();
    // A recovery that began during the load overrides any other result.
    if (kivolog::IsRecovery()) ret = ERROR_OPERATION_ABORTED;
    if (ret != ERROR_SUCCESS) table.Clear();
    KIVO_RETURN(1, ret);
}

bool CCSVOperator::GetStringView(DWORD dwLine, DWORD dwColumn, DWORD dwTable, std::u16string_view* lpView) const {
    CCSVLine line;
    std::u16string_view cell;
    if (!Table(dwTable).Line(dwLine, &line) || !line.Cell(dwColumn, &cell)) return false;
    if (!cell.empty() && cell.front() == u'"') {
        cell.remove_prefix(1);
        // Drops the last character without checking that it is a quote. A cell of a lone quote
        // becomes empty.
        if (!cell.empty()) cell.remove_suffix(1);
    }
    *lpView = cell;
    return true;
}

std::unique_ptr<WCHAR[]> CCSVOperator::GetString(DWORD dwLine, DWORD dwColumn, DWORD dwTable) {
    std::u16string_view cell;
    if (!GetStringView(dwLine, dwColumn, dwTable, &cell)) return nullptr;
    // A failed allocation gives null, the same result as a missing cell.
    std::unique_ptr<WCHAR[]> copy(new (std::nothrow) WCHAR[cell.size() + 1]);
    if (!copy) {
        KIVO_TRACE(0, u"KIVOLOG: Cannot Allocate lpszStrBuff!");
        return nullptr;
    }
    std::memcpy(copy.get(), cell.data(), cell.size() * sizeof(WCHAR));
    copy[cell.size()] = 0;
    return copy;
}

ULONGLONG CellToULONGLONG(std::u16string_view cell) {
    ULONGLONG v = 0;
    size_t i = 0;
    // Nineteen digits cannot overflow; only longer numbers need the saturating path.
    for (const size_t fast = std::min<size_t>(cell.size(), 19); i < fast; ++i) {
        const unsigned d = unsigned(cell[i]) - u'0';
        // Stops at the first non-digit with the value so far. An empty cell or a leading non-digit
        // gives 0.
        if (d > 9) return v;
        v = v * 10 + d;
    }
    for (; i < cell.size(); ++i) {
        const unsigned d = unsigned(cell[i]) - u'0';
        if (d > 9) break;
        if (v > (~0ull - d) / 10) return ~0ull;
        v = v * 10 + d;
    }
    return v;
}

bool CellToNumber(std::u16string_view cell, ULONGLONG max, ULONGLONG* value) {
    // A number of more than 20 digits cannot fit in 64 bits.
    if (cell.empty() || cell.size() > 20) return false;
    ULONGLONG v = 0;
    for (char16_t c : cell) {
        const unsigned d = unsigned(c) - u'0';
        // This test is the same as v * 10 + d <= max. For example, with max 65535, v 6553 and d 6,
        // (65535 - 6) / 10 = 6552 < 6553, so 65536 is refused.
        if (d > 9 || v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

BOOL CCSVOperator::GetDWORD(DWORD dwLine, DWORD dwColumn, DWORD* lpdwValue) const {
    CCSVLine line;
    std::u16string_view cell;
    if (!lpdwValue || !m_mapMain.Line(dwLine, &line) || !line.Cell(dwColumn, &cell)) return FALSE;
    const ULONGLONG v = CellToULONGLONG(cell);
    *lpdwValue = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(v);
    return TRUE;
}

BOOL CCSVOperator::GetULONGLONG(DWORD dwLine, DWORD dwColumn, ULONGLONG* lpullValue) const {
    CCSVLine line;
    std::u16string_view cell;
    if (!lpullValue || !m_mapMain.Line(dwLine, &line) || !line.Cell(dwColumn, &cell)) return FALSE;
    *lpullValue = CellToULONGLONG(cell);
    return TRUE;
}

DWORD CCSVOperator::ReadLastLineTime(LPCWSTR lpszPath, LPWSTR lpszText, DWORD dwCount, HANDLE hAbort) {
    KIVO_ENTER(1);
    if (!lpszPath || !lpszText) {
        KIVO_NULL_ARG(0, lpszPath ? u"lpszText" : u"lpszPath");
        KIVO_RETURN(1, DWORD(ERROR_INVALID_PARAMETER));
    }
    // The output is emptied first, so every failure leaves an empty text.
    if (dwCount) lpszText[0] = 0;
    DWORD ret = m_FileMutex.Lock(hAbort);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in m_FileMutex.Lock(). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    ULONGLONG size = 0;
    std::unique_ptr<File> file = OpenFile(lpszPath, FALSE, &ret, &size);
    BYTE chunk[KIVOLOG_READ_BYTES];
    size_t got = 0;
    if (file) {
        // Takes the last KIVOLOG_READ_BYTES bytes, or everything after the mark when the file is
        // smaller.
        ULONGLONG start = size > KIVOLOG_READ_BYTES + sizeof kBOM ? size - KIVOLOG_READ_BYTES : sizeof kBOM;
        // Rounds an odd start up. For example, with a size of 1001 and 512-byte reads, start 489
        // becomes 490.
        if (start & 1) ++start;   // stay on character boundaries
        ret = file->ReadAt(start, chunk, sizeof chunk, &got);
        file.reset();
    }
    m_FileMutex.Unlock();
    if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);

    const size_t chars = got / 2;
    std::u16string text(chars, u'\0');
    std::memcpy(text.data(), chunk, chars * 2);
    const size_t lastLF = text.rfind(kLF);
    if (lastLF == std::u16string::npos) KIVO_RETURN(1, DWORD(ERROR_FILE_NOT_FOUND));
    text.resize(lastLF);   // what follows the last LF is no complete line
    // With no earlier LF, the chunk's first character is taken as the start of the line.
    const size_t prevLF = text.rfind(kLF);
    std::u16string_view line(text);
    if (prevLF != std::u16string::npos) line.remove_prefix(prevLF + 1);
    // Copies at most dwCount - 1 characters. When the count does not cut it off, the line's CR
    // comes along.
    kivo::platform::U16Copy(lpszText, dwCount, line.substr(0, dwCount ? dwCount - 1 : 0));
    KIVO_RETURN(1, DWORD(ERROR_SUCCESS));
}

DWORD CCSVOperator::AppendText(File* file, std::u16string_view text, const ULONGLONG* lpKnownSize) {
    ULONGLONG before = 0;
    DWORD ret = ERROR_SUCCESS;
    if (lpKnownSize)
        before = *lpKnownSize;
    else
        ret = file->Size(&before);
    if (ret != ERROR_SUCCESS) return ret;
    size_t written = 0;
    ret = file->Append(text.data(), text.size() * sizeof(char16_t), &written);
    if (ret != ERROR_SUCCESS && written) {
        // The cut's own result is only traced, and the caller gets the write error.
        DWORD cut = file->Truncate(before);
        KIVO_TRACE(0, u"Write failed after %u of %u bytes; file cut back to %llu bytes (code:%u).", unsigned(written),
                   unsigned(text.size() * sizeof(char16_t)), before, cut);
    }
    return ret;
}
