// The lines of the power log's files, described once: which cells a raw line, a half-hour line and a day
// line hold, of which type, in which order, and how each is written. The raw-log writer and the
// totalizer format their lines from here, the reader and the totalizer find their cells by these column
// numbers, and kivolog's checker judges a line against the same description.
//
// A line is UTF-16 text with CR LF; its cells are separated by commas; columns count from 1. The first
// two cells are the time: "yyyy/mm/dd" and "hh:mm:ss.mmm". Names are quoted ("...") and never hold a
// comma. Numbers are unsigned decimals of 32 or 64 bits.
//
// Plain data and pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivolog::lines {

enum class CellType : unsigned char {
    kDate,   // yyyy/mm/dd
    kTime,   // hh:mm:ss.mmm
    kU32,    // 0 ... 4294967295
    kU64,    // 0 ... 18446744073709551615
    kName,   // "text"
};

struct Column {
    const char* name;
    CellType type;
};

struct LineKind {
    const char* name;   // "raw", "half-hour", "day"
    const Column* columns;
    size_t count;

    // The printf format of a whole line, CR LF included, taking the seven time fields (year, month,
    // day, hour, minute, second, millisecond) and then one argument per further column (unsigned for 32
    // bits, unsigned long long for 64, a text for a name).
    const std::u16string& Format() const;
};

// Raw lines (KIVOLogRaw<date>.csv): one record of the service each.
namespace raw {
enum Col : unsigned {
    kDate = 1, kTime, kInterval, kPowerStatus, kPCWatt, kMonWatt, kBatteryStatus, kBatteryLifePercent,
    kBatteryCapacity, kReductionWatt, kPowerPlan, kCPUUsage, kInputStatus, kHDDUsage, kSCRStatus,
    kMonitorName1, kMonitorStatus1, kLCDLevel1, kMonitorName2, kMonitorStatus2, kLCDLevel2, kKIVOLevel,
    kUserName,
    kCount = kUserName,
};
}  // namespace raw

// Totals lines: a half hour of a day (KivoLogDaily<date>.csv) or a day of a year (KivoLogYearly<year>.csv)
// hold the same cells.
namespace totals {
enum Col : unsigned {
    kDate = 1, kTime, kS0Time, kS3S4Time, kS5Time, kPCEnergy, kMonEnergy, kACTime, kDCTime, kChargeTime,
    kPowerPlan1, kPowerPlanTime1, kPowerPlan2, kPowerPlanTime2, kIdleWaste, kKivoPlanTime, kReductionEnergy,
    kCount = kReductionEnergy,
};
}  // namespace totals

extern const LineKind kRawLine;
extern const LineKind kHalfHourLine;
extern const LineKind kDayLine;

// The time text "yyyy/mm/dd,hh:mm:ss.mmm" of a line's first two cells, cut to 23 characters.
std::u16string TimeTextOfCells(std::u16string_view date, std::u16string_view time);

// A name cell without its quotes.
std::u16string_view Unquoted(std::u16string_view cell);

// Splits a line (without its CR LF) into cells at the commas outside quotes.
std::vector<std::u16string_view> SplitCells(std::u16string_view line);

// Why cells do not make a line of the kind ("has 16 fields instead of 17", "has no valid time", "field 11
// is not a quoted name", "field 6 is not a number that fits it"); empty when they do.
std::string CellsFault(const LineKind& kind, const std::vector<std::u16string_view>& cells);

}  // namespace kivolog::lines
