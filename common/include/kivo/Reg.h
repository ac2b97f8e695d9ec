// Registry key wrapper (CReg) and the sub-key search (CRegEx).
//
// CReg works on one key at a time: the key opened last ("current"), else the root (HKEY_LOCAL_MACHINE
// unless given). OpenKey is relative to that working key, so opening "A" and then "B" opens A\B.
// CReg's operations never trace (the trace log reads its configuration through them).
// Results are Win32 codes; null names or out-pointers give 87.
#pragma once

#include "kivo/platform/registry.h"
#include "kivo/platform/types.h"

class CReg {
public:
    explicit CReg(HKEY root = HKEY_LOCAL_MACHINE) : m_hRoot(root) {}
    virtual ~CReg();
    CReg(const CReg&) = delete;
    CReg& operator=(const CReg&) = delete;

    // Opens subKey below the working key. On success the previous current key is closed and the new
    // one becomes current; on failure nothing changes.
    DWORD OpenKey(LPCWSTR subKey, REGSAM access = KEY_READ);
    // Closes the current key (if any); the root is the working key again.
    void Close();

    // The value must be REG_DWORD, else 13 (value left untouched).
    DWORD QueryDWORDValue(LPCWSTR name, DWORD* value);
    // The value must be REG_SZ, else 13 with *chars set to the stored size in characters. With a buffer,
    // reads at most *chars characters (234 when the value needs more; *chars then holds the size
    // needed). On success *chars is the stored size in characters, terminating NUL included.
    // buffer may be null to ask for the size.
    DWORD QueryStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars);
    // The same for REG_MULTI_SZ.
    DWORD QueryMultiStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars);
    DWORD SetDWORDValue(LPCWSTR name, DWORD value);
    // 87 for a REG_DWORD/REG_DWORD_BIG_ENDIAN shorter than 4 bytes or a REG_QWORD shorter than 8.
    DWORD SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes);
    // Sub-key at index of the working key; *chars in: buffer size, out: name length. 259 past the end.
    DWORD EnumKey(DWORD index, LPWSTR name, DWORD* chars, FILETIME* lastWrite = nullptr);
    // Value at index of the working key (type, data and dataBytes optional, as RegEnumValueW).
    DWORD EnumValue(DWORD index, LPWSTR name, DWORD* chars, DWORD* type, BYTE* data, DWORD* dataBytes);

    // The key operations work on: current when open, else root.
    HKEY GetKey() const { return m_hKey ? m_hKey : m_hRoot; }
    bool IsOpen() const { return m_hKey != nullptr; }

protected:
    DWORD QueryStringTyped(LPCWSTR name, DWORD wantType, LPWSTR buffer, DWORD* chars);

    HKEY m_hRoot;
    HKEY m_hKey = nullptr;
};

class CRegEx : public CReg {
public:
    using CReg::CReg;

    // Opens rootKey (below the working key) and walks its sub-keys in enumeration order; the first
    // sub-key whose name occurs in keyString (case-sensitive substring) is opened and its DWORD entry
    // read into *value. 0 on a hit with the value read; the value's or key's error when the hit cannot
    // be read (later sub-keys are not tried); 259 when no sub-key matches. Closes the key on every exit.
    DWORD FindSubKeyValue(LPCWSTR lpKeyString, LPCWSTR lpRootKey, LPCWSTR lpEntryName, DWORD* lpdwValue);
};
