// The viewer's string table: every text the screens load by id.
#pragma once

#include <QString>

#include "kivo/platform/types.h"

// The text of string `id`, or null when the table has no such string.
const char16_t* FindResString(UINT id);
// As LoadStringW: copies the text (cut to cchBuffer - 1 characters) and returns its length; 0 when the
// string does not exist (the buffer then holds "").
int LoadResString(UINT id, LPWSTR lpBuffer, int cchBuffer);
// The text as a QString; empty when the string does not exist.
QString ResString(UINT id);
