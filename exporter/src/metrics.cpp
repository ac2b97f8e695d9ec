/*
 * Defines the fixed list of metric families and renders a snapshot of samples in the Prometheus
 * text format or in OpenMetrics. Snapshot::Add keeps only samples of a listed family. Render walks
 * the list in its own order, writes HELP and TYPE once for each family that has samples, and then
 * writes its samples with escaped labels and formatted values. For OpenMetrics it shortens counter
 * and info family names in the headers and closes the output with the EOF line. Negotiate and
 * ContentType choose the format from an Accept header and name its content type.
 */
#include "metrics.h"

#include <charconv>
#include <cmath>

namespace kivo_exporter {

namespace {

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

const std::vector<Family>& Families() {
    // One row per family. Energy in joules and time in seconds (the store's mWh times 3.6).
    static const std::vector<Family> table = {
        {"kivo_up", MetricType::kGauge, "1 when the monitoring service answers, else 0."},
        {"kivo_power_watts", MetricType::kGauge, "The power the PC draws now, by where the reading comes from."},
        {"kivo_measurement_info", MetricType::kGauge,
         "Where the power reading comes from and whether it is measured or estimated."},
        {"kivo_energy_joules_total", MetricType::kCounter, "Energy the PC drew since its power history began."},
        {"kivo_plan_energy_joules_total", MetricType::kCounter,
         "Energy drawn per power plan (the two plans with the most time in each half hour)."},
        {"kivo_reduction_joules_total", MetricType::kCounter, "Energy saved by the active power plans."},
        {"kivo_app_energy_joules_total", MetricType::kCounter,
         "Energy per application (its share of the active draw by CPU time) for the applications that used the "
         "most, with the idle draw and the unattributed rest: together the PC's energy."},
        {"kivo_sleep_seconds_total", MetricType::kCounter, "Time the PC spent asleep or hibernating."},
        {"kivo_off_seconds_total", MetricType::kCounter, "Time the PC spent shut down."},
        {"kivo_ac_seconds_total", MetricType::kCounter, "Time the PC ran on AC power."},
        {"kivo_battery_seconds_total", MetricType::kCounter, "Time the PC ran on its battery."},
        {"kivo_plan_info", MetricType::kGauge, "The active power plan."},
        {"kivo_plan_saving_level", MetricType::kGauge, "The Kivo level of the active plan's settings (0 to 5)."},
        {"kivo_ac_online", MetricType::kGauge, "1 when the PC runs on AC power."},
        {"kivo_battery_charge_ratio", MetricType::kGauge, "The battery's charge (0 to 1)."},
        {"kivo_battery_energy_joules", MetricType::kGauge, "Energy left in the batteries."},
        {"kivo_battery_charging", MetricType::kGauge, "1 while the battery charges."},
        {"kivo_build_info", MetricType::kGauge, "The exporter's version."},
    };
    return table;
}

const Family* FindFamily(std::string_view name) {
    // Linear search over the table; an unknown name gives nullptr.
    for (const Family& f : Families())
        if (name == f.name) return &f;
    return nullptr;
}

bool Snapshot::Add(std::string_view family, Labels labels, double value) {
    // A sample of an unlisted family is dropped and the call returns false.
    if (!FindFamily(family)) return false;
    samples_.push_back(Sample{std::string(family), std::move(labels), value});
    return true;
}

const char* ContentType(Format format) {
    return format == Format::kOpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                          : "text/plain; version=0.0.4; charset=utf-8";
}

Format Negotiate(std::string_view accept) {
    return accept.find("application/openmetrics-text") != std::string_view::npos ? Format::kOpenMetrics
                                                                                  : Format::kText004;
}

// Escapes backslash, double quote and newline, e.g. a"b becomes a\"b; all other bytes, UTF-8
// included, pass unchanged.
std::string EscapeLabelValue(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

std::string EscapeHelp(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Help text escapes only backslash and newline; quotes stay as they are.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string FormatValue(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buf[64];
    std::to_chars_result r;
    // Whole numbers below 1e15 in magnitude are printed as integers, e.g. 3600.0 gives "3600".
    // Fractions and larger values use to_chars' shortest round-trip form, e.g. 0.57 gives "0.57".
    if (value == std::trunc(value) && std::fabs(value) < 1e15)
        r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
    else
        r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string Render(const Snapshot& snapshot, Format format) {
    const bool om = format == Format::kOpenMetrics;
    std::string out;
    out.reserve(4096);
    for (const Family& f : Families()) {
        // A family with no samples gets no HELP or TYPE lines at all.
        bool headed = false;
        for (const Sample& s : snapshot.samples()) {
            if (s.family != f.name) continue;
            if (!headed) {
                headed = true;
                // OpenMetrics names a counter family without "_total" and an info family without "_info".
                std::string_view name = f.name;
                const char* type = f.type == MetricType::kCounter ? "counter" : "gauge";
                // kivo_energy_joules_total is headed as kivo_energy_joules of type counter;
                // kivo_build_info is headed as kivo_build of type info.
                if (om && f.type == MetricType::kCounter && EndsWith(name, "_total")) {
                    name.remove_suffix(6);
                } else if (om && EndsWith(name, "_info")) {
                    name.remove_suffix(5);
                    type = "info";
                }
                out.append("# HELP ").append(name).append(" ").append(EscapeHelp(f.help)).append("\n");
                out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
            }
            // Sample lines keep the full family name in both formats.
            out.append(f.name);
            if (!s.labels.empty()) {
                out += '{';
                for (size_t i = 0; i < s.labels.size(); ++i) {
                    if (i) out += ',';
                    out.append(s.labels[i].first).append("=\"").append(EscapeLabelValue(s.labels[i].second)).append("\"");
                }
                out += '}';
            }
            out.append(" ").append(FormatValue(s.value)).append("\n");
        }
    }
    // OpenMetrics output must end with this line; the 0.0.4 text format has no terminator.
    if (om) out.append("# EOF\n");
    return out;
}

}  // namespace kivo_exporter
