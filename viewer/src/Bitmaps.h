// The viewer's bitmaps and icon, drawn in code (our own artwork) and kept once per process.
#pragma once

#include <QIcon>
#include <QImage>

#include "kivo/platform/types.h"

// The bitmap of id; a null image when there is none. The image lives until the process ends.
// GUI thread only.
const QImage& LoadResBitmap(UINT id);
// Icon 128 (the application icon); a null icon for any other id.
QIcon LoadResIcon(UINT id);
