// PNG decoding: our own checks of the file's structure, then Debian's stb_image (PNG only) for the pixels.
//
// stb_image skips the chunk CRCs and takes the header's sizes as they come; the file is therefore walked
// first: signature, header fields and limits, every chunk's length and CRC inside the file, image data
// present and the end chunk reached. Only a file that passes is handed to the decoder.
#include "common/png_decode.h"

namespace {

EFI_BOOT_SERVICES *gBs;

void *Allocate(UINTN size) {
  void *block = nullptr;
  return EFI_ERROR(gBs->AllocatePool(EfiBootServicesData, size ? size : 1, &block)) ? nullptr : block;
}

void Free(void *block) {
  if (block) gBs->FreePool(block);
}

void *Reallocate(void *block, UINTN oldSize, UINTN newSize) {
  void *grown = Allocate(newSize);
  if (grown && block) __builtin_memcpy(grown, block, oldSize < newSize ? oldSize : newSize);
  Free(block);
  return grown;
}

}  // namespace

// The decoder: PNG alone, from memory, with the firmware's pool and no libc beyond memcpy and memset.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_SIMD
#define STBI_NO_THREAD_LOCALS
#define STBI_NO_FAILURE_STRINGS
#define STBI_ASSERT(x) ((void)0)
#define STBI_MALLOC(size) Allocate(size)
#define STBI_FREE(block) Free(block)
#define STBI_REALLOC_SIZED(block, oldSize, newSize) Reallocate(block, oldSize, newSize)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#include <stb_image.h>
#pragma clang diagnostic pop

namespace {

constexpr UINT8 kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

UINT32 Be32(const UINT8 *p) {
  return (static_cast<UINT32>(p[0]) << 24) | (static_cast<UINT32>(p[1]) << 16) | (static_cast<UINT32>(p[2]) << 8) | p[3];
}

constexpr UINT32 ChunkType(char a, char b, char c, char d) {
  return (static_cast<UINT32>(a) << 24) | (static_cast<UINT32>(b) << 16) | (static_cast<UINT32>(c) << 8) |
         static_cast<UINT32>(d);
}

// CRC-32 of the format (ISO 3309), table made on first use.
UINT32 Crc32(const UINT8 *p, UINTN n) {
  static UINT32 table[256];
  if (!table[1]) {
    for (UINT32 i = 0; i < 256; ++i) {
      UINT32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  UINT32 crc = 0xFFFFFFFFu;
  for (UINTN i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The header chunk: present first, its CRC right, sizes within the limits, a colour type and depth the
// format defines.
bool ReadHeader(const UINT8 *data, UINTN size, PngImageInfo *info) {
  if (!data || size < 8 + 25 || __builtin_memcmp(data, kSignature, 8) != 0) return false;
  const UINT8 *c = data + 8;
  if (Be32(c) != 13 || Be32(c + 4) != ChunkType('I', 'H', 'D', 'R')) return false;
  if (Crc32(c + 4, 17) != Be32(c + 21)) return false;
  const UINT32 width = Be32(c + 8), height = Be32(c + 12);
  const UINT8 depth = c[16], colorType = c[17];
  if (c[18] != 0 || c[19] != 0 || c[20] > 1) return false;  // compression, filter method, interlace
  if (width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide) return false;
  if (static_cast<UINT64>(width) * height > kPngMaxPixels) return false;
  bool known;
  switch (colorType) {
    case 0: known = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: known = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: known = depth == 8 || depth == 16; break;
    default: known = false; break;
  }
  if (!known) return false;
  info->Width = width;
  info->Height = height;
  return true;
}

// Every chunk lies inside the file with a matching CRC, image data is present and the end chunk is reached.
bool ChunksAreSound(const UINT8 *data, UINTN size) {
  UINTN at = 8;
  bool imageData = false;
  for (;;) {
    if (size - at < 12) return false;
    const UINT32 length = Be32(data + at);
    if (length > size - at - 12) return false;
    const UINT32 type = Be32(data + at + 4);
    if (Crc32(data + at + 4, static_cast<UINTN>(length) + 4) != Be32(data + at + 8 + length)) return false;
    if (type == ChunkType('I', 'D', 'A', 'T')) imageData |= length > 0;
    if (type == ChunkType('I', 'E', 'N', 'D')) return imageData;
    at += 12 + static_cast<UINTN>(length);
  }
}

}  // namespace

EFI_STATUS PngReadInfo(const UINT8 *data, UINTN size, PngImageInfo *info) {
  if (!info) return EFI_INVALID_PARAMETER;
  return ReadHeader(data, size, info) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS PngDecode(EFI_BOOT_SERVICES *bs, const UINT8 *data, UINTN size, UINT8 **pixels, UINTN *pixelsSize,
                     PngImageInfo *info) {
  if (!bs || !pixels || !pixelsSize) return EFI_INVALID_PARAMETER;
  *pixels = nullptr;
  *pixelsSize = 0;
  PngImageInfo header;
  if (!ReadHeader(data, size, &header) || !ChunksAreSound(data, size) || size > 0x7FFFFFFF) return EFI_UNSUPPORTED;
  gBs = bs;
  int width = 0, height = 0, channels = 0;
  stbi_uc *rgba = stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 4);
  if (!rgba) return EFI_UNSUPPORTED;
  if (static_cast<UINT32>(width) != header.Width || static_cast<UINT32>(height) != header.Height) {
    Free(rgba);
    return EFI_UNSUPPORTED;
  }
  // Red, green, blue, opacity in place into blue, green, red, transparency.
  const UINTN bytes = static_cast<UINTN>(header.Width) * header.Height * 4;
  for (UINTN i = 0; i < bytes; i += 4) {
    const UINT8 red = rgba[i];
    rgba[i] = rgba[i + 2];
    rgba[i + 2] = red;
    rgba[i + 3] = static_cast<UINT8>(0xFF - rgba[i + 3]);
  }
  if (info) *info = header;
  *pixels = rgba;
  *pixelsSize = bytes;
  return EFI_SUCCESS;
}
