#include "ui/resources/image_decode.h"

#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "platform/image_conversion.h"
#include "ui/drawing/image_scaler.h"
#include "ui/drawing/screen.h"


EFI_STATUS DUDecodeImage(const VOID *data, UINTN length, DUPixel **pixels, UINTN *pixelBytes, DUSize *imageSize,
                         BOOLEAN scaleUp) {
  if (!data || !pixels || !pixelBytes || !imageSize) return EFI_INVALID_PARAMETER;
  *pixels = nullptr;
  *pixelBytes = 0;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs) return EFI_NOT_READY;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gOrvelImageConversionProtocolGuid, nullptr, &count, &handles)) || !count)
    return EFI_UNSUPPORTED;
  EFI_STATUS status = EFI_UNSUPPORTED;
  VOID *decoded = nullptr;
  UINTN decodedSize = 0;
  UINT32 width = 0, height = 0;
  for (UINTN i = 0; i < count && !decoded; i++) {
    VOID *p = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &gOrvelImageConversionProtocolGuid, &p)) || !p) continue;
    ORVEL_IMAGE_CONVERSION_PROTOCOL *ic = static_cast<ORVEL_IMAGE_CONVERSION_PROTOCOL *>(p);
    if (EFI_ERROR(ic->SupportsImage(data, length))) continue;
    if (EFI_ERROR(ic->GetImageDims(data, length, &width, &height)) || !width || !height || width > 0x4000 || height > 0x4000)
      continue;
    status = ic->DecodeImage(data, length, &decoded, &decodedSize);
    if (EFI_ERROR(status) || !decoded) {
      decoded = nullptr;
      status = EFI_OUT_OF_RESOURCES;
    }
  }
  bs->FreePool(handles);
  if (!decoded) return status;
  UINTN pixelCount = static_cast<UINTN>(width) * height;
  // A decoder answering fewer bytes than its own dimensions need is not trusted.
  if (decodedSize < pixelCount * sizeof(DUPixel)) {
    bs->FreePool(decoded);
    return EFI_OUT_OF_RESOURCES;
  }
  DUPixel *image = static_cast<DUPixel *>(decoded);
  // The fourth byte already reads as transparency (0 opaque), as the boot logo's blend and the archive images
  // take it.
  DUSize size = {static_cast<INT32>(height), static_cast<INT32>(width)};
  UINT32 factor = DUGetImageScaleFactor();
  if (scaleUp && factor >= 2) {
    DUSize big = {size.height * static_cast<INT32>(factor), size.width * static_cast<INT32>(factor)};
    UINTN bigBytes = static_cast<UINTN>(big.width) * static_cast<UINTN>(big.height) * sizeof(DUPixel);
    DUPixel *scaled = static_cast<DUPixel *>(AllocatePoolUntracked(bigBytes));
    if (!scaled || EFI_ERROR(DUScaleImage(scaled, image, size, big))) {
      FreePoolIfAny(scaled);
      bs->FreePool(decoded);
      return EFI_OUT_OF_RESOURCES;
    }
    bs->FreePool(decoded);
    *pixels = scaled;
    *pixelBytes = bigBytes;
    *imageSize = big;
    return EFI_SUCCESS;
  }
  *pixels = image;
  *pixelBytes = pixelCount * sizeof(DUPixel);
  *imageSize = size;
  return EFI_SUCCESS;
}
