// kivosc: reading control codes, event types and event data from the command line, and error texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivo/platform/service.h"

namespace kivosc {

struct ControlArgs {
    DWORD code = 0;
    DWORD eventType = 0;
    std::vector<uint8_t> data;   // the event data as the handler receives it
};

// CODE [EVENT [DATA]] (event and data may be null). Names are case-insensitive. False with a message
// in *problem when something cannot be read.
bool ParseControlArgs(const char* code, const char* event, const char* data, ControlArgs* out, std::string* problem);

// A number: decimal, or hexadecimal with 0x. False when it is not one or does not fit 32 bits.
bool ParseNumber(const char* text, DWORD* value);
// "8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C", with or without braces.
bool ParseGuid(const char* text, GUID* guid);

// Short English text for a Win32 code of the service manager.
const char* ErrorText(DWORD err);

}  // namespace kivosc
