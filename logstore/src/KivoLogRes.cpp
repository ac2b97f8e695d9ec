// String resources of the store.
#include "KivoLogDef.h"
#include "kivo/platform/text.h"

int KivoLogLoadString(UINT id, WCHAR* buffer, int cap) {
    const char16_t* text = nullptr;
    switch (id) {
        case IDS_POWERPLAN_KIVO: text = u"KIVO"; break;
        default: return 0;
    }
    // An unknown id returns 0 before the buffer is checked; a known id with no buffer or no room
    // also gives 0.
    if (!buffer || cap <= 0) return 0;
    kivo::platform::U16Copy(buffer, size_t(cap), text);
    return int(kivo::platform::U16Len(buffer));
}
