// Dialog templates as data: every control of a dialog with its id, kind, style bits and rectangle in
// dialog units, and the mapping of dialog units to pixels through the dialog font's base units.
#pragma once

#include <span>

#include "kivo/platform/types.h"

enum class CtlKind {
    Static,            // text label (transparent background)
    OwnerDrawStatic,   // static drawn by its owner (bitmaps, swatches, the graph area)
    PushButton,
    BitmapButton,      // owner-drawn push button showing bitmaps
    TabControl,        // the main dialog's tab control
    EtchedVertical,    // decoration lines and frames
    EtchedHorizontal,
    GroupBox,
};

// Style bits of a control (the ones the viewer's screens rely on).
#define CTL_HIDDEN 0x0001u       // created invisible
#define CTL_DISABLED 0x0002u     // created disabled
#define CTL_NOTIFY 0x0004u       // static that reports mouse events (tooltips)
#define CTL_RIGHT 0x0008u        // right-aligned text
#define CTL_CENTER 0x0010u       // centred text
#define CTL_NOFOCUS 0x0020u      // never takes the focus

// Style bits of a dialog.
#define DLG_CHILD 0x0001u        // a transparent child window
#define DLG_CAPTION 0x0002u      // caption, system menu, minimise box, in the task bar
#define DLG_CENTER 0x0004u

struct CtlTemplate {
    int id;
    CtlKind kind;
    DWORD style;
    int x, y, cx, cy;          // dialog units
    const char16_t* text;      // initial text (may be empty)
};

struct DlgTemplate {
    UINT id;
    int cx, cy;                 // dialog units
    UINT fontFaceString;        // string id of the font face
    int pointSize;
    const char16_t* className;  // window class, or null
    DWORD style;
    std::span<const CtlTemplate> controls;
};

// The template of dialog id; null when there is none.
const DlgTemplate* FindDialogTemplate(UINT id);

// number * numerator / denominator rounded half away from zero, as MulDiv.
int MulDiv(int number, int numerator, int denominator);

struct PixelRect {
    int x, y, cx, cy;
    bool operator==(const PixelRect&) const = default;
};
// Dialog units to pixels: x and width · baseX / 4, y and height · baseY / 8.
PixelRect MapDialogRect(int x, int y, int cx, int cy, int baseX, int baseY);
