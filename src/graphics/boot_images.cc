/*
 * Builds an image name from the boot flags and display density, finds its entry by walking the
 * linked table, and decodes it. Decoding expands the index plane and the optional alpha plane,
 * then looks each index up in the palette. Blending is a separate last step that works in place on
 * the decoded buffer, which the caller owns and frees.
 */
#include "graphics/boot_images.h"

#include "boot/boot_globals.h"
#include "graphics/display_scale.h"
#include "kernel/lzss.h"
#include "kernel/lzvn.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"

namespace {

// Expands a plane into exactly count bytes at out; anything else is a broken image.
bool ExpandPlane(const BootImage *image, const UINT8 *source, UINT64 source_size, UINT8 *out, UINTN count) {
  UINTN produced = 0;
  if (image->Compression == kBootImageLZSS) {
    produced = DecompressLZSS(out, count, source, source_size);
  } else if (image->Compression == kBootImageLZVN) {
    produced = DecompressLZVN(out, count, source, source_size);
  } else {
    return false;
  }
  // A plane that comes out short is refused as well: 99 bytes for a 10 x 10 image fail.
  return produced != 0 && produced == count;
}

bool NamesEqual(const CHAR8 *a, const CHAR8 *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

}  // namespace

const BootImage *FindBootImage(const CHAR8 *name) {
  if (!name) return nullptr;
  for (const BootImage *image = &gBootImageTable[0]; image; image = image->Next)
    if (NamesEqual(image->Name, name)) return image;
  return nullptr;
}

bool BootImageName(const CHAR8 *base, CHAR8 *name, UINTN capacity) {
  if (!base || !name || capacity == 0) return false;
  const CHAR8 *parts[3] = {base, (gBoot.BootFlags & kBootBlackBackground) ? "Black" : "",
                           DoubleDensity() ? "2X" : ""};
  UINTN at = 0;
  for (const CHAR8 *part : parts) {
    for (; *part; part++) {
      // One byte is kept for the terminator, so a capacity of 32 takes 31 characters; a longer
      // name leaves an empty string, not a cut one.
      if (at + 1 >= capacity) {
        name[0] = 0;
        return false;
      }
      name[at++] = *part;
    }
  }
  name[at] = 0;
  return true;
}

EFI_STATUS DecodeBootImageEntry(const BootImage *image, UINT8 **pixels, UINTN *width, UINTN *height) {
  if (!image || !pixels || !width || !height) return EFI_INVALID_PARAMETER;
  *pixels = nullptr;
  // Widened before multiplying, because 65535 x 65535 = 4294836225 does not fit the int that two
  // 16-bit sides promote to.
  const UINTN count = static_cast<UINTN>(image->Width) * image->Height;
  if (count == 0 || !image->Data || !image->Clut) return EFI_LOAD_ERROR;
  // Counts whole triples only: 768 bytes give 256 entries, 770 still 256, so an index below this
  // has all three colour bytes.
  const UINT64 entries = image->ClutSize / 3;

  // Index plane, alpha plane and the pixels share one block; the planes sit after the pixels.
  const UINTN planes = image->Alpha ? 2 : 1;
  UINT8 *block = static_cast<UINT8 *>(AllocateTrackedPool(count * 4 + count * planes));
  if (!block) return EFI_OUT_OF_RESOURCES;
  // For 100 pixels: pixels at 0 to 399, indices at 400 to 499, alpha at 500 to 599.
  UINT8 *indices = block + count * 4;
  UINT8 *alpha = image->Alpha ? indices + count : nullptr;
  if (!ExpandPlane(image, image->Data, image->DataSize, indices, count) ||
      (alpha && !ExpandPlane(image, image->Alpha, image->AlphaSize, alpha, count))) {
    FreeTrackedPool(block);
    return EFI_LOAD_ERROR;
  }
  for (UINTN i = 0; i < count; i++) {
    const UINT8 index = indices[i];
    if (index >= entries) {
      FreeTrackedPool(block);
      return EFI_LOAD_ERROR;
    }
    // Reading index i before writing pixel i is safe: pixel i's bytes end before the planes begin.
    const UINT8 *rgb = image->Clut + index * 3;
    UINT8 *out = block + i * 4;
    const UINT8 a = alpha ? alpha[i] : 255;
    out[0] = rgb[2];
    out[1] = rgb[1];
    out[2] = rgb[0];
    out[3] = a;
  }
  *pixels = block;
  *width = image->Width;
  *height = image->Height;
  return EFI_SUCCESS;
}

EFI_STATUS DecodeBootImage(const CHAR8 *name, UINT8 **pixels, UINTN *width, UINTN *height) {
  if (!name || !pixels || !width || !height) return EFI_INVALID_PARAMETER;
  const BootImage *image = FindBootImage(name);
  if (!image) return EFI_NOT_FOUND;
  return DecodeBootImageEntry(image, pixels, width, height);
}

void BlendOverBackground(UINT8 *pixels, UINTN count) {
  if (!pixels) return;
  const BootColor bg = gBoot.BackgroundColor;
  const UINT32 back[3] = {bg.Blue, bg.Green, bg.Red};
  for (UINTN i = 0; i < count; i++) {
    UINT8 *p = pixels + i * 4;
    const UINT32 a = p[3];
    // The shift divides by 256, so an opaque 255 becomes 255 * 255 >> 8 = 254. The weights add up
    // to 255, so the result fits a byte.
    for (int c = 0; c < 3; c++) p[c] = static_cast<UINT8>((p[c] * a + back[c] * (255 - a)) >> 8);
    p[3] = 255;
  }
}
