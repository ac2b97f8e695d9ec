// The .reg text format ("Windows Registry Editor Version 5.00"): parsing into a list of operations
// and formatting keys and values for export.
//
//   [HKEY_LOCAL_MACHINE\Software\QEV]      create (open) a key; following values go there
//   [-HKEY_LOCAL_MACHINE\Software\Old]     delete a key with everything below it
//   "Name"="text"                          REG_SZ (\\ and \" are the only escapes)
//   "Name"=dword:000003e8                  REG_DWORD
//   "Name"=hex:01,02                       REG_BINARY
//   "Name"=hex(T):..                       type T in hex: 0 none, 2 expand, 7 multi, b qword, ...
//   @=...                                  the key's default (unnamed) value
//   "Name"=-                               delete a value
//   ; comment                              a trailing backslash continues a line
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/platform/registry.h"

namespace kivo::kivoreg {

enum class Hive { LocalMachine, CurrentUser };

// "HKEY_LOCAL_MACHINE" / "HKEY_CURRENT_USER".
const char16_t* HiveName(Hive hive);
HKEY HiveKey(Hive hive);

// Splits "HKLM\Software\X" / "HKEY_LOCAL_MACHINE\Software\X" (any case) into hive and the path below
// it (without leading or trailing separators). False for other roots or remote names.
bool ParseKeyName(std::u16string_view text, Hive* hive, std::u16string* path);

struct RegOp {
    enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
    Kind kind;
    int line;                 // first line of the entry in the file
    Hive hive;
    std::u16string path;      // key path below the hive
    std::u16string name;      // value name ("" = default value)
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

// Parses a whole file (UTF-16LE with BOM, or UTF-8 with or without BOM). On success fills ops in
// file order. On the first fault returns false with error = "line N: what is wrong"; ops is then
// meaningless. Nothing is applied here.
bool ParseRegFile(const std::string& bytes, std::vector<RegOp>* ops, std::string* error);

// Can a key or value name be written into a .reg file so that import reads it back? Not when it holds
// a line break (the format has no escape for one) or a NUL.
bool CanNameInRegFile(std::u16string_view name);

// One exported value line (may span several physical lines joined with "\\\r\n  "), without the
// final line end, into *out. False (nothing usable in *out) for a name CanNameInRegFile refuses.
bool FormatValue(std::u16string_view name, DWORD type, const uint8_t* data, size_t size, std::u16string* out);
// "[HKEY_LOCAL_MACHINE\path]".
std::u16string FormatKeyLine(Hive hive, std::u16string_view path);
// The file's first line.
constexpr const char16_t* kRegHeader = u"Windows Registry Editor Version 5.00";

// Is a command-line argument an option? "/v", "-VE", "/reg:64": a slash or dash and a short word
// (letters, digits, ':'); paths such as /tmp/x.reg are arguments. One that is no option the command
// knows (knownOption false) but names an existing file ("/data") is that file.
bool IsOptionArgument(const std::string& arg, bool knownOption, bool existingFile);

// UTF-16LE bytes with a byte-order mark.
std::string EncodeUtf16LeWithBom(std::u16string_view text);

}  // namespace kivo::kivoreg
