/*
 * Serves three queries over PNG data held in memory, using libpng's simplified read API. Each
 * query runs the same header check first; a success leaves a png_image open, which the query must
 * then free or hand to the final read. Decoding returns a boot-services pool buffer that passes to
 * the caller. One static table holds the services and is published on a new handle.
 */
#include "sim/image_conversion_protocol.h"

#include <png.h>

#include <cstring>
#include <memory>

#include "platform/image_conversion.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Larger pictures are refused rather than decoded into a pool the size of the arena.
constexpr uint32_t kMaxDimension = 8192;

// On true the png_image holds libpng state the caller must release; on false there is nothing left
// to free.
bool ReadHeader(const void *data, UINTN size, png_image *image) {
  if (!data || size < sizeof kPngSignature || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) return false;
  std::memset(image, 0, sizeof *image);
  image->version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(image, data, size)) return false;
  if (image->width == 0 || image->height == 0 || image->width > kMaxDimension || image->height > kMaxDimension) {
    png_image_free(image);
    return false;
  }
  return true;
}

EFI_STATUS EFIAPI SupportsImage(const VOID *data, UINTN size) {
  png_image image;
  const bool ok = ReadHeader(data, size, &image);
  if (ok) png_image_free(&image);
  LogCall("ImageConversion.SupportsImage", {size}, ok ? EFI_SUCCESS : EFI_UNSUPPORTED);
  return ok ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetImageDims(const VOID *data, UINTN size, UINT32 *width, UINT32 *height) {
  if (!width || !height) return EFI_INVALID_PARAMETER;
  png_image image;
  if (!ReadHeader(data, size, &image)) return EFI_UNSUPPORTED;
  *width = image.width;
  *height = image.height;
  png_image_free(&image);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DecodeImage(const VOID *data, UINTN size, VOID **pixels, UINTN *pixels_size) {
  if (!pixels || !pixels_size) return EFI_INVALID_PARAMETER;
  png_image image;
  if (!ReadHeader(data, size, &image)) return EFI_UNSUPPORTED;
  image.format = PNG_FORMAT_BGRA;
  // The format must be set first, as the size depends on it. With 4 bytes a pixel the largest
  // picture takes 8192 * 8192 * 4 = 256 MiB, which fits 32 bits.
  const UINTN bytes = PNG_IMAGE_SIZE(image);
  VOID *out = nullptr;
  if (EFI_ERROR(BootServices()->AllocatePool(EfiBootServicesData, bytes, &out))) {
    png_image_free(&image);
    return EFI_OUT_OF_RESOURCES;
  }
  // libpng releases the png_image here on success and on failure, so the error path frees just the
  // pool buffer. Stride 0 means tightly packed rows.
  if (!png_image_finish_read(&image, nullptr, out, 0, nullptr)) {
    BootServices()->FreePool(out);
    return EFI_UNSUPPORTED;
  }
  // libpng's alpha is opacity; the loader reads the fourth byte as transparency.
  uint8_t *p = static_cast<uint8_t *>(out);
  for (UINTN i = 3; i < bytes; i += 4) p[i] = static_cast<uint8_t>(255 - p[i]);
  *pixels = out;
  *pixels_size = bytes;
  LogCall("ImageConversion.DecodeImage", {size, bytes}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

ORVEL_IMAGE_CONVERSION_PROTOCOL gProtocol = {OrvelUnusedService, OrvelUnusedService, SupportsImage, GetImageDims, DecodeImage};

}  // namespace

EFI_STATUS InstallImageConversion() {
  EFI_HANDLE handle = nullptr;
  return BootServices()->InstallProtocolInterface(&handle, &gOrvelImageConversionProtocolGuid, EFI_NATIVE_INTERFACE,
                                                  &gProtocol);
}

}  // namespace simfw
