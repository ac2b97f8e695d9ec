#include "options.h"

#include <cmath>
#include <cstdlib>

namespace kivo_exporter {

std::string Usage() {
    return "Usage: kivoexporter [OPTION]...\n"
           "Exports the power monitor's live readings and power history as Prometheus metrics.\n"
           "It registers with the monitoring service like 'kivolog live' and reads the history\n"
           "read-only; it runs as an ordinary user.\n"
           "\n"
           "  --web.listen-address=HOST:PORT  serve GET /metrics there (default 127.0.0.1:9893;\n"
           "                                  \":9893\" listens on every interface)\n"
           "  --no-web                        no HTTP server (textfile only)\n"
           "  --textfile-dir=DIR              write DIR/kivo.prom every interval for the node\n"
           "                                  exporter's textfile collector (atomically)\n"
           "  --interval=SECONDS              how often the history is read again and the textfile\n"
           "                                  written (default 5, at least 0.1)\n"
           "  --state-dir=DIR                 where the counters are kept over a restart\n"
           "                                  (default /var/lib/kivoexporter below the machine root)\n"
           "  --help                          this text\n"
           "  --version                       the version\n"
           "\n"
           "Metrics: kivo_up, kivo_power_watts{source}, kivo_energy_joules_total,\n"
           "kivo_plan_energy_joules_total{plan}, kivo_reduction_joules_total, kivo_sleep_seconds_total,\n"
           "kivo_off_seconds_total, kivo_ac_seconds_total, kivo_battery_seconds_total, kivo_plan_info{plan},\n"
           "kivo_plan_saving_level, kivo_ac_online, kivo_battery_charge_ratio, kivo_battery_energy_joules,\n"
           "kivo_battery_charging, kivo_measurement_info{source,method}, kivo_app_energy_joules_total{app},\n"
           "kivo_build_info{version}.\n"
           "\n"
           "Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot listen or write, 2 on a usage error.\n";
}

// Each argument is either "--name=value", split at its first '=', or a bare "--name" whose value,
// when the option takes one, is the next argument. "--interval=2" and "--interval 2" give the same
// result, but the second form uses up two entries of args.
bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool hasValue = false;
        // Only an argument that starts with "--" and holds an '=' is split, so
        // "--web.listen-address=:9893" gives the value ":9893", while "-x=1" stays whole and ends
        // in the unknown-argument error.
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        // Uses the inline value when there is one; otherwise it takes the next argument and
        // advances i so the loop skips it. It fails when the option is the last argument.
        auto take = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= args.size()) {
                *error = "option " + name + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        // A flag given an inline value, such as "--help=1", matches none of these branches and is
        // reported as an unknown argument.
        if (name == "--help" && !hasValue) {
            o.help = true;
        } else if (name == "--version" && !hasValue) {
            o.version = true;
        } else if (name == "--no-web" && !hasValue) {
            o.web = false;
        } else if (name == "--web.listen-address") {
            if (!take()) return false;
            o.listen = value;
        } else if (name == "--textfile-dir") {
            if (!take()) return false;
            // An empty folder is refused here because an empty textfileDir means no textfile at
            // all.
            if (value.empty()) {
                *error = "--textfile-dir needs a folder";
                return false;
            }
            o.textfileDir = value;
        } else if (name == "--state-dir") {
            if (!take()) return false;
            // An empty value is accepted; it leaves stateDir empty, which selects the default
            // location.
            o.stateDir = value;
        } else if (name == "--interval") {
            if (!take()) return false;
            char* end = nullptr;
            // strtod moves end past the digits it reads, so *end is nonzero on trailing text. "5s"
            // fails on the 's', "0.05" is below the floor, "0.1" and "86400" pass, and "nan" or
            // "inf" fail isfinite. An empty value would parse as 0 with end at the terminator.
            const double v = std::strtod(value.c_str(), &end);
            if (value.empty() || *end || !std::isfinite(v) || v < 0.1 || v > 86400) {
                *error = "--interval needs seconds between 0.1 and 86400: " + value;
                return false;
            }
            o.intervalSeconds = v;
        } else {
            *error = "unknown argument: " + args[i];
            return false;
        }
    }
    // This is checked after the loop, so the order of --no-web and --textfile-dir does not matter.
    // --help and --version are exempt, so "--no-web --help" still succeeds.
    if (!o.web && o.textfileDir.empty() && !o.help && !o.version) {
        *error = "--no-web without --textfile-dir leaves nothing to do";
        return false;
    }
    *out = o;
    return true;
}

}  // namespace kivo_exporter
