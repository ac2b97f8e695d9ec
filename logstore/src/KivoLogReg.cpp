/*
 * Writes named DWORD and string values under the store's registry key below HKEY_LOCAL_MACHINE.
 * Both setters open the key for writing through one helper that creates the key when it is
 * missing, then store the value, trace any failure and return the Win32 code.
 */
#include "KivoLogReg.h"

#include "KivoLogDef.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/text.h"

namespace {

DWORD OpenForWrite(CReg& reg) {
    DWORD ret = reg.OpenKey(REGKEY_KIVOLOG, KEY_WRITE);
    // Only ERROR_FILE_NOT_FOUND leads to creating the key; any other open failure, such as access
    // denied, is returned unchanged.
    if (ret == ERROR_FILE_NOT_FOUND) {
        // A fresh machine: make the store's key so the resume positions survive a restart.
        HKEY key = nullptr;
        LONG created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, REGKEY_KIVOLOG, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_WRITE, nullptr, &key, nullptr);
        if (created == ERROR_SUCCESS) {
            RegCloseKey(key);
            ret = reg.OpenKey(REGKEY_KIVOLOG, KEY_WRITE);
        }
    }
    return ret;
}

}  // namespace

DWORD KivoLogRegSetDWORD(LPCWSTR lpszName, DWORD dwValue) {
    CReg reg;
    DWORD ret = OpenForWrite(reg);
    if (ret == ERROR_SUCCESS) ret = reg.SetDWORDValue(lpszName, dwValue);
    if (ret != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in SetDWORDValue(%s). code:%u", lpszName, ret);
    return ret;
}

DWORD KivoLogRegSetString(LPCWSTR lpszName, LPCWSTR lpszValue) {
    CReg reg;
    DWORD ret = OpenForWrite(reg);
    if (ret == ERROR_SUCCESS) {
        // REG_SZ takes a size in bytes that includes the terminator: a 5-character value gives (5
        // + 1) * 2 = 12 bytes.
        const DWORD bytes = DWORD((kivo::platform::U16Len(lpszValue) + 1) * sizeof(WCHAR));
        ret = reg.SetValue(lpszName, REG_SZ, lpszValue, bytes);
    }
    if (ret != ERROR_SUCCESS) KIVO_TRACE(0, u"Error in SetValue(%s). code:%u", lpszName, ret);
    return ret;
}
