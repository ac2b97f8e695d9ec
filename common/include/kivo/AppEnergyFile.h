// The energy of each application: the service's day files and live file, and the reading of both by the
// tools. One home for the formats, so the writer and the readers cannot drift apart.
//
// Day file R/var/lib/kivo/apps/apps-YYYY-MM-DD.csv, one per day, UTF-8, LF line ends:
//   application,kind,energy_uj,cpu_us
//   "Web Browser",app,5400000000,61000000
//   idle,idle,72000000000,0
//   unattributed,unattributed,1200000,350000
// kind is "app", "idle" (the machine's idle draw) or "unattributed" (active draw no application accounts
// for); energy in microjoules and CPU time in microseconds, whole numbers, so the rows of a day add up
// exactly to the machine's energy of that day. A field holding a comma, a quote or a line break is quoted
// ("" for a quote), as RFC 4180 has it; names are UTF-8 and may hold any text.
//
// Live file R/run/kivo/kivomonsv.apps, replaced at every sample:
//   source,estimate
//   estimated,1
//   interval_ms,5000
//   application,kind,milliwatts,cpu_us
//   ...rows of the last interval, largest draw first
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::apps {

enum class RowKind { kApp, kIdle, kUnattributed };

struct AppRow {
    std::string name;   // UTF-8; for idle and unattributed rows their kind's name
    RowKind kind = RowKind::kApp;
    uint64_t energy = 0;   // day file: microjoules; live file: milliwatts
    uint64_t cpuUs = 0;
};

const char* KindName(RowKind kind);   // "app", "idle", "unattributed"

// A CSV field, quoted where needed.
std::string CsvField(std::string_view text);
// Splits one CSV line (without its line end) into fields. False for a broken quote.
bool SplitCsvLine(std::string_view line, std::vector<std::string>* fields);

// The text of a day file, rows in the given order.
std::string FormatDayFile(const std::vector<AppRow>& rows);
// Parses a day file. False (with the line's number in *error) for a line that is not a row; rows read
// before it are kept in *rows.
bool ParseDayFile(std::string_view text, std::vector<AppRow>* rows, std::string* error);

// The folder of the day files (native path) and one day's file.
std::string AppsFolder();
std::string DayFilePath(unsigned year, unsigned month, unsigned day);

// Writes a day file durably: a temporary file beside it, flushed to the disk, then renamed over the old
// one (through the platform's file layer), so a reader sees the old or the new file whole. 0 or a code.
uint32_t WriteDayFile(unsigned year, unsigned month, unsigned day, const std::vector<AppRow>& rows);
// Reads a day file. 0; 2 when there is none; 13 when it is damaged (the rows before the damage are
// kept); another code when it cannot be read.
uint32_t ReadDayFile(unsigned year, unsigned month, unsigned day, std::vector<AppRow>* rows);

// The live file.
struct LiveApps {
    std::string source;       // where the watts come from (the service's source name)
    bool estimated = false;   // the watts are an estimate from CPU time, not a measurement
    uint32_t intervalMs = 0;
    std::vector<AppRow> rows;   // energy in milliwatts
};
std::string LiveFilePath();
std::string FormatLiveFile(const LiveApps& live);
bool ParseLiveFile(std::string_view text, LiveApps* live);
// Replaces the live file (not flushed: it lives in the runtime folder and says only what the last
// sample saw). 0 or a code.
uint32_t WriteLiveFile(const LiveApps& live);
// 0; 2 when the service writes none (not running, or the attribution is off).
uint32_t ReadLiveFile(LiveApps* live);

}  // namespace kivo::apps
