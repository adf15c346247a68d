// Image conversion: the firmware's PNG decoder.
#pragma once

#include "platform/settings.h"
#include "platform/unused_service.h"

inline constexpr EFI_GUID gOrvelImageConversionProtocolGuid = kOrvelImageConversionProtocolGuid;

struct ORVEL_IMAGE_CONVERSION_PROTOCOL {
  ORVEL_UNUSED_SERVICE Unused0;
  ORVEL_UNUSED_SERVICE Unused1;
  // EFI_SUCCESS when this decoder reads the data, EFI_UNSUPPORTED otherwise.
  EFI_STATUS(EFIAPI *SupportsImage)(const VOID *Data, UINTN DataSize);
  EFI_STATUS(EFIAPI *GetImageDims)(const VOID *Data, UINTN DataSize, UINT32 *Width, UINT32 *Height);
  // Pixels: Width x Height 4-byte pixels (blue, green, red, transparency: 0 opaque, 255 invisible) in a pool the
  // caller frees with FreePool.
  EFI_STATUS(EFIAPI *DecodeImage)(const VOID *Data, UINTN DataSize, VOID **Pixels, UINTN *PixelsSize);
};
static_assert(offsetof(ORVEL_IMAGE_CONVERSION_PROTOCOL, SupportsImage) == 16);
static_assert(offsetof(ORVEL_IMAGE_CONVERSION_PROTOCOL, GetImageDims) == 24);
static_assert(offsetof(ORVEL_IMAGE_CONVERSION_PROTOCOL, DecodeImage) == 32);
static_assert(sizeof(ORVEL_IMAGE_CONVERSION_PROTOCOL) == 40);
