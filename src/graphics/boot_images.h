// The built-in boot-screen images: palette-indexed pictures whose index planes are stored compressed, found by
// exact name, and their decoding into Blt pixels.
#pragma once

#include "efi/types.h"

constexpr UINT8 kBootImageLZSS = 0;
constexpr UINT8 kBootImageLZVN = 1;
constexpr UINTN kBootImageCount = 16;

struct BootImage {
  const BootImage *Next;
  const CHAR8 *Name;
  UINT16 Width, Height;
  UINT8 Compression;     // kBootImageLZSS or kBootImageLZVN
  const UINT8 *Data;     // compressed index plane, one byte per pixel
  UINT64 DataSize;
  const UINT8 *Alpha;    // compressed alpha plane, or null
  UINT64 AlphaSize;
  const UINT8 *Clut;     // palette of red, green, blue triples
  UINT64 ClutSize;       // in bytes
};

// The table, linked from its first entry.
extern BootImage gBootImageTable[kBootImageCount];

// The entry of that exact name, or null.
const BootImage *FindBootImage(const CHAR8 *name);

// Writes base + "Black" (with kBootBlackBackground) + "2X" (with double density) into name (capacity bytes).
// False when it does not fit.
bool BootImageName(const CHAR8 *base, CHAR8 *name, UINTN capacity);

// Expands one image into a new tracked buffer of width x height Blt pixels (blue, green, red, alpha).
//   EFI_SUCCESS            *pixels is the buffer (free with FreeTrackedPool)
//   EFI_LOAD_ERROR         a plane does not expand to exactly width x height bytes, an index lies beyond the
//                          palette, or the compression is unknown
//   EFI_OUT_OF_RESOURCES   no memory
//   EFI_INVALID_PARAMETER  a null argument
EFI_STATUS DecodeBootImageEntry(const BootImage *image, UINT8 **pixels, UINTN *width, UINTN *height);
// The same by name; EFI_NOT_FOUND for a name not in the table.
EFI_STATUS DecodeBootImage(const CHAR8 *name, UINT8 **pixels, UINTN *width, UINTN *height);

// Every pixel over the background colour: c = (c * a + background * (255 - a)) >> 8, then alpha 255.
void BlendOverBackground(UINT8 *pixels, UINTN count);
