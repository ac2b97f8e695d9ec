// Shared pieces of the common library's tests: trace file reading and the helper program (the machine
// root, registry set-up and child processes come from kivo::testing).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/testing/testing.h"

namespace kivo::test {

using kivo::testing::SetRegDword;
using kivo::testing::SetRegSz;
using kivo::testing::TempRoot;

// A file in the common application-data folder of the current machine root.
inline std::string AppData(const std::string& name) { return kivo::platform::CommonAppDataDir() + "/" + name; }

inline void CreateRegKey(const char16_t* key) {
    HKEY h = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    RegCloseKey(h);
}

inline bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

using kivo::testing::ReadFile;

// UTF-16LE bytes of a text (no byte-order mark).
inline std::string Utf16LeBytes(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(char(c & 0xFF));
        out.push_back(char(c >> 8));
    }
    return out;
}

// A trace file's characters after its byte-order mark (which must be there).
inline std::u16string ReadTraceText(const std::string& path) {
    std::string bytes = ReadFile(path);
    std::u16string text;
    if (bytes.size() < 2 || uint8_t(bytes[0]) != 0xFF || uint8_t(bytes[1]) != 0xFE) {
        ADD_FAILURE() << "no byte-order mark in " << path;
        return text;
    }
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    return text;
}

// The lines of a trace text, each without its CR LF; a last line without CR LF is kept as is.
inline std::vector<std::u16string> SplitLines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(u"\r\n", start);
        if (end == std::u16string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The helper program built beside the tests, started under the current machine root.
inline bool StartHelper(kivo::testing::Child& child, const std::vector<std::string>& args) {
    std::vector<std::string> argv{kivo::testing::Program("kivo_common_test_helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    return child.Start(argv);
}

}  // namespace kivo::test
