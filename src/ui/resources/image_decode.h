// Decoding compressed images through the firmware's image-conversion protocol.
#pragma once

#include "ui/drawing/geometry.h"

// Decodes the image into pixels the caller frees; with scaleUp and an image scale factor of 2 or more the
// result is enlarged by the factor. EFI_UNSUPPORTED when no decoder takes the data, EFI_OUT_OF_RESOURCES when
// no pixels came back.
EFI_STATUS DUDecodeImage(const VOID *data, UINTN length, DUPixel **pixels, UINTN *pixelBytes, DUSize *imageSize,
                         BOOLEAN scaleUp);
