// kivolog apps and kivolog top: the energy of each application over a day, week or month (from the
// service's day files), and the live draw of each (from its live file). Parsing, adding up and formatting
// are pure functions; RunApps reads the files and prints.
#pragma once

#include <string>
#include <vector>

#include "kivo/AppEnergyFile.h"
#include "report.h"

namespace kivolog_cli {

// Parses the arguments after "apps": [DATE | week [DATE] | month [DATE]] [--csv|--json]. The period is
// a day unless week or month is named; DATE as for the other reports.
bool ParseAppsArgs(const std::vector<std::string>& args, const Date& today, Options* out, std::string* error);

struct AppsReport {
    Date first, last;
    unsigned daysWithData = 0;
    // Applications by energy (largest first), then the idle and the unattributed row.
    std::vector<kivo::apps::AppRow> rows;
    uint64_t totalUj = 0;   // the machine's energy: the sum of every row
};

// Adds day files' rows up by name and kind.
void AddDay(const std::vector<kivo::apps::AppRow>& day, AppsReport* report);
// Orders the rows for printing (after the last AddDay).
void FinishApps(AppsReport* report);

std::string FormatAppsText(const AppsReport& report);
std::string FormatAppsCsv(const AppsReport& report);
std::string FormatAppsJson(const AppsReport& report);

// One screen of kivolog top: the machine's draw, where it comes from (estimated figures said so), the
// applications with the largest draw (at most maxApps; the others in one row), idle and unattributed.
std::string FormatTop(const kivo::apps::LiveApps& live, size_t maxApps);

// kivolog apps ...: 0 printed, 1 a day file could not be read, 2 bad arguments, 3 printed but a day file
// of the period is damaged (its readable rows count).
int RunApps(const std::vector<std::string>& args);

}  // namespace kivolog_cli
