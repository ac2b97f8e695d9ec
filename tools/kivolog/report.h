// kivolog: the power log's totals of a day, week, month or year, for people (aligned text) and scripts
// (CSV, JSON). Argument parsing and formatting are pure functions of their inputs; main.cpp reads the
// store (KIVOLogRead, reader mode) and prints.
#pragma once

#include <string>
#include <vector>

#include "KIVOLog.h"

namespace kivolog_cli {

enum class Period { kDay, kWeek, kMonth, kYear };
enum class Format { kText, kCsv, kJson };

struct Date {
    unsigned year = 0, month = 0, day = 0;
};

struct Options {
    Period period = Period::kDay;
    bool haveDate = false;   // false: today
    Date date;
    Format format = Format::kText;
    bool help = false;
};

// Parses "PERIOD [DATE] [--csv|--json]" (argv[1..]). DATE: YYYY-MM-DD or YYYY/MM/DD for every period,
// YYYY-MM for a month or a year, YYYY for a year, or "today" / "yesterday" (relative to *today).
// False with a message for the user in *error.
bool ParseArgs(const std::vector<std::string>& args, const Date& today, Options* out, std::string* error);
std::string Usage();

// Calendar helpers.
unsigned DaysInMonth(unsigned year, unsigned month);
unsigned DayOfWeek(const Date& d);   // 0 = Sunday
Date AddDays(Date d, int days);

// What one read gave.
struct Report {
    Period period = Period::kDay;
    Date date;           // the asked date
    DWORD result = 0;    // KIVOLogRead's result: 0 data, 2 none
    std::vector<KivoLogReadData> elements;
    KivoLogReadData total{};
};

// Number of elements to ask for.
unsigned ElementCount(Period period, const Date& date);
// The first and last day of the period around date.
void PeriodRange(Period period, const Date& date, Date* first, Date* last);

std::string FormatText(const Report& report);
std::string FormatCsv(const Report& report);
std::string FormatJson(const Report& report);

// Columns a UTF-8 text takes on a terminal (East Asian wide characters take two).
size_t DisplayWidth(const std::string& utf8);
// A plan name for the terminal: control characters become '?', cut to maxWidth columns (with "...").
std::string TerminalText(const std::u16string& text, size_t maxWidth);
// A JSON string literal (with its quotes).
std::string JsonString(const std::string& utf8);
// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& utf8);

}  // namespace kivolog_cli
