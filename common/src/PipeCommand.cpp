/*
 * Decodes a raw pipe message into a PipeCommand by reading its leading DWORD command code, looking
 * up that code's fixed record size, and copying out the fields the command carries.
 * PipeCommandName maps the same codes to printable names. The decoder's flags tell apart three
 * cases: an unknown code, a message too short for its record, and one whose size matches exactly.
 */
#include "kivo/PipeCommand.h"

#include <cstring>

namespace {

// The size of each command's record.
size_t RecordSize(DWORD dwCommand) {
    // Zero marks a code as unknown; the two update commands share the bare command record.
    switch (dwCommand) {
        case PIPECMD_NOTIFY_SYSINFO: return sizeof(PIPEDATA_SYSINFO);
        case PIPECMD_SWITCH_FUNCTION: return sizeof(PIPEDATA_SWFUNC);
        case PIPECMD_ACTIVE_POWERPLAN: return sizeof(PIPEDATA_POWPLAN);
        case PIPECMD_UPDATE_EXTDSPINFO:
        case PIPECMD_UPDATE_KIVOLEVEL: return sizeof(PIPEDATA_COMMAND);
        default: return 0;
    }
}

}  // namespace

PipeCommand DecodePipeCommand(const void* data, size_t size) {
    PipeCommand c;
    // When data is null or shorter than the command word, the default PipeCommand is returned with
    // nothing decoded.
    if (!data || size < sizeof(DWORD)) return c;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    // memcpy reads the code from any byte offset, so the buffer needs no DWORD alignment.
    std::memcpy(&c.dwCommand, bytes, sizeof(DWORD));
    const size_t record = RecordSize(c.dwCommand);
    c.bKnown = record != 0;
    if (!c.bKnown) return c;
    // A longer message still decodes; bExactSize only reports the mismatch.
    c.bExactSize = size == record;
    switch (c.dwCommand) {
        case PIPECMD_NOTIFY_SYSINFO:
            c.bComplete = size >= record;
            if (c.bComplete) std::memcpy(&c.stSysInfo, bytes, sizeof c.stSysInfo);
            break;
        case PIPECMD_SWITCH_FUNCTION:
            c.bComplete = size >= record;
            // The function value is the DWORD that follows the command word.
            if (c.bComplete) std::memcpy(&c.dwFunction, bytes + sizeof(DWORD), sizeof(DWORD));
            break;
        case PIPECMD_ACTIVE_POWERPLAN: {
            // The plan name has no minimum length. It takes whatever whole WCHARs follow the
            // command word and stops at a NUL or at PIPEDATA_POWERPLAN_LEN - 1 characters.
            c.bComplete = true;
            // size is at least sizeof(DWORD) here, so this cannot underflow; 4 + 7 bytes give
            // chars = 3.
            const size_t chars = (size - sizeof(DWORD)) / sizeof(WCHAR);
            for (size_t i = 0; i < chars && i < PIPEDATA_POWERPLAN_LEN - 1; ++i) {
                WCHAR ch;
                std::memcpy(&ch, bytes + sizeof(DWORD) + i * sizeof(WCHAR), sizeof ch);
                if (ch == 0) break;
                c.strPowerPlan.push_back(ch);
            }
            break;
        }
        default: c.bComplete = true; break;
    }
    return c;
}

const char16_t* PipeCommandName(DWORD dwCommand) {
    switch (dwCommand) {
        case PIPECMD_NOTIFY_SYSINFO: return u"PIPECMD_NOTIFY_SYSINFO";
        case PIPECMD_SWITCH_FUNCTION: return u"PIPECMD_SWITCH_FUNCTION";
        case PIPECMD_ACTIVE_POWERPLAN: return u"PIPECMD_ACTIVE_POWERPLAN";
        case PIPECMD_UPDATE_EXTDSPINFO: return u"PIPECMD_UPDATE_EXTDSPINFO";
        case PIPECMD_UPDATE_KIVOLEVEL: return u"PIPECMD_UPDATE_KIVOLEVEL";
        default: return u"Unknown Command.";
    }
}
