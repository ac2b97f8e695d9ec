// kivoexporter's command line.
#pragma once

#include <string>
#include <vector>

namespace kivo_exporter {

struct Options {
    std::string listen = "127.0.0.1:9893";
    bool web = true;
    std::string textfileDir;   // empty: no textfile
    double intervalSeconds = 5;
    std::string stateDir;      // empty: below the machine root
    bool help = false;
    bool version = false;
};

// Parses argv[1..] ("--name value" or "--name=value"). False with a message for the user in *error.
bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error);
std::string Usage();

}  // namespace kivo_exporter
