// libKIVOLog.so exports its five functions by name and nothing else.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "store_test_util.h"

namespace {

// The library is found relative to the folder of the test binary.
std::string LibraryPath() {
    return kivo::testing::BinDir() + "/../lib/libKIVOLog.so";
}

const std::set<std::string> kExports = {"KIVOLogInitialize", "KIVOLogWrite", "KIVOLogRead", "KIVOLogFinalize",
                                        "KIVOLogRecovery"};

TEST(KIVOLogExports, DynamicSymbolTableHoldsExactlyTheFiveFunctions) {
    // Lists the defined symbols of the dynamic table. Errors are merged into the output so that a
    // failure shows them.
    const std::string cmd = "nm -D --defined-only '" + LibraryPath() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::set<std::string> names;
    std::string all;
    char line[512];
    while (::fgets(line, sizeof line, p)) {
        all += line;
        char value[64], type[8], name[400];
        // Only lines with value, type and name fields are counted.
        if (std::sscanf(line, "%63s %7s %399s", value, type, name) == 3) {
            names.insert(name);
            EXPECT_STREQ("T", type) << name << " is not a function of the text section";
        }
    }
    // nm must exit with status 0; otherwise its output is shown.
    ASSERT_EQ(0, ::pclose(p)) << all;
    EXPECT_EQ(kExports, names) << all;
}

TEST(KIVOLogExports, FunctionsAreFoundByNameAndInternalsAreNot) {
    // Set up before dlopen so the library's traces land under the temporary root.
    storetest::TempRoot root;   // the library traces below this root from its load on
    void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << ::dlerror();
    for (const std::string& name : kExports) EXPECT_NE(nullptr, ::dlsym(lib, name.c_str())) << name;
    for (const char* hidden : {"g_pKivoLog", "g_TraceLog"})
        EXPECT_EQ(nullptr, ::dlsym(lib, hidden)) << hidden;
    using Init = DWORD (*)(DWORD, DWORD, DWORD, DWORD);
    using Fin = void (*)();
    auto init = reinterpret_cast<Init>(::dlsym(lib, "KIVOLogInitialize"));
    auto fin = reinterpret_cast<Fin>(::dlsym(lib, "KIVOLogFinalize"));
    ASSERT_TRUE(init && fin);
    // An interval argument of 0 is rejected, 1000 is accepted, and a second initialization is
    // refused until finalization.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, init(KIVOLOG_MODE_READER, 0, 0, 0));
    EXPECT_EQ(0u, init(KIVOLOG_MODE_READER, 1000, 0, 0));
    EXPECT_EQ(ERROR_ALREADY_INITIALIZED, init(KIVOLOG_MODE_READER, 1000, 0, 0));
    fin();
    ::dlclose(lib);
}

}  // namespace
