// Registry: hives HKLM (machine) and HKCU (per user), kept in SQLite below R/var/lib/kivo/registry.
//
// The functions keep the shapes of their Win32 namesakes. Key paths use backslashes; key and value
// names are case-insensitive and case-preserving; "CurrentControlSet" (anywhere a key path has it as
// the first level below SYSTEM) means "ControlSet001". Results are Win32 codes: 2 missing key or
// value, 5 access denied, 6 bad handle, 87 bad argument, 234 more data, 259 no more items.
// Any thread may call any function; handles may be shared between threads.
#pragma once

#include <string>

#include "kivo/platform/types.h"

typedef struct KivoRegKey* HKEY;
typedef HKEY* PHKEY;

#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define REG_NOTIFY_CHANGE_NAME 0x1u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x2u
#define REG_NOTIFY_CHANGE_LAST_SET 0x4u
#define REG_NOTIFY_CHANGE_SECURITY 0x8u

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Creates every missing level. disposition (optional) gets REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options, REGSAM access,
                     const void* security, PHKEY result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// type, data and size are optional as on Windows; size is in bytes; strings are stored with their NUL.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
// Deletes a key without sub-keys (5 if it has some, as Windows does).
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes a key and everything below it; subKey may be null for the key's own contents.
LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// Stable order: sub-keys and values enumerate in the order of their names, compared case-insensitively.
// nameLen in characters, in: buffer size including the NUL, out: length without it.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLen, DWORD* reserved, LPWSTR cls,
                   DWORD* clsLen, FILETIME* lastWrite);
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLen, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* dataSize);
LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, DWORD* clsLen, DWORD* reserved, DWORD* subKeys,
                      DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                      DWORD* maxValueLen, DWORD* securityLen, FILETIME* lastWrite);
// Arms a one-shot notification: event is set once after the next change to the key (or, with
// watchSubtree, anything below it) of the kinds in filter, made by any process. Must be asynchronous
// (async TRUE, event given); re-arm after each notification. Closing the key ends the notification
// and sets its event, as on Windows, so a thread waiting for it wakes up (and then finds the key
// closed). REG_NOTIFY_CHANGE_NAME: a sub-key was created or deleted; REG_NOTIFY_CHANGE_LAST_SET: a
// value was set or deleted. Deleting the watched key itself signals every filter.
LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async);

namespace kivo::platform {

// The registry database file this process last found damaged (the call that met it failed with 1009,
// ERROR_BADDB: not a database, damaged, or emptied), as a native path; "" when none. Tools name it in
// their message: restore it from a backup, or remove it to start over from the defaults.
std::string RegDamagedDatabase();

// Installer operation: lets ordinary users write the given HKLM key and everything below it
// (root only). Everything else in HKLM stays writable by root alone.
LONG RegOpenKeyToUsers(LPCWSTR hklmSubKey);

// The key's full path below its hive with every name in its stored case ("" for the hive's root).
// 0, 6 for a bad handle, 87 for a null path.
LONG RegGetKeyPath(HKEY key, std::u16string* path);

// Groups the registry writes of the calling thread into one transaction per database file:
// RegBeginBatch(), any writes, RegEndBatch(TRUE) to commit them all or RegEndBatch(FALSE) to undo them
// all. A failed write inside the batch leaves nothing behind and the batch goes on. While a batch is
// open its databases are locked for other threads and processes, so keep it short. One batch at a
// time per process (others wait in RegBeginBatch); 1247 when the thread already has one.
// RegEndBatch returns the commit's result (the batch ends either way); 87 without a batch. The files
// commit one after another: only a failure of a later file's commit itself (disk full, I/O error)
// after an earlier one succeeded can leave the earlier one's part applied.
LONG RegBeginBatch();
LONG RegEndBatch(BOOL commit);

}  // namespace kivo::platform
