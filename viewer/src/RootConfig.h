// The viewer's root configuration, filled at start-up and copied into the main dialog and every view.
#pragma once

#include "kivo/platform/types.h"

#define CNR_CONSUMER 1u
#define CNR_COMMERCIAL 2u

#define OSVER_UNKNOWN 0u
#define OSVER_XP 1u
#define OSVER_VISTA 2u
#define OSVER_WIN7 3u

typedef struct _ROOT_CONFIG {
    DWORD dwLoggingState = 1;   // 0 measuring and logging off, 1 on
    DWORD dwOSVersion = 0;      // OSVER_*
    DWORD dwPCType = 0;         // 1 notebook, 0 desktop
    DWORD cnrType = 0;          // CNR_*, 0 when the configuration could not be read
} ROOT_CONFIG;
static_assert(sizeof(ROOT_CONFIG) == 16, "four 32-bit fields");

#define REGKEY_PATH_ROOT u"Software\\QEV\\KIVOViewer"
#define REGKEY_PATH_DBGLOG u"Software\\QEV\\KIVOViewer\\DbgLog"
