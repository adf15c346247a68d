// Views that draw into a pixel buffer of their own, the size of their frame: the carousel, tables, menus and
// popovers compose their pictures there and the screen shows the buffer like any image.
#pragma once

#include "efi/types.h"
#include "ui/drawing/geometry.h"
#include "ui/drawing/view.h"

// A view at the frame with a cleared (invisible) buffer of the frame's size. EFI_INVALID_PARAMETER for a
// missing out-argument or an empty frame, EFI_OUT_OF_RESOURCES.
EFI_STATUS DUViewCreateWithImage(DUView **out, DURect frame);
// Gives the view a new cleared buffer of the size (its frame follows); the old buffer is freed.
EFI_STATUS DUViewResizeImage(DUView *view, DUSize size);
// Every pixel of the view's buffer invisible.
VOID DUViewClearImage(DUView *view);
// Marks the view for the next screen draw without drawing.
VOID DUViewMarkDirty(DUView *view);
// A pool copy of width x height pixels (the caller frees it), or null for missing pixels or no memory.
DUPixel *DUPixelsCopy(const DUPixel *pixels, DUSize size);
