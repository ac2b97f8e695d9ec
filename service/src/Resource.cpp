// String table of kivomonsv.
#include "Resource.h"

#include "kivo/platform/text.h"

namespace {

struct StringEntry {
    UINT id;
    const char16_t* text;
};

constexpr StringEntry kStrings[] = {
    {IDS_SERVICE_DISPLAYNAME, u"KIVOViewer"},
    {IDS_SERVICE_DESCRIPTION, u"このコンピューターの消費電力の測定をおこないます。"},
    {IDS_REDUCTION_PLAN_NAME, u"KIVO"},
};

}  // namespace

int LoadResString(UINT id, LPWSTR lpBuffer, int cchBuffer) {
    if (!lpBuffer || cchBuffer <= 0) return 0;
    // The buffer is emptied first, so an unknown id leaves an empty string and returns 0; the
    // count returned is the length after any cut.
    lpBuffer[0] = u'\0';
    for (const StringEntry& e : kStrings) {
        if (e.id == id) {
            kivo::platform::U16Copy(lpBuffer, size_t(cchBuffer), e.text);
            return int(kivo::platform::U16Len(lpBuffer));
        }
    }
    return 0;
}
