#include "graphics/boot_logo.h"

#include "boot/boot_globals.h"
#include "boot/command_line.h"
#include "boot/file_access.h"
#include "graphics/boot_images.h"
#include "graphics/graphics_output.h"
#include "lib/checked_math.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"
#include "platform/image_conversion.h"

namespace {

constexpr UINTN kMaxLogoPathLength = 255;
constexpr UINT64 kDefaultLogoScale = 125;
// Screens up to this height are candidates for a scaled custom logo.
constexpr UINT32 kLogoScaleMaxHeight = 1079;

// Decodes data with the first image-conversion protocol that accepts it.
EFI_STATUS ConvertImage(const void *data, UINTN size, UINT8 **pixels, UINTN *width, UINTN *height) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateHandleBuffer(ByProtocol, &gOrvelImageConversionProtocolGuid, nullptr,
                                                           &count, &handles)))
    return EFI_NOT_FOUND;
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count && result == EFI_NOT_FOUND; i++) {
    ORVEL_IMAGE_CONVERSION_PROTOCOL *converter = nullptr;
    if (EFI_ERROR(gFirmware.BootServices->HandleProtocol(handles[i], &gOrvelImageConversionProtocolGuid,
                                                     reinterpret_cast<void **>(&converter))) ||
        !converter)
      continue;
    if (EFI_ERROR(converter->SupportsImage(data, size))) continue;
    UINT32 w = 0, h = 0;
    if (EFI_ERROR(converter->GetImageDims(data, size, &w, &h)) || w == 0 || h == 0) continue;
    void *decoded = nullptr;
    UINTN decoded_size = 0;
    if (EFI_ERROR(converter->DecodeImage(data, size, &decoded, &decoded_size)) || !decoded) continue;
    // The converter's dimensions are its own word: 2^31 x 2^31 pixels of 4 bytes would come to nothing in 64 bits.
    UINT64 needed = 0;
    const bool sized = CheckedMultiply<UINT64>(static_cast<UINT64>(w) * h, 4, &needed);
    UINT8 *copy = sized && decoded_size >= needed ? static_cast<UINT8 *>(AllocateTrackedPool(needed)) : nullptr;
    if (copy) {
      __builtin_memcpy(copy, decoded, needed);
      *pixels = copy;
      *width = w;
      *height = h;
      result = EFI_SUCCESS;
    }
    gFirmware.BootServices->FreePool(decoded);
  }
  gFirmware.BootServices->FreePool(handles);
  return result;
}

// "Boot Logo Scale": the width a custom logo would be scaled to on a small screen. The logo is used at its
// own size; the target is only worked out, as the firmware that reads these settings expects.
void ConsultLogoScale(UINTN logo_width) {
  UINT64 scale = kDefaultLogoScale;
  if (EFI_ERROR(GetConfigInteger("Boot Logo Scale", &scale))) scale = kDefaultLogoScale;
  const UINT64 width = gBootScreen.Width, height = gBootScreen.Height;
  if (height == 0 || height > kLogoScaleMaxHeight || scale == 0) return;
  // The scale is the configuration's: a product that does not fit leaves the target unknown.
  UINT64 target = 0;
  if (!CheckedMultiply<UINT64>(width, scale, &target)) return;
  target /= 1000;
  if (width * 9 != height * 16) {  // not 16:9
    if (!CheckedMultiply<UINT64>(target, width * 9, &target)) return;
    target /= height * 16;
  }
  (void)logo_width;
  (void)target;
}

EFI_STATUS LoadConfiguredLogo(const CHAR8 *key, UINT8 **pixels, UINTN *width, UINTN *height) {
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  if (EFI_ERROR(GetArgumentValue(gBoot.KernelCommandLine, key, &value, &length)) || !value || length == 0 ||
      length > kMaxLogoPathLength)
    return EFI_NOT_FOUND;
  CHAR16 path[kMaxLogoPathLength + 1];
  for (UINTN i = 0; i < length; i++) path[i] = value[i] == '/' ? u'\\' : static_cast<CHAR16>(value[i]);
  path[length] = 0;
  UINTN size = 0;
  void *data = nullptr;
  if (EFI_ERROR(ReadWholeFile(gBoot.LoadFile, gBoot.RootDirectory, path, nullptr, &size, &data)) || !data)
    return EFI_NOT_FOUND;
  EFI_STATUS status = ConvertImage(data, size, pixels, width, height);
  FreeTrackedPool(data);
  if (EFI_ERROR(status)) return status;
  ComposeConvertedImage(*pixels, *width * *height);
  ConsultLogoScale(*width);
  return EFI_SUCCESS;
}

}  // namespace

void ComposeConvertedImage(UINT8 *pixels, UINTN count) {
  if (!pixels) return;
  const BootColor bg = gBoot.BackgroundColor;
  const UINT32 back[3] = {bg.Blue, bg.Green, bg.Red};
  for (UINTN i = 0; i < count; i++) {
    UINT8 *p = pixels + i * 4;
    const UINT32 transparency = p[3];
    if (transparency == 0) continue;
    // Each side by its share: adding the whole background would give the logo's soft edges a bright halo.
    for (int c = 0; c < 3; c++)
      p[c] = static_cast<UINT8>((p[c] * (255 - transparency) + back[c] * transparency + 127) / 255);
  }
}

EFI_STATUS SelectLogo(UINT32 kind, UINT8 **pixels, UINTN *width, UINTN *height) {
  if (!pixels || !width || !height) return EFI_INVALID_PARAMETER;
  if (kind != kBootGraphicsLogo && kind != kBootGraphicsFailure) return EFI_INVALID_PARAMETER;
  *pixels = nullptr;
  if (!EFI_ERROR(LoadConfiguredLogo(kind == kBootGraphicsLogo ? "Boot Logo" : "Boot Fail Logo", pixels, width,
                                    height)))
    return EFI_SUCCESS;
  CHAR8 name[32];
  if (!BootImageName(kind == kBootGraphicsLogo ? "OrvelLogo" : "CircleSlash", name, sizeof name)) return EFI_NOT_FOUND;
  if (EFI_ERROR(DecodeBootImage(name, pixels, width, height))) return EFI_NOT_FOUND;
  BlendOverBackground(*pixels, *width * *height);
  return EFI_SUCCESS;
}
