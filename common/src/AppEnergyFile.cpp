// The application-energy files: formats, and their reading and writing through the platform's file layer.
#include "kivo/AppEnergyFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kivo/platform/errors.h"
#include "kivo/platform/file.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"

namespace kivo::apps {

namespace {

using kivo::platform::Files;
using kivo::platform::ToUtf16;

constexpr const char* kDayHeader = "application,kind,energy_uj,cpu_us";
constexpr const char* kLiveHeader = "application,kind,milliwatts,cpu_us";

bool ParseKind(const std::string& text, RowKind* kind) {
    if (text == "app") *kind = RowKind::kApp;
    else if (text == "idle") *kind = RowKind::kIdle;
    else if (text == "unattributed") *kind = RowKind::kUnattributed;
    else return false;
    return true;
}

// Accepts only 1 to 20 decimal digits, so signs, spaces and empty text are refused before
// strtoull, which would take them. Twenty digits can still exceed the 64-bit range (for example
// "99999999999999999999"), which errno ERANGE catches; errno is cleared first because strtoull
// sets it only on failure.
bool ParseCount(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtoull(text.c_str(), &end, 10);
    return errno != ERANGE && *end == 0;
}

// The header is followed by one LF-ended line per row, and only the name may be quoted: a row
// named "a,b" of kind kIdle with 5 and 7 becomes "a,b" in quotes, then ",idle,5,7".
std::string FormatRows(const char* header, const std::vector<AppRow>& rows) {
    std::string out = header;
    out += '\n';
    for (const AppRow& r : rows) {
        out += CsvField(r.name);
        out += ',';
        out += KindName(r.kind);
        out += ',';
        out += std::to_string(r.energy);
        out += ',';
        out += std::to_string(r.cpuUs);
        out += '\n';
    }
    return out;
}

// Splits text into logical lines: a quoted field may hold a line break.
std::vector<std::string_view> Lines(std::string_view text) {
    // Every quote flips the flag, so an escaped pair "" flips it twice and leaves the state as it
    // was. A CR before the LF is dropped, so CR LF and LF text split alike.
    std::vector<std::string_view> lines;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        else if (text[i] == '\n' && !quoted) {
            size_t end = i;
            if (end > start && text[end - 1] == '\r') --end;
            lines.push_back(text.substr(start, end - start));
            start = i + 1;
        }
    }
    // A last line without a closing newline is still kept, but no empty line is added after a
    // final newline.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The name is stored before the other fields are checked, so a failed row can still carry it.
bool ParseRow(std::string_view line, AppRow* row) {
    std::vector<std::string> f;
    if (!SplitCsvLine(line, &f) || f.size() != 4) return false;
    row->name = f[0];
    return ParseKind(f[1], &row->kind) && ParseCount(f[2], &row->energy) && ParseCount(f[3], &row->cpuUs);
}

// Writes bytes to path through a temporary file and a rename; durable when sync is set.
uint32_t ReplaceFile(const std::string& path, const std::string& bytes, bool sync) {
    const std::u16string target = ToUtf16(path);
    const std::u16string tmp = target + u".tmp";
    uint32_t err = 0;
    // The unsynced path opens the temporary file for appending and truncates it, so a leftover
    // .tmp from an earlier run is overwritten rather than extended.
    if (sync) {
        err = Files()->WriteWholeFile(tmp, bytes);
    } else {
        std::unique_ptr<kivo::platform::File> file;
        err = Files()->OpenFile(tmp, kivo::platform::OpenMode::kAppend, &file);
        if (!err) err = file->Truncate(0);
        if (!err) err = file->Append(bytes.data(), bytes.size());
    }
    if (!err) err = Files()->Rename(tmp, target);
    // On any failure the temporary file is removed, and the first failing step's error is
    // returned.
    if (err) Files()->RemoveFile(tmp);
    return err;
}

}  // namespace

const char* KindName(RowKind kind) {
    switch (kind) {
        case RowKind::kApp: return "app";
        case RowKind::kIdle: return "idle";
        case RowKind::kUnattributed: return "unattributed";
    }
    // This is reached only for a value outside the three enumerators, which is then written as
    // "app".
    return "app";
}

// Text stays unquoted only when it is non-empty, holds no comma, quote, CR or LF, and neither
// starts nor ends with a space. Otherwise it is quoted with its quotes doubled, so an empty name
// becomes two quotes and survives as a field.
std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos && !text.empty() && text.front() != ' ' &&
        text.back() != ' ')
        return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Each pass reads one field and then steps over its comma, so "a," yields two fields ("a" and an
// empty one) and an empty line yields one empty field.
bool SplitCsvLine(std::string_view line, std::vector<std::string>* fields) {
    fields->clear();
    std::string cur;
    size_t i = 0;
    for (;;) {
        cur.clear();
        if (i < line.size() && line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= line.size()) return false;   // no closing quote
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        cur += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                cur += line[i++];
            }
            if (i < line.size() && line[i] != ',') return false;   // text after the closing quote
        } else {
            while (i < line.size() && line[i] != ',') {
                // A quote inside an unquoted field makes the whole line invalid.
                if (line[i] == '"') return false;
                cur += line[i++];
            }
        }
        fields->push_back(cur);
        if (i >= line.size()) return true;
        ++i;   // the comma
    }
}

std::string FormatDayFile(const std::vector<AppRow>& rows) { return FormatRows(kDayHeader, rows); }

bool ParseDayFile(std::string_view text, std::vector<AppRow>* rows, std::string* error) {
    rows->clear();
    const std::vector<std::string_view> lines = Lines(text);
    if (lines.empty() || lines[0] != kDayHeader) {
        if (error) *error = "line 1: not an application energy file";
        return false;
    }
    // i + 1 is the one-based number of the logical line, so a line break inside quotes does not
    // shift it.
    for (size_t i = 1; i < lines.size(); ++i) {
        // Blank lines are skipped wherever they appear after the header.
        if (lines[i].empty()) continue;
        AppRow row;
        if (!ParseRow(lines[i], &row)) {
            if (error) *error = "line " + std::to_string(i + 1) + ": not a row";
            return false;
        }
        rows->push_back(std::move(row));
    }
    return true;
}

std::string AppsFolder() { return kivo::platform::UnderRoot("var/lib/kivo/apps"); }

std::string DayFilePath(unsigned year, unsigned month, unsigned day) {
    char name[40];
    // The modulo operations keep each number within its printed width, so the name always fits the
    // 40-byte buffer.
    std::snprintf(name, sizeof name, "/apps-%04u-%02u-%02u.csv", year % 10000, month % 100, day % 100);
    return AppsFolder() + name;
}

uint32_t WriteDayFile(unsigned year, unsigned month, unsigned day, const std::vector<AppRow>& rows) {
    // The folder is made before every write, and its error ends the call without writing anything.
    const uint32_t err = Files()->MakeDirs(ToUtf16(AppsFolder()));
    if (err) return err;
    return ReplaceFile(DayFilePath(year, month, day), FormatDayFile(rows), true);
}

uint32_t ReadDayFile(unsigned year, unsigned month, unsigned day, std::vector<AppRow>* rows) {
    std::string bytes;
    const uint32_t err = Files()->ReadWholeFile(ToUtf16(DayFilePath(year, month, day)), &bytes);
    // On a parse failure, rows keeps whatever ParseDayFile had added before the bad line.
    if (err) {
        rows->clear();
        return err;
    }
    return ParseDayFile(bytes, rows, nullptr) ? 0 : ERROR_INVALID_DATA;
}

std::string LiveFilePath() { return kivo::platform::RuntimeDir() + "/kivomonsv.apps"; }

// Three key,value lines come before the live header, and ParseLiveFile reads them back in any
// order.
std::string FormatLiveFile(const LiveApps& live) {
    std::string out = "source," + CsvField(live.source) + "\n";
    out += "estimated," + std::string(live.estimated ? "1" : "0") + "\n";
    out += "interval_ms," + std::to_string(live.intervalMs) + "\n";
    return out + FormatRows(kLiveHeader, live.rows);
}

bool ParseLiveFile(std::string_view text, LiveApps* live) {
    *live = LiveApps{};
    const std::vector<std::string_view> lines = Lines(text);
    size_t i = 0;
    // Every line before the header must split into exactly two fields. Unknown keys and
    // non-numeric values are ignored, and a missing header fails the parse.
    for (; i < lines.size() && lines[i] != kLiveHeader; ++i) {
        std::vector<std::string> f;
        if (!SplitCsvLine(lines[i], &f) || f.size() != 2) return false;
        uint64_t v = 0;
        if (f[0] == "source") live->source = f[1];
        else if (f[0] == "estimated" && ParseCount(f[1], &v)) live->estimated = v != 0;
        else if (f[0] == "interval_ms" && ParseCount(f[1], &v)) live->intervalMs = uint32_t(v);
    }
    if (i == lines.size()) return false;
    for (++i; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        AppRow row;
        if (!ParseRow(lines[i], &row)) return false;
        live->rows.push_back(std::move(row));
    }
    return true;
}

uint32_t WriteLiveFile(const LiveApps& live) {
    const std::string bytes = FormatLiveFile(live);
    uint32_t err = ReplaceFile(LiveFilePath(), bytes, false);
    // Only a missing file or path leads to one retry, after the runtime folder has been made
    // again.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        // The runtime folder is made at start; one removed meanwhile is made again.
        err = kivo::platform::MakeDirs(kivo::platform::RuntimeDir());
        if (!err) err = ReplaceFile(LiveFilePath(), bytes, false);
    }
    return err;
}

uint32_t ReadLiveFile(LiveApps* live) {
    std::string bytes;
    const uint32_t err = Files()->ReadWholeFile(ToUtf16(LiveFilePath()), &bytes);
    // A read error leaves *live untouched, whereas a parse failure leaves it reset and perhaps
    // partly filled.
    if (err) return err;
    return ParseLiveFile(bytes, live) ? 0 : ERROR_INVALID_DATA;
}

}  // namespace kivo::apps
