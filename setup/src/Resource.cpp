// String table of KivoSetupActions.
#include "Resource.h"

#include "kivo/platform/text.h"

const char16_t kNoKivoToolText[] =
    u"「KIVOモード設定ツール」がインストールされていません。\n"
    u"先に「KIVOモード設定ツール」をインストールしてください。\n"
    u"インストールを中止します。";

namespace {

struct StringEntry {
    UINT id;
    const char16_t* text;
};

// Ids 102 and 103 fall into the same block, since 102 / 16 = 103 / 16 = 6.
constexpr StringEntry kStrings[] = {
    {IDS_SETUP_TITLE, u"KIVOビューア"},
    {IDS_SETUP_NO_KIVO_TOOL, kNoKivoToolText},
};

}  // namespace

// The result is the length after truncation: a buffer of 3 gets two characters and returns 2.
int LoadSetupString(UINT id, LPWSTR buffer, int cchBuffer) {
    if (!buffer || cchBuffer <= 0) return 0;
    buffer[0] = u'\0';
    for (const StringEntry& e : kStrings) {
        if (e.id == id) {
            kivo::platform::U16Copy(buffer, size_t(cchBuffer), e.text);
            return int(kivo::platform::U16Len(buffer));
        }
    }
    return 0;
}

// Each string in the block adds its units plus one, and sixteen slots add two bytes each. A block
// holding only a 4-unit string gives 2 * 5 + 32 = 42.
DWORD SetupStringBlockSize(UINT id) {
    DWORD bytes = 0;
    bool any = false;
    for (const StringEntry& e : kStrings) {
        if (e.id / 16 != id / 16) continue;
        any = true;
        bytes += DWORD(sizeof(char16_t) * (1 + kivo::platform::U16Len(e.text)));
    }
    // Block slots without a string still hold their zero length.
    return any ? bytes + DWORD(sizeof(char16_t)) * 16 : 0;
}
