// Test support on Windows: the parts the Windows suites use so far (the machine root, the built
// programs, waiting with a limit). Children run under another user and the service helpers are POSIX only.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kivo/platform/root.h"
#include "kivo/testing/testing.h"

namespace kivo::testing {

std::string BinDir() {
    if (const char* d = std::getenv("KIVO_BIN_DIR"); d && *d) return d;
    return std::filesystem::current_path().string();
}

std::string Program(const std::string& name) { return BinDir() + "/" + name + ".exe"; }

TempRoot::TempRoot(const char* prefix) : scratch_(prefix), path_(scratch_.path()) {
    if (path_.empty()) ADD_FAILURE() << "cannot make a temporary root";
}

TempRoot::~TempRoot() = default;

bool WaitUntil(const std::function<bool()>& pred, int ms, int stepMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return pred();
}

}  // namespace kivo::testing
