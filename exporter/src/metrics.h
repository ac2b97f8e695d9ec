// Metrics in the Prometheus exposition formats: the table of families this exporter knows, a snapshot
// of samples, and its rendering as text format 0.0.4 or OpenMetrics 1.0.
//
// A new metric family is one row in the table of Families() (metrics.cpp) and the samples that fill it;
// nothing else here changes. Plain functions and values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo_exporter {

enum class MetricType { kGauge, kCounter };

struct Family {
    const char* name;   // counters end in "_total", metadata gauges in "_info"
    MetricType type;
    const char* help;
};

// Every family, in the order they are rendered.
const std::vector<Family>& Families();
// The row of a name, or nullptr.
const Family* FindFamily(std::string_view name);

using Labels = std::vector<std::pair<std::string, std::string>>;   // label name, UTF-8 value

struct Sample {
    std::string family;
    Labels labels;
    double value = 0;
};

// The samples of one moment. Add() refuses (false) a family that is not in the table.
class Snapshot {
public:
    bool Add(std::string_view family, Labels labels, double value);
    const std::vector<Sample>& samples() const { return samples_; }

private:
    std::vector<Sample> samples_;
};

enum class Format { kText004, kOpenMetrics };

// The content type of a format, for the HTTP header.
const char* ContentType(Format format);
// The format a client asks for in its Accept header: OpenMetrics when it names
// application/openmetrics-text, else the text format.
Format Negotiate(std::string_view accept);

// A label value as both formats want it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view utf8);
// HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view text);
// A sample value: integers without a fraction or exponent, else the shortest text that reads back the
// same double; NaN and the infinities as the formats spell them.
std::string FormatValue(double value);

// Families in table order, each with its HELP and TYPE lines, samples in the order added; families
// without samples are left out. OpenMetrics ends in "# EOF".
std::string Render(const Snapshot& snapshot, Format format);

}  // namespace kivo_exporter
