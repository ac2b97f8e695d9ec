// CCSVOperator: the file layer every store file shares.
//
// Store files are UTF-16LE text with the byte-order mark FF FE and CR LF line ends; fields are separated
// by commas and string fields are enclosed in double quotes. Every open of a store file happens while
// holding the cross-process file mutex "KivoLogFileAccess", for the time of one open-read/write-close.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KivoLogDef.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/file.h"
#include "kivo/platform/types.h"

// A loaded line as seen through its table: its text and its cells, numbered from 1. A view: valid until the
// table changes.
class CCSVLine {
public:
    struct Range {
        uint32_t begin;    // from the start of the line
        uint32_t length;
    };

    CCSVLine() = default;
    CCSVLine(std::u16string_view text, const Range* cells, uint32_t count)
        : m_text(text), m_cells(cells), m_count(count) {}

    size_t CellCount() const { return m_count; }
    // Cell of column col (from 1), or false when the line has no such cell.
    bool Cell(DWORD col, std::u16string_view* cell) const {
        if (col == 0 || col > m_count) return false;
        const Range& r = m_cells[col - 1];
        *cell = m_text.substr(r.begin, r.length);
        return true;
    }
    std::u16string_view Text() const { return m_text; }

private:
    std::u16string_view m_text;
    const Range* m_cells = nullptr;
    uint32_t m_count = 0;
};

// Lines numbered from 1 in load order, each split into cells at commas: consecutive separators count as
// one, so no cell is empty; the CR (and LF) of the line end separate too and never end up in a cell.
// All lines share one text buffer and one cell table, so loading a file costs no allocation per line.
class CCSVTable {
public:
    size_t LineCount() const { return m_lines.size(); }
    bool Empty() const { return m_lines.empty(); }
    // Line number line (from 1), or false when there is none.
    bool Line(DWORD line, CCSVLine* out) const {
        if (line < 1 || line > m_lines.size()) return false;
        const LineRec& l = m_lines[line - 1];
        *out = CCSVLine(std::u16string_view(m_text).substr(l.textBegin, l.textLength), m_cells.data() + l.cellBegin,
                        l.cellCount);
        return true;
    }
    void Clear() {
        m_text.clear();
        m_lines.clear();
        m_cells.clear();
    }
    // Bytes of memory the table keeps, in use or not.
    size_t HeldBytes() const {
        return m_text.capacity() * sizeof(char16_t) + m_lines.capacity() * sizeof(LineRec) +
               m_cells.capacity() * sizeof(CCSVLine::Range);
    }
    // Empties the table and gives its memory back (Clear keeps it for the next load).
    void Release() {
        std::u16string().swap(m_text);
        decltype(m_lines)().swap(m_lines);
        decltype(m_cells)().swap(m_cells);
    }
    // Adds a line after the last one.
    void Append(std::u16string_view text);
    // Moves every line of other after this table's last line; other is left empty.
    void AppendAll(CCSVTable& other);
    void Reserve(size_t lines, size_t chars) {
        m_lines.reserve(lines);
        m_text.reserve(chars);
        m_cells.reserve(lines * 16);
    }

private:
    struct LineRec {
        size_t textBegin;
        uint32_t textLength;
        uint32_t cellCount;
        size_t cellBegin;
    };
    std::u16string m_text;
    std::vector<LineRec> m_lines;
    std::vector<CCSVLine::Range> m_cells;
};

// Reads an open file through a window, so that line-by-line reading does not cost one read per line.
class CCSVReader {
public:
    CCSVReader(kivo::platform::File* file, ULONGLONG size) : m_file(file), m_size(size) {}
    ULONGLONG Size() const { return m_size; }
    // Makes the bytes at offset available (at least `want` bytes when the file has them); returns a pointer
    // to them and the number available through *avail. 0 or the read error.
    DWORD Peek(ULONGLONG offset, size_t want, const BYTE** data, size_t* avail);

private:
    kivo::platform::File* m_file;
    ULONGLONG m_size;
    std::vector<char16_t> m_window;   // whole characters: the window always starts at an even offset
    size_t m_windowBytes = 0;
    ULONGLONG m_windowStart = 0;
};

class CCSVOperator {
public:
    // Tables that LoadFile and GetString work on.
    enum : DWORD { TABLE_MAIN = 1, TABLE_SUB = 2 };

    CCSVOperator() = default;
    virtual ~CCSVOperator();
    CCSVOperator(const CCSVOperator&) = delete;
    CCSVOperator& operator=(const CCSVOperator&) = delete;

    // Opens a store file: for reading (an existing file; 2 when it holds no more than its byte-order
    // mark) or, with bForAppend, for reading and appending (created when missing; an empty file first
    // receives FF FE). *lpdwSize gets the size in bytes. Null on failure with the code in *lpdwError
    // (110 for a file above 4 GiB). The caller holds the file mutex.
    std::unique_ptr<kivo::platform::File> OpenFile(LPCWSTR lpszPath, BOOL bForAppend, DWORD* lpdwError,
                                                   ULONGLONG* lpdwSize);

    // Reads the line that starts at byte offset *pdwSeekSize into lpszFilebuffer (at most
    // dwBufferBytes - 2 bytes; the LF that ends it becomes the NUL, the CR stays) and moves *pdwSeekSize to
    // the start of the next line. A longer line is cut and the rest of it skipped (234 when the file ends
    // before its LF). 87 for a null buffer or position, 110 for a buffer below 2 bytes. *lpLength (optional)
    // gets the number of characters put in the buffer.
    DWORD SeekCSVByLine(CCSVReader& reader, LPWSTR lpszFilebuffer, DWORD dwBufferBytes, ULONGLONG* pdwSeekSize,
                        size_t* lpLength = nullptr);

    // Loads lines dwFirstLine ... end of file of a store file into a table (numbered from 1), under the
    // file mutex. 0; 87 when the file ends before line dwFirstLine; 995 when a recovery started; or the
    // lock, open or read error. A read error after line dwFirstLine only ends the load (lines kept).
    DWORD LoadFile(LPCWSTR lpszPath, DWORD dwFirstLine, DWORD dwTable, HANDLE hAbort);

    // A new copy of a cell (a cell that begins with a double quote loses its first and last character),
    // or null when the line or cell does not exist.
    std::unique_ptr<WCHAR[]> GetString(DWORD dwLine, DWORD dwColumn, DWORD dwTable);
    // The same as a view into the table (valid until the table changes).
    bool GetStringView(DWORD dwLine, DWORD dwColumn, DWORD dwTable, std::u16string_view* lpView) const;
    // A cell of the main table as an unsigned decimal number (conversion stops at the first non-digit).
    // TRUE, or FALSE when the cell does not exist.
    BOOL GetDWORD(DWORD dwLine, DWORD dwColumn, DWORD* lpdwValue) const;
    BOOL GetULONGLONG(DWORD dwLine, DWORD dwColumn, ULONGLONG* lpullValue) const;

    // The first characters (at most dwCount - 1) of the last complete line of a file: with a count of 24
    // its time text. 2 when the file is missing, empty or holds no complete line; else the lock/open/read
    // error.
    DWORD ReadLastLineTime(LPCWSTR lpszPath, LPWSTR lpszText, DWORD dwCount, HANDLE hAbort);

    // Appends the characters of text to an open file. A write that fails part-way is undone (the file is
    // cut back to its previous length) so that no torn line is left for the next append to glue onto.
    // lpKnownSize: the file's length, when the caller has just learnt it under the file mutex (it is not
    // asked again).
    DWORD AppendText(kivo::platform::File* file, std::u16string_view text, const ULONGLONG* lpKnownSize = nullptr);

    // Recovery: cuts a store file before its first line whose time text (its first 23 characters) is not
    // below that of *lpEndTime, under the file mutex. A missing file or one of no more than its byte-order
    // mark is left alone (0). 0, 87 for a null argument, or the lock, open, read or truncate error.
    DWORD CutIllegalCSVByDate(LPCWSTR lpszPath, const SYSTEMTIME* lpEndTime);

    // Recovery: for every file of one kind (1 raw, 2 daily, 3 yearly) in lpszSrcPath whose name sorts at
    // or after the boundary name of *lpStartTime (the raw or daily file of its date, the yearly file of its
    // year): copies it into lpszDestPath (replacing a copy there), then deletes it when it is of a later
    // date, or cuts it (CutIllegalCSVByDate) when it is the boundary file. Daily files are cut at the start
    // of the half-hour slot of *lpStartTime, yearly files at 00:00 of its date, raw files at the time itself.
    // Kind 2 creates lpszDestPath. 0 (also for a missing folder); 87 for a null argument, a folder path of
    // 231 characters or more or another kind; 29 when a copy or deletion failed; or the error of listing,
    // locking or cutting. The first failure ends the sweep.
    DWORD RepeatDeleteFile(LPCWSTR lpszSrcPath, LPCWSTR lpszDestPath, const SYSTEMTIME* lpStartTime, DWORD dwKind);

    CCSVTable& Table(DWORD dwTable) { return dwTable == TABLE_SUB ? m_mapSub : m_mapMain; }
    const CCSVTable& Table(DWORD dwTable) const { return dwTable == TABLE_SUB ? m_mapSub : m_mapMain; }
    // Releases both tables when it goes out of scope. A totalization loads a whole day's lines (some hundreds
    // of kilobytes), and the service would otherwise hold them for the half hour until the next run.
    struct TablesReleasedAtExit {
        CCSVOperator& op;
        ~TablesReleasedAtExit() {
            op.m_mapMain.Release();
            op.m_mapSub.Release();
        }
    };
    CMutexLock& FileMutex() { return m_FileMutex; }

protected:
    // Creates the file mutex ("KivoLogFileAccess", 3000 ms).
    DWORD InitializeFileMutex();

    CCSVTable m_mapMain;                       // cells of the lines last loaded
    std::vector<std::u16string> m_mapLineBuffer;  // whole lines waiting to be written (delayed writing)
    CMutexLock m_FileMutex;                    // the store's cross-process file mutex
    CCSVTable m_mapSub;                        // scratch table while assembling the main table
};

// Folder helpers of the recovery (paths in the store's path text). Each returns 0 or the file layer's code.
namespace kivolog {
// Copies one file's bytes to another name, replacing a file there.
DWORD CopyOneFile(std::u16string_view from, std::u16string_view to);
// Copies everything below folder `from` into folder `to` (created), replacing files there.
DWORD CopyTree(std::u16string_view from, std::u16string_view to);
// Moves everything below folder `from` into folder `to` (created), replacing files there; `from` keeps
// its (then empty) folders.
DWORD MoveTree(std::u16string_view from, std::u16string_view to);
// Deletes a folder with everything in it; a missing folder is no error.
DWORD RemoveTree(std::u16string_view path);
}  // namespace kivolog

// Unsigned decimal value of the leading digits of a cell (saturating).
ULONGLONG CellToULONGLONG(std::u16string_view cell);
// Strict form: the whole cell is decimal digits and its value is at most max. False otherwise.
bool CellToNumber(std::u16string_view cell, ULONGLONG max, ULONGLONG* value);
