// String resources of kivomonsv.
#pragma once

#include "kivo/platform/types.h"

#define IDS_SERVICE_DISPLAYNAME 101
#define IDS_SERVICE_DESCRIPTION 102
#define IDS_REDUCTION_PLAN_NAME 103

// Copies string resource `id` into buffer[cchBuffer] (truncated, always terminated). Returns the number of
// characters copied, 0 when there is no such string.
int LoadResString(UINT id, LPWSTR lpBuffer, int cchBuffer);
