// Image scaling in 16.16 fixed point: nearest neighbour and six separable filters, colour weighted by opacity.
#pragma once

#include "efi/types.h"
#include "ui/drawing/geometry.h"

constexpr UINT32 kDUScaleAutomatic = 0;  // Catmull-Rom when enlarging in either direction, else box
constexpr UINT32 kDUScaleNearest = 1;
constexpr UINT32 kDUScaleBox = 2;
constexpr UINT32 kDUScaleTriangle = 3;
constexpr UINT32 kDUScaleQuadratic = 4;
constexpr UINT32 kDUScaleBSpline = 5;
constexpr UINT32 kDUScaleCatmullRom = 6;
constexpr UINT32 kDUScaleMitchell = 7;

// Values above 7 select the automatic method.
VOID DUSetScaleMethod(UINT32 method);
UINT32 DUGetScaleMethod();
// The method the automatic choice (or the set method) takes for these sizes.
UINT32 DUScaleMethodFor(DUSize srcSize, DUSize dstSize);

// Scales src into dst (dstSize pixels). EFI_INVALID_PARAMETER for missing buffers or empty sizes,
// EFI_OUT_OF_RESOURCES without work memory, EFI_ABORTED when a pixel's weights sum to zero.
EFI_STATUS DUScaleImage(DUPixel *dst, const DUPixel *src, DUSize srcSize, DUSize dstSize);
// The same with an explicit method.
EFI_STATUS DUScaleImageWithMethod(DUPixel *dst, const DUPixel *src, DUSize srcSize, DUSize dstSize, UINT32 method);
