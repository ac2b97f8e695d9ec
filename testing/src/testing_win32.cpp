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

TempRoot::TempRoot(const char* prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) ADD_FAILURE() << "no temporary folder: " << ec.message();
    std::random_device rd;
    std::mt19937_64 gen((uint64_t(rd()) << 32) ^ uint64_t(rd()) ^
                        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%06llx", static_cast<unsigned long long>(gen() & 0xFFFFFF));
        std::filesystem::path p = base / (std::string(prefix) + "-" + tag);
        if (std::filesystem::create_directory(p, ec)) path_ = p.generic_string();
    }
    if (path_.empty()) ADD_FAILURE() << "cannot make a temporary root below " << base.string();
    kivo::platform::SetMachineRootOverride(path_);
    kivo::platform::MakeDirs(kivo::platform::CommonAppDataDir());
}

TempRoot::~TempRoot() {
    if (path_.empty()) return;
    kivo::platform::SetMachineRootOverride("");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& pred, int ms, int stepMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return pred();
}

}  // namespace kivo::testing
