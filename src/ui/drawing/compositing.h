// Pixel-buffer operations: fills and compositing one buffer over another, with the per-view cache of scaled
// images that compositing uses when the interface is drawn at a scale.
#pragma once

#include "efi/types.h"
#include "ui/drawing/geometry.h"
#include "ui/drawing/view.h"

// Source pixel over destination pixel with the view's transparency on top.
VOID DUCompositePixel(DUPixel *dst, DUPixel src, UINT8 viewTransparency);

// Stores the colour in every pixel of rect inside the buffer.
EFI_STATUS DUFillBufferRect(DUPixel color, DUPixel *pixels, DUSize size, DURect rect);

// Composites src (placed at srcOrigin in dst) over dst inside clipRect. With a cache whose scale is set the
// source is first scaled (once per image key and source size). EFI_NOT_FOUND when nothing overlaps.
EFI_STATUS DUCompositePixelBuffers(DUPixel *dst, DUSize dstSize, const DURect *clipRect, const DUPixel *src,
                                   DUSize srcSize, DUPoint srcOrigin, UINT8 transparency, DUImageCache *cache);

VOID DUImageCacheInit(DUImageCache *cache);
// Frees every scaled copy.
VOID DUImageCacheFree(DUImageCache *cache);
