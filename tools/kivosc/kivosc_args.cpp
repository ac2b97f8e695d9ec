// kivosc: command-line values.
#include "kivosc_args.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kivosc {
namespace {

// Pairs a command-line name with the Win32 constant it stands for; Lookup matches
// case-insensitively, so each entry is stored once, in lower case.
struct Named {
    const char* name;
    DWORD value;
};

// Control-code names accepted with or without the SERVICE_CONTROL_ prefix; any other code must be
// a number.
const Named kCodes[] = {
    {"stop", SERVICE_CONTROL_STOP},
    {"pause", SERVICE_CONTROL_PAUSE},
    {"continue", SERVICE_CONTROL_CONTINUE},
    {"interrogate", SERVICE_CONTROL_INTERROGATE},
    {"shutdown", SERVICE_CONTROL_SHUTDOWN},
    {"paramchange", SERVICE_CONTROL_PARAMCHANGE},
    {"netbindadd", SERVICE_CONTROL_NETBINDADD},
    {"netbindremove", SERVICE_CONTROL_NETBINDREMOVE},
    {"netbindenable", SERVICE_CONTROL_NETBINDENABLE},
    {"netbinddisable", SERVICE_CONTROL_NETBINDDISABLE},
    {"deviceevent", SERVICE_CONTROL_DEVICEEVENT},
    {"hardwareprofilechange", SERVICE_CONTROL_HARDWAREPROFILECHANGE},
    {"powerevent", SERVICE_CONTROL_POWEREVENT},
    {"sessionchange", SERVICE_CONTROL_SESSIONCHANGE},
    {"preshutdown", SERVICE_CONTROL_PRESHUTDOWN},
    {"timechange", SERVICE_CONTROL_TIMECHANGE},
    {"triggerevent", SERVICE_CONTROL_TRIGGEREVENT},
};

// Event-type names searched only when the code resolves to SERVICE_CONTROL_POWEREVENT, which is
// why "stop suspend" is refused.
const Named kPowerEvents[] = {
    {"querysuspend", PBT_APMQUERYSUSPEND},
    {"suspend", PBT_APMSUSPEND},
    {"resumecritical", PBT_APMRESUMECRITICAL},
    {"resumesuspend", PBT_APMRESUMESUSPEND},
    {"batterylow", PBT_APMBATTERYLOW},
    {"powerstatuschange", PBT_APMPOWERSTATUSCHANGE},
    {"oemevent", PBT_APMOEMEVENT},
    {"resumeautomatic", PBT_APMRESUMEAUTOMATIC},
    {"powersettingchange", PBT_POWERSETTINGCHANGE},
};

// Event-type names searched only for SERVICE_CONTROL_SESSIONCHANGE; "logon" matches as written or
// as WTS_SESSION_LOGON.
const Named kSessionEvents[] = {
    {"console_connect", WTS_CONSOLE_CONNECT},
    {"console_disconnect", WTS_CONSOLE_DISCONNECT},
    {"remote_connect", WTS_REMOTE_CONNECT},
    {"remote_disconnect", WTS_REMOTE_DISCONNECT},
    {"logon", WTS_SESSION_LOGON},
    {"logoff", WTS_SESSION_LOGOFF},
    {"lock", WTS_SESSION_LOCK},
    {"unlock", WTS_SESSION_UNLOCK},
    {"remote_control", WTS_SESSION_REMOTE_CONTROL},
};

// Like Named, but the value is GUID text, which ParseGuid turns into a GUID only once its name has
// matched.
struct NamedGuid {
    const char* name;
    const char* guid;
};

// Setting names accepted before the '=' of power-setting event data, also with a GUID_ prefix; a
// name not listed here is read as GUID text instead.
const NamedGuid kSettings[] = {
    {"powerscheme_personality", "245D8541-3943-4422-B025-13A784F679B7"},
    {"active_powerscheme", "31F9F286-5084-42FE-B720-2B0264993763"},
    {"acdc_power_source", "5D3E9A59-E9D5-4B00-A6BD-FF34FF516548"},
    {"battery_percentage_remaining", "A7AD8041-B45A-4CAE-87A3-EECBB468A9E1"},
    {"idle_background_task", "515C31D8-F734-163D-A0FD-11A08C91E8F1"},
    {"system_awaymode", "98A7F580-01F7-48AA-9C0F-44352C29E5C0"},
    {"monitor_power_on", "02731015-4510-4526-99E6-E5A17EBD1AEA"},
};

// Scheme names accepted after '=', tried only once the value has failed to read as a number.
const NamedGuid kSchemes[] = {
    {"min_power_savings", "8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C"},
    {"max_power_savings", "A1841308-3541-4FAB-BC81-F71556F20B4A"},
    {"typical_power_savings", "381B4222-F694-41F0-9685-FF5BB260DF2E"},
};

// Compares ignoring case, with an optional prefix on the text ("SERVICE_CONTROL_STOP" = "stop").
bool NameIs(const char* text, const char* name, const char* prefix) {
    if (strcasecmp(text, name) == 0) return true;
    // A null prefix gives n = 0, so only the exact comparison above can match; with prefix
    // "SERVICE_CONTROL_" (16 characters), "SERVICE_CONTROL_STOP" compares "STOP" against the name.
    size_t n = prefix ? std::strlen(prefix) : 0;
    return n && strncasecmp(text, prefix, n) == 0 && strcasecmp(text + n, name) == 0;
}

// Tries every prefix in the null-terminated list against one entry before moving to the next
// entry, and writes *value only on a match; an empty prefix "" is passed on as null, meaning the
// bare name.
bool Lookup(const char* text, const Named* table, size_t count, const char* const* prefixes, DWORD* value) {
    for (size_t i = 0; i < count; ++i) {
        for (const char* const* p = prefixes; *p; ++p) {
            if (NameIs(text, table[i].name, **p ? *p : nullptr)) {
                *value = table[i].value;
                return true;
            }
        }
    }
    return false;
}

// A table name wins; otherwise the text itself must be GUID text, with or without braces. Returns
// false when neither reads.
bool GuidFrom(const char* text, const NamedGuid* table, size_t count, const char* prefix, GUID* guid) {
    for (size_t i = 0; i < count; ++i) {
        if (NameIs(text, table[i].name, prefix)) return ParseGuid(table[i].guid, guid);
    }
    return ParseGuid(text, guid);
}

// Appends the object's bytes in memory order, so a DWORD lands low byte first, as the tests show:
// 0x01020304 gives 04 03 02 01.
void Append(std::vector<uint8_t>* out, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out->insert(out->end(), b, b + n);
}

// Two hex digits per byte, so "00ff10" gives 00 FF 10. Empty or odd-length text is refused before
// any byte is added; a bad digit part-way returns false with the earlier bytes already in *out.
bool ParseHexBytes(const char* text, std::vector<uint8_t>* out) {
    size_t n = std::strlen(text);
    if (n == 0 || n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        char pair[3] = {text[i], text[i + 1], '\0'};
        out->push_back(uint8_t(std::strtoul(pair, nullptr, 16)));
    }
    return true;
}

}  // namespace

// A leading sign or space is refused here, because strtoull would otherwise accept "-1" as a
// wrapped-around huge value and would skip leading spaces.
bool ParseNumber(const char* text, DWORD* value) {
    if (!text || !*text || *text == '-' || *text == '+' || std::isspace(static_cast<unsigned char>(*text))) return false;
    errno = 0;
    char* end = nullptr;
    // Base 16 is used only with a 0x or 0X lead, so "010" reads as decimal 10, not octal.
    unsigned long long v = std::strtoull(text, &end, (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10);
    // end == text catches text with no digits, *end != '\0' refuses trailing text such as "12abc",
    // and values above 0xFFFFFFFF do not fit a DWORD.
    if (errno != 0 || *end != '\0' || end == text || v > 0xFFFFFFFFull) return false;
    *value = DWORD(v);
    return true;
}

// Accepts the 36-character dashed form, alone or in braces. For example,
// "02731015-4510-4526-99E6-E5A17EBD1AEA" gives Data1 0x02731015, Data2 0x4510, Data3 0x4526 and
// Data4 99 E6 E5 A1 7E BD 1A EA. *guid is written only after every character has passed the
// checks.
bool ParseGuid(const char* text, GUID* guid) {
    if (!text) return false;
    std::string s = text;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    std::string hex;
    for (size_t i = 0; i < s.size(); ++i) {
        // Dropping the four dashes leaves exactly 32 hex digits, which field() slices as 8, 4 and
        // 4 digits, then eight 2-digit bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        hex += s[i];
    }
    auto field = [&](size_t pos, size_t len) { return std::strtoull(hex.substr(pos, len).c_str(), nullptr, 16); };
    guid->Data1 = DWORD(field(0, 8));
    guid->Data2 = WORD(field(8, 4));
    guid->Data3 = WORD(field(12, 4));
    for (int i = 0; i < 8; ++i) guid->Data4[i] = BYTE(field(16 + 2 * size_t(i), 2));
    return true;
}

// Builds into a local ControlArgs and moves it to *out only on success, so *out is left untouched
// whenever false is returned with *problem set.
bool ParseControlArgs(const char* code, const char* event, const char* data, ControlArgs* out, std::string* problem) {
    ControlArgs a;
    static const char* const kCodePrefixes[] = {"", "SERVICE_CONTROL_", nullptr};
    // Names are tried before numbers; a code that is neither, such as "halt", fails here.
    if (!Lookup(code, kCodes, sizeof kCodes / sizeof kCodes[0], kCodePrefixes, &a.code) &&
        !ParseNumber(code, &a.code)) {
        *problem = std::string("unknown control code: ") + code;
        return false;
    }
    // Only 1..255 passes, whether given by name or by number: "0x80" gives 128 and passes, while
    // "256" fails.
    if (a.code == 0 || a.code > 255) {
        *problem = std::string("control code out of range 1..255: ") + code;
        return false;
    }
    if (event) {
        static const char* const kPowerPrefixes[] = {"", "PBT_APM", "PBT_", nullptr};
        static const char* const kSessionPrefixes[] = {"", "WTS_SESSION_", "WTS_", nullptr};
        // A numeric event type is accepted for any code. Name tables are used only for the two
        // codes that have them, checked against the resolved code, so "13" with
        // "powersettingchange" works as well as "powerevent" does.
        bool ok = ParseNumber(event, &a.eventType);
        if (!ok && a.code == SERVICE_CONTROL_POWEREVENT)
            ok = Lookup(event, kPowerEvents, sizeof kPowerEvents / sizeof kPowerEvents[0], kPowerPrefixes, &a.eventType);
        if (!ok && a.code == SERVICE_CONTROL_SESSIONCHANGE)
            ok = Lookup(event, kSessionEvents, sizeof kSessionEvents / sizeof kSessionEvents[0], kSessionPrefixes,
                        &a.eventType);
        if (!ok) {
            *problem = std::string("unknown event type: ") + event;
            return false;
        }
    }
    // Data is read by the first rule that applies. A hex: prefix gives raw bytes for any code; a
    // session change takes a session id; a power-setting change takes SETTING[=VALUE]; anything
    // else takes one number stored as 4 bytes.
    if (data) {
        if (!event) {
            *problem = "event data needs an event type";
            return false;
        }
        bool ok = false;
        DWORD number = 0;
        if (std::strncmp(data, "hex:", 4) == 0) {
            ok = ParseHexBytes(data + 4, &a.data);
        } else if (a.code == SERVICE_CONTROL_SESSIONCHANGE) {
            if (ParseNumber(data, &number)) {
                // Builds the WTSSESSION_NOTIFICATION with cbSize first and the session id second,
                // so "3" gives cbSize equal to the struct's size and dwSessionId 3.
                WTSSESSION_NOTIFICATION n{sizeof(WTSSESSION_NOTIFICATION), number};
                Append(&a.data, &n, sizeof n);
                ok = true;
            }
        } else if (a.code == SERVICE_CONTROL_POWEREVENT && a.eventType == PBT_POWERSETTINGCHANGE) {
            // Without '=', the whole text is the setting and the value stays empty, which gives a
            // DataLength of 0.
            const char* eq = std::strchr(data, '=');
            std::string setting = eq ? std::string(data, size_t(eq - data)) : std::string(data);
            GUID guid{};
            if (GuidFrom(setting.c_str(), kSettings, sizeof kSettings / sizeof kSettings[0], "GUID_", &guid)) {
                std::vector<uint8_t> value;
                GUID scheme{};
                bool valueOk = true;
                // The value is tried as a 4-byte number before being tried as a 16-byte scheme
                // name or GUID; text after '=' that is neither fails, as "monitor_power_on=xyz"
                // does.
                if (eq && ParseNumber(eq + 1, &number)) {
                    Append(&value, &number, sizeof number);
                } else if (eq && GuidFrom(eq + 1, kSchemes, sizeof kSchemes / sizeof kSchemes[0], "GUID_", &scheme)) {
                    Append(&value, &scheme, sizeof scheme);
                } else if (eq) {
                    valueOk = false;
                }
                if (valueOk) {
                    // POWERBROADCAST_SETTING: the setting, the value's length, the value.
                    DWORD length = DWORD(value.size());
                    Append(&a.data, &guid, sizeof guid);
                    Append(&a.data, &length, sizeof length);
                    a.data.insert(a.data.end(), value.begin(), value.end());
                    // A DWORD value gives 16 + 4 + 4 = 24 bytes and a GUID value gives 36. A
                    // setting with no value gives only 20 bytes, so it is zero-filled up to
                    // sizeof(POWERBROADCAST_SETTING), and copying the whole struct out stays
                    // within the data.
                    if (a.data.size() < sizeof(POWERBROADCAST_SETTING)) a.data.resize(sizeof(POWERBROADCAST_SETTING), 0);
                    ok = true;
                }
            }
        } else if (ParseNumber(data, &number)) {
            Append(&a.data, &number, sizeof number);
            ok = true;
        }
        if (!ok) {
            *problem = std::string("cannot read the event data: ") + data;
            return false;
        }
        // The size check runs after the data is built, so it covers every form; of these forms,
        // only hex: data can exceed 4096 bytes.
        if (a.data.size() > 4096) {
            *problem = "event data longer than 4096 bytes";
            return false;
        }
    }
    *out = std::move(a);
    return true;
}

// Maps service-manager and handler result codes to fixed string literals that the caller never
// frees; any code not listed gives "unknown result".
const char* ErrorText(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND: return "the program file was not found";
        case ERROR_ACCESS_DENIED: return "access denied";
        case ERROR_INVALID_HANDLE: return "invalid handle";
        case ERROR_INVALID_PARAMETER: return "invalid parameter";
        case ERROR_INVALID_NAME: return "invalid service name";
        case ERROR_SERVICE_REQUEST_TIMEOUT: return "the service did not respond in time";
        case ERROR_INVALID_SERVICE_CONTROL: return "the service does not take this control";
        case ERROR_SERVICE_ALREADY_RUNNING: return "the service is already running";
        case ERROR_SERVICE_DISABLED: return "the service is disabled";
        case ERROR_SERVICE_DOES_NOT_EXIST: return "the service does not exist";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "the service cannot accept this control now";
        case ERROR_SERVICE_NOT_ACTIVE: return "the service is not running";
        case ERROR_PROCESS_ABORTED: return "the service process ended before it was ready";
        case ERROR_SERVICE_DEPENDENCY_FAIL: return "a service it depends on did not start";
        case ERROR_SERVICE_MARKED_FOR_DELETE: return "the service is marked for deletion";
        case ERROR_SERVICE_EXISTS: return "the service already exists";
        case ERROR_NOT_SUPPORTED: return "not supported";
        case ERROR_SUCCESS: return "done";
        case ERROR_INVALID_FUNCTION: return "the handler does not know this control";
        case ERROR_PATH_NOT_FOUND: return "a folder on the way was not found";
        case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
        case ERROR_INVALID_DATA: return "the service manager's data is not readable";
        case ERROR_BADDB: return "the registry database is damaged";
        case ERROR_BUSY: return "the registry is busy; try again";
        case ERROR_DISK_FULL: return "the disk is full";
        case ERROR_WRITE_FAULT: return "a write to the disk failed";
        case ERROR_FILENAME_EXCED_RANGE: return "the service's runtime path is too long";
        case ERROR_BROKEN_PIPE: return "the service closed the control connection";
        case ERROR_TIMEOUT: return "timed out";
        case ERROR_CALL_NOT_IMPLEMENTED: return "the handler does not implement this control";
        case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "not started by the service manager";
        case ERROR_SERVICE_NEVER_STARTED: return "the service has never been started";
        case ERROR_SERVICE_SPECIFIC_ERROR: return "the service reported an error of its own";
        case ERROR_EXCEPTION_IN_SERVICE: return "the service failed with an exception";
        case ERROR_SERVICE_NOT_IN_EXE: return "the program does not contain this service";
        default: return "unknown result";
    }
}

}  // namespace kivosc
