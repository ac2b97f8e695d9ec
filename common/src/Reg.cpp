// Registry key wrapper and sub-key search.
#include "kivo/Reg.h"

#include <string_view>

#include "kivo/TraceLog.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/text.h"

CReg::~CReg() { Close(); }

// Opens subKey beneath the key GetKey() returns. The held handle is swapped for the new one only
// when the open succeeds; on failure the old handle stays open and the registry error code is
// returned unchanged.
DWORD CReg::OpenKey(LPCWSTR subKey, REGSAM access) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    HKEY opened = nullptr;
    LONG err = RegOpenKeyExW(GetKey(), subKey, 0, access, &opened);
    if (err == LONG(ERROR_BADDB)) {
        // Whoever reads the trace must learn which file to restore (or remove to start from the defaults).
        KIVO_TRACE(0, u"The registry database %s is damaged: restore it from a backup or remove it. (key:%s)",
                   kivo::platform::ToUtf16(kivo::platform::RegDamagedDatabase()).c_str(), subKey);
    }
    if (err != 0) return static_cast<DWORD>(err);
    if (m_hKey) RegCloseKey(m_hKey);
    m_hKey = opened;
    return ERROR_SUCCESS;
}

void CReg::Close() {
    if (m_hKey) {
        RegCloseKey(m_hKey);
        m_hKey = nullptr;
    }
}

// Reads a REG_DWORD in two calls. The first fetches only type and size, so a value of another type
// is refused with ERROR_INVALID_DATA before any data is copied. The second reads exactly four
// bytes into a local, and *value is written only after both checks pass.
DWORD CReg::QueryDWORDValue(LPCWSTR name, DWORD* value) {
    if (!name || !value) return ERROR_INVALID_PARAMETER;
    DWORD type = REG_NONE;
    DWORD size = 0;
    LONG err = RegQueryValueExW(GetKey(), name, nullptr, &type, nullptr, &size);
    if (err != 0) return static_cast<DWORD>(err);
    if (type != REG_DWORD) return ERROR_INVALID_DATA;
    DWORD data = 0;
    size = sizeof(data);
    err = RegQueryValueExW(GetKey(), name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (err != 0) return static_cast<DWORD>(err);
    // The value may have been rewritten between the two reads.
    if (type != REG_DWORD || size != sizeof(data)) return ERROR_INVALID_DATA;
    *value = data;
    return ERROR_SUCCESS;
}

// chars is in/out. On entry it is the buffer's capacity in WCHARs; on return it is the stored
// length in WCHARs, terminators included. With a null buffer only the length is reported, so a
// caller can size a buffer first. A type mismatch also reports the length but fails with
// ERROR_INVALID_DATA.
DWORD CReg::QueryStringTyped(LPCWSTR name, DWORD wantType, LPWSTR buffer, DWORD* chars) {
    if (!name || !chars) return ERROR_INVALID_PARAMETER;
    DWORD type = REG_NONE;
    DWORD size = 0;
    LONG err = RegQueryValueExW(GetKey(), name, nullptr, &type, nullptr, &size);
    if (err != 0) return static_cast<DWORD>(err);
    if (type != wantType) {
        *chars = size / sizeof(WCHAR);
        return ERROR_INVALID_DATA;
    }
    if (!buffer) {
        *chars = size / sizeof(WCHAR);
        return ERROR_SUCCESS;
    }
    const DWORD capacity = *chars;
    DWORD bytes = capacity * static_cast<DWORD>(sizeof(WCHAR));
    err = RegQueryValueExW(GetKey(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    if (err != 0) {
        // On ERROR_MORE_DATA the API has put the needed size in bytes, so the caller learns how
        // many WCHARs to allocate.
        if (err == static_cast<LONG>(ERROR_MORE_DATA)) *chars = bytes / sizeof(WCHAR);
        return static_cast<DWORD>(err);
    }
    if (type != wantType) {
        *chars = bytes / sizeof(WCHAR);
        return ERROR_INVALID_DATA;
    }
    // Odd byte counts round down. Example: "ab" stored without its NUL is 4 bytes, so got is 2;
    // with capacity 3, buffer[1] is 'b', so buffer[2] becomes 0 while *chars still reports 2.
    // Stored with its NUL it is 6 bytes, got is 3 and nothing is written.
    const DWORD got = bytes / sizeof(WCHAR);
    *chars = got;
    // A value stored without its terminator still comes back terminated when there is room.
    if (got < capacity && (got == 0 || buffer[got - 1] != 0)) buffer[got] = 0;
    return ERROR_SUCCESS;
}

DWORD CReg::QueryStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars) {
    return QueryStringTyped(name, REG_SZ, buffer, chars);
}

DWORD CReg::QueryMultiStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars) {
    return QueryStringTyped(name, REG_MULTI_SZ, buffer, chars);
}

DWORD CReg::SetDWORDValue(LPCWSTR name, DWORD value) {
    return SetValue(name, REG_DWORD, &value, sizeof(value));
}

// A REG_DWORD or big-endian DWORD shorter than 4 bytes and a REG_QWORD shorter than 8 are refused.
// Null data is accepted only with a byte count of 0, which writes an empty value.
DWORD CReg::SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes) {
    if (!name) return ERROR_INVALID_PARAMETER;
    if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && bytes < 4) return ERROR_INVALID_PARAMETER;
    if (type == REG_QWORD && bytes < 8) return ERROR_INVALID_PARAMETER;
    if (!data && bytes != 0) return ERROR_INVALID_PARAMETER;
    return static_cast<DWORD>(
        RegSetValueExW(GetKey(), name, 0, type, static_cast<const BYTE*>(data), bytes));
}

// chars is in/out: the capacity of name in WCHARs on entry, the name's length without its NUL on
// return.
DWORD CReg::EnumKey(DWORD index, LPWSTR name, DWORD* chars, FILETIME* lastWrite) {
    if (!name || !chars) return ERROR_INVALID_PARAMETER;
    return static_cast<DWORD>(RegEnumKeyExW(GetKey(), index, name, chars, nullptr, nullptr, nullptr, lastWrite));
}

DWORD CReg::EnumValue(DWORD index, LPWSTR name, DWORD* chars, DWORD* type, BYTE* data, DWORD* dataBytes) {
    if (!name || !chars) return ERROR_INVALID_PARAMETER;
    return static_cast<DWORD>(RegEnumValueW(GetKey(), index, name, chars, nullptr, type, data, dataBytes));
}

// Opens lpRootKey for reading, walks its direct sub-keys and takes the first one whose name occurs
// anywhere inside lpKeyString. It then reads the DWORD lpEntryName from that sub-key into
// *lpdwValue. Example: for lpKeyString "ABC123", a sub-key "ABC" matches but "ABC1234" does not.
DWORD CRegEx::FindSubKeyValue(LPCWSTR lpKeyString, LPCWSTR lpRootKey, LPCWSTR lpEntryName, DWORD* lpdwValue) {
    KIVO_ENTER(1);
    if (!lpKeyString) {
        KIVO_NULL_ARG(0, u"lpKeyString");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    if (!lpRootKey) {
        KIVO_NULL_ARG(0, u"lpRootKey");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    if (!lpEntryName) {
        KIVO_NULL_ARG(0, u"lpEntryName");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    if (!lpdwValue) {
        KIVO_NULL_ARG(0, u"lpdwValue");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }

    DWORD ret = OpenKey(lpRootKey, KEY_READ);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in OpenKey(lpRootKey). (code:%u)", ret);
        Close();
        KIVO_RETURN(1, ret);
    }

    const std::u16string_view keyString(lpKeyString);
    for (DWORD index = 0;; ++index) {
        WCHAR subKey[260] = {};
        DWORD chars = 260;
        ret = EnumKey(index, subKey, &chars);
        // Any enumeration error ends the search, including a sub-key name too long for the
        // 260-WCHAR buffer.
        if (ret != ERROR_SUCCESS) break;   // 259 when no sub-key matched
        if (keyString.find(std::u16string_view(subKey, chars)) == std::u16string_view::npos) continue;

        KIVO_TRACE(0, u"Hit! SubkeyName : %s", subKey);
        // OpenKey swaps the held root key for the matching sub-key, so lpEntryName is read from
        // the sub-key and the final Close releases it.
        ret = OpenKey(subKey, KEY_READ);
        if (ret != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in OpenKey(SubkeyName). (code:%u)", ret);
            break;
        }
        // Only the first match is tried: a failed open or read ends the search with that error
        // instead of moving on to the next sub-key.
        DWORD value = 0;
        ret = QueryDWORDValue(lpEntryName, &value);
        if (ret != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in QueryDWORDValue(lpEntryName). (code:%u)", ret);
            break;
        }
        *lpdwValue = value;
        break;
    }
    Close();
    KIVO_RETURN(1, ret);
}
