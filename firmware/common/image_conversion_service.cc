#include "common/image_conversion_service.h"

#include "common/png_decode.h"
#include "platform/image_conversion.h"

namespace {

EFI_BOOT_SERVICES *gBootServices;

EFI_STATUS EFIAPI SupportsImage(const VOID *data, UINTN size) {
  PngImageInfo info;
  return PngReadInfo(static_cast<const UINT8 *>(data), size, &info) == EFI_SUCCESS ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetImageDims(const VOID *data, UINTN size, UINT32 *width, UINT32 *height) {
  if (!width || !height) return EFI_INVALID_PARAMETER;
  PngImageInfo info;
  const EFI_STATUS status = PngReadInfo(static_cast<const UINT8 *>(data), size, &info);
  if (EFI_ERROR(status)) return status;
  *width = info.Width;
  *height = info.Height;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DecodeImage(const VOID *data, UINTN size, VOID **pixels, UINTN *pixelsSize) {
  if (!pixels || !pixelsSize) return EFI_INVALID_PARAMETER;
  UINT8 *out = nullptr;
  const EFI_STATUS status = PngDecode(gBootServices, static_cast<const UINT8 *>(data), size, &out, pixelsSize, nullptr);
  *pixels = out;
  return status;
}

ORVEL_IMAGE_CONVERSION_PROTOCOL gImageConversion = {OrvelUnusedService, OrvelUnusedService, SupportsImage,
                                                    GetImageDims, DecodeImage};

}  // namespace

EFI_STATUS InstallPngImageConversion(EFI_BOOT_SERVICES *bs) {
  if (!bs) return EFI_INVALID_PARAMETER;
  gBootServices = bs;
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &gOrvelImageConversionProtocolGuid, EFI_NATIVE_INTERFACE,
                                      &gImageConversion);
}
