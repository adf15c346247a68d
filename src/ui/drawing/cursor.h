// The pointer cursor: a view of kind 3 that follows pointer moves and is drawn above everything.
#pragma once

#include "ui/drawing/view.h"

// Loads a named image of the interface's resources (its double-size form when asked); the resource archives
// install it. Pixels are the caller's to free.
typedef EFI_STATUS (*DUResourceImageLoader)(const CHAR8 *name, BOOLEAN doubleSize, DUPixel **pixels, DUSize *size);
VOID DUSetResourceImageLoader(DUResourceImageLoader loader);

// Hot spot of the pointer image: 4 pixels, 11 in double density.
INT32 DUCursorHotSpot();
// The cursor from the named resource image; EFI_NOT_FOUND when no resources are loaded or it is missing.
// The cursor stops following the pointer: its handler leaves the event service (the run is over).
VOID DUCursorStopFollowing(DUView *cursor);
EFI_STATUS DUCursorCreate(DUView **out, const CHAR8 *imageName, DUPoint position);
// The same from pixels the view takes.
EFI_STATUS DUCursorCreateWithImage(DUView **out, DUPixel *pixels, DUSize size, DUPoint position);
