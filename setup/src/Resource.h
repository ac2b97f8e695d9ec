// String resources of KivoSetupActions.
#pragma once

#include "kivo/platform/types.h"

#define IDS_SETUP_TITLE 102
#define IDS_SETUP_NO_KIVO_TOOL 103

// The error text again, for when the resource cannot be loaded.
extern const char16_t kNoKivoToolText[];

// Copies string `id` into buffer[cchBuffer] (truncated, always terminated). Characters copied, 0 when
// there is no such string.
int LoadSetupString(UINT id, LPWSTR buffer, int cchBuffer);

// Size in bytes of the string-table block holding `id` (sixteen strings per block, each stored as its
// length and its UTF-16 units), 0 when the block does not exist. Enough units for any string in it.
DWORD SetupStringBlockSize(UINT id);
