// The store's registry values (below HKEY_LOCAL_MACHINE): reads with fallbacks, writes of resume positions.
#pragma once

#include "kivo/platform/types.h"

// Stores a value under Software\QEV\KIVOViewer\KIVOLog (the key is created when missing). 0 or the
// Win32 error (traced).
DWORD KivoLogRegSetDWORD(LPCWSTR lpszName, DWORD dwValue);
DWORD KivoLogRegSetString(LPCWSTR lpszName, LPCWSTR lpszValue);
