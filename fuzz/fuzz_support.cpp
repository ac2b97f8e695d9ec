#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "kivo/platform/root.h"
#include "kivo/testing/core.h"

namespace kivofuzz {

namespace {

// The process's root, made on first use and removed at exit.
kivo::testing::ScratchRoot& Root() {
    static kivo::testing::ScratchRoot root("kivo-fuzz");
    if (root.path().empty()) {
        std::perror("mkdtemp");
        std::abort();
    }
    return root;
}

}  // namespace

const std::string& FuzzRoot() { return Root().path(); }

void WriteFileOrDie(const std::string& path, const uint8_t* data, size_t size) {
    if (!kivo::testing::WriteBytes(path, std::string(reinterpret_cast<const char*>(data), size))) {
        std::perror(path.c_str());
        std::abort();
    }
}

}  // namespace kivofuzz
