#include "ui/resources/archive_images.h"

#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "lib/string_utils.h"
#include "lib/ui_error_log.h"
#include "platform/image_conversion.h"
#include "ui/drawing/cursor.h"
#include "ui/drawing/screen.h"

namespace {

// Images larger than this on a side are refused before any size arithmetic.
constexpr UINT32 kMaxImageSide = 0x4000;

// The decoder that accepted the last image; asked first next time.
ORVEL_IMAGE_CONVERSION_PROTOCOL *gChosenDecoder;

UINTN PixelBytes(DUSize size) {
  return static_cast<UINTN>(size.height) * static_cast<UINTN>(size.width) * sizeof(DUPixel);
}

EFI_STATUS ChooseDecoder(const VOID *data, UINTN length) {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs) return UIErrorLog("LWPixelBufferFromPNGData", __LINE__, "no boot services");
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &gOrvelImageConversionProtocolGuid, nullptr, &count, &handles);
  if (EFI_ERROR(status))
    return UIErrorLog("LWPixelBufferFromPNGData", __LINE__, "LocateHandleBuffer returned %d", static_cast<INT32>(status));
  if (count == 0 || !handles) {
    if (handles) bs->FreePool(handles);
    return UIErrorLog("LWPixelBufferFromPNGData", __LINE__, "icProtocolCount == 0");
  }
  for (UINTN i = 0; i < count && !gChosenDecoder; i++) {
    VOID *protocol = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &gOrvelImageConversionProtocolGuid, &protocol)) || !protocol) {
      bs->FreePool(handles);
      return UIErrorLog("LWPixelBufferFromPNGData", __LINE__,
                        "HandleProtocol([...] , &gOrvelImageConversionProtocolGuid, [...]) failed");
    }
    ORVEL_IMAGE_CONVERSION_PROTOCOL *decoder = static_cast<ORVEL_IMAGE_CONVERSION_PROTOCOL *>(protocol);
    if (decoder->SupportsImage(data, length) == EFI_SUCCESS) gChosenDecoder = decoder;
  }
  // The decoder is kept, not the handle list: the instance is all the later calls need.
  bs->FreePool(handles);
  if (!gChosenDecoder) return UIErrorLog("LWPixelBufferFromPNGData", __LINE__, "No supported protocol was found!");
  return 0;
}

UINTN CopyPNGImage(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size, UINTN *byteSize,
                   BOOLEAN reportMissing) {
  VOID *data = nullptr;
  UINT64 length = 0;
  UINTN err = ArchiveGetData(archive, name, false, &data, &length, false);
  if (err == kArchiveNotFound) {
    if (reportMissing) UIErrorLog("_ArchiveCopyPNGImage", __LINE__, "ArchiveGetData coundn't find file: %s", name);
    return 1;
  }
  if (err) return UIErrorLog("_ArchiveCopyPNGImage", __LINE__, "ArchiveGetData error: %d", static_cast<INT32>(err));
  if (LWPixelBufferFromPNGData(data, static_cast<UINTN>(length), pixels, size, byteSize) != 0) return 1;
  return 0;
}

UINTN Scale2x(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size, UINTN *byteSize,
              BOOLEAN reportMissing) {
  DUPixel *single = nullptr;
  DUSize singleSize = {};
  UINTN singleBytes = 0;
  UINTN err = CopyPNGImage(archive, name, &single, &singleSize, &singleBytes, reportMissing);
  if (err) return err;
  DUPixel *doubled = nullptr;
  DUSize doubledSize = {};
  err = HiDPIScale2x(single, singleSize, &doubled, &doubledSize);
  FreePoolIfAny(single);
  if (err) {
    UIErrorLog("_ArchiveCopyPNGImage_Scale2x", __LINE__, "HiDPIScale2x failed: %d", static_cast<INT32>(err));
    return err;
  }
  *pixels = doubled;
  *size = doubledSize;
  *byteSize = PixelBytes(doubledSize);
  return 0;
}

UINTN CopyPNGImageHiDPI(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size, UINTN *byteSize,
                        BOOLEAN reportMissing) {
  UINTN length = StringLength(name);
  constexpr const CHAR8 kSuffix[] = "@2x.png";
  if (length >= 5 && name[length - 4] == '.' && length - 4 + sizeof kSuffix <= kArchiveHiDPINameSize) {
    CHAR8 doubleName[kArchiveHiDPINameSize];
    __builtin_memcpy(doubleName, name, length - 4);
    __builtin_memcpy(doubleName + length - 4, kSuffix, sizeof kSuffix);
    if (CopyPNGImage(archive, doubleName, pixels, size, byteSize, false) == 0) return 0;
  } else {
    UIErrorLog("_ArchiveCopyPNGImage_HiDPI", __LINE__, "Error composing the @2x name");
  }
  return Scale2x(archive, name, pixels, size, byteSize, reportMissing);
}

bool ImageArgumentsGiven(const CHAR8 *function, const Archive *archive, const CHAR8 *name, DUPixel **pixels,
                         DUSize *size, UINTN *byteSize) {
  if (archive && name && pixels && size && byteSize) {
    *pixels = nullptr;
    return true;
  }
  UIErrorLog(function, __LINE__, "invalid argument");
  return false;
}

}  // namespace

UINTN _ArchiveCopyPNGImage(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size,
                           UINTN *byteSize, BOOLEAN reportMissing) {
  if (!ImageArgumentsGiven(__func__, archive, name, pixels, size, byteSize)) return 1;
  return CopyPNGImage(archive, name, pixels, size, byteSize, reportMissing);
}

UINTN ArchiveCopyPNGImage(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size,
                          UINTN *byteSize, BOOLEAN reportMissing) {
  if (!ImageArgumentsGiven(__func__, archive, name, pixels, size, byteSize)) return 1;
  if (DUGetDoubleDensity()) return CopyPNGImageHiDPI(archive, name, pixels, size, byteSize, reportMissing);
  return CopyPNGImage(archive, name, pixels, size, byteSize, reportMissing);
}

UINTN _ArchiveCopyPNGImage_HiDPI(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size,
                                 UINTN *byteSize) {
  if (!ImageArgumentsGiven(__func__, archive, name, pixels, size, byteSize)) return 1;
  return CopyPNGImageHiDPI(archive, name, pixels, size, byteSize, true);
}

UINTN _ArchiveCopyPNGImage_Scale2x(const Archive *archive, const CHAR8 *name, DUPixel **pixels, DUSize *size,
                                   UINTN *byteSize) {
  if (!ImageArgumentsGiven(__func__, archive, name, pixels, size, byteSize)) return 1;
  return Scale2x(archive, name, pixels, size, byteSize, true);
}

namespace {

constinit const Archive *gCursorArchive = nullptr;

EFI_STATUS CursorImage(const CHAR8 *name, BOOLEAN doubleSize, DUPixel **pixels, DUSize *size) {
  if (!gCursorArchive) return EFI_NOT_FOUND;
  UINTN bytes = 0;
  UINTN failed = doubleSize ? _ArchiveCopyPNGImage_HiDPI(gCursorArchive, name, pixels, size, &bytes)
                            : _ArchiveCopyPNGImage(gCursorArchive, name, pixels, size, &bytes, true);
  return failed ? EFI_NOT_FOUND : EFI_SUCCESS;
}

}  // namespace

VOID ArchiveSetCursorImages(const Archive *archive) {
  gCursorArchive = archive;
  DUSetResourceImageLoader(archive ? CursorImage : nullptr);
}

UINTN HiDPIScale2x(const DUPixel *pixels, DUSize size, DUPixel **doubled, DUSize *doubledSize) {
  if (!pixels) return UI_ERROR_LOG("srcBuffer is NULL");
  if (!doubled || !doubledSize) return UI_ERROR_LOG("dstBuffer2x is NULL");
  *doubled = nullptr;
  if (size.width <= 0 || size.height <= 0 || static_cast<UINT32>(size.width) > kMaxImageSide ||
      static_cast<UINT32>(size.height) > kMaxImageSide)
    return UI_ERROR_LOG("bad image size %d x %d", size.width, size.height);
  DUSize big = {size.height * 2, size.width * 2};
  DUPixel *out = static_cast<DUPixel *>(AllocatePoolUntracked(PixelBytes(big)));
  if (!out) return UI_ERROR_LOG("out of memory for %d x %d pixels", big.width, big.height);
  UINTN bigWidth = static_cast<UINTN>(big.width);
  for (UINTN y = 0; y < static_cast<UINTN>(size.height); y++) {
    for (UINTN x = 0; x < static_cast<UINTN>(size.width); x++) {
      // Each pixel as it is, transparency included: a plain doubling neither tints nor fills in.
      DUPixel copy = pixels[y * static_cast<UINTN>(size.width) + x];
      DUPixel *top = out + (2 * y) * bigWidth + 2 * x;
      top[0] = top[1] = copy;
      top[bigWidth] = top[bigWidth + 1] = copy;
    }
  }
  *doubled = out;
  *doubledSize = big;
  return 0;
}

EFI_STATUS LWPixelBufferFromPNGData(const VOID *data, UINTN length, DUPixel **pixels, DUSize *size, UINTN *byteSize) {
  if (!data || !size) return UI_ERROR_LOG("data or size is NULL");
  if (pixels) *pixels = nullptr;
  if (byteSize) *byteSize = 0;
  if (gChosenDecoder && EFI_ERROR(gChosenDecoder->SupportsImage(data, length))) gChosenDecoder = nullptr;
  if (!gChosenDecoder) {
    EFI_STATUS err = ChooseDecoder(data, length);
    if (err) return err;
  }
  UINT32 width = 0, height = 0;
  EFI_STATUS status = gChosenDecoder->GetImageDims(data, length, &width, &height);
  if (EFI_ERROR(status)) return status;
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide)
    return UI_ERROR_LOG("unusable image size %d x %d", static_cast<INT32>(width), static_cast<INT32>(height));
  DUSize imageSize = {static_cast<INT32>(height), static_cast<INT32>(width)};
  if (pixels) {
    VOID *decoded = nullptr;
    UINTN decodedSize = 0;
    status = gChosenDecoder->DecodeImage(data, length, &decoded, &decodedSize);
    if (EFI_ERROR(status) || !decoded) {
      FreePoolIfAny(decoded);
      return EFI_ERROR(status) ? status : 1;
    }
    // Fewer bytes than the decoder's own dimensions need would be read past by every user of the pixels.
    if (decodedSize < PixelBytes(imageSize)) {
      FreePoolIfAny(decoded);
      return UI_ERROR_LOG("decoded %d bytes for %d x %d pixels", static_cast<INT32>(decodedSize),
                          static_cast<INT32>(width), static_cast<INT32>(height));
    }
    *pixels = static_cast<DUPixel *>(decoded);
  }
  *size = imageSize;
  if (byteSize) *byteSize = PixelBytes(imageSize);
  return 0;
}

VOID LWPixelBufferForgetDecoder() { gChosenDecoder = nullptr; }

DUView *ArchiveViewCreateWithOptions(const Archive *archive, const CHAR8 *name) {
  DUPixel *pixels = nullptr;
  DUSize size = {};
  UINTN bytes = 0;
  if (ArchiveCopyPNGImage(archive, name, &pixels, &size, &bytes, true)) {
    UI_ERROR_LOG("ArchiveCopyPNGImage failed for file: %s", name ? name : "(null)");
    return nullptr;
  }
  DUView *view = nullptr;
  EFI_STATUS status = DUViewCreate(&view, DURectMake(0, 0, size.width, size.height));
  if (EFI_ERROR(status) || !view) {
    FreePoolIfAny(pixels);
    if (EFI_ERROR(status)) UI_ERROR_LOG("DUViewCreate failed for file: %s", name);
    else UI_ERROR_LOG("DUViewCreate returned NULL view for file: %s", name);
    return nullptr;
  }
  view->pixels = pixels;
  view->imageSize = size;
  view->imageKey = 1;
  return view;
}

UINTN ArchiveViewSwapWithImage(const Archive *archive, DUView *view, const CHAR8 *name) {
  DUPixel *pixels = nullptr;
  DUSize size = {};
  UINTN bytes = 0;
  if (ArchiveCopyPNGImage(archive, name, &pixels, &size, &bytes, true))
    return UI_ERROR_LOG("ArchiveCopyPNGImage failed for file: %s", name ? name : "(null)");
  DUPixel *previous = view ? view->pixels : nullptr;
  // A new key, so that scaled copies of the previous image are not drawn for the new one.
  UINT64 key = view ? view->imageKey + 1 : 0;
  if (DUViewSwapImageWithImage(view, pixels, size, key)) {
    FreePoolIfAny(pixels);
    return 1;
  }
  // The view owned the pixels it showed; nobody else holds them.
  if (previous != pixels) FreePoolIfAny(previous);
  return 0;
}

DUView *ArchiveButtonCreate(const Archive *archive, const CHAR8 *upImage, const CHAR8 *selectedImage,
                            const CHAR8 *downImage, ButtonAction callback, VOID *context) {
  const CHAR8 *names[3] = {upImage, selectedImage, downImage};
  static constexpr const CHAR8 *kFailures[3] = {"ArchiveCopyPNGImage failed for upImage: %s",
                                                "ArchiveCopyPNGImage failed for selectedImage: %s",
                                                "ArchiveCopyPNGImage failed for downImage: %s"};
  DUPixel *images[3] = {};
  DUSize sizes[3] = {};
  DUView *button = nullptr;
  UINTN decoded = 0;
  for (; decoded < 3; decoded++) {
    UINTN bytes = 0;
    if (ArchiveCopyPNGImage(archive, names[decoded], &images[decoded], &sizes[decoded], &bytes, true)) {
      UI_ERROR_LOG(kFailures[decoded], names[decoded] ? names[decoded] : "(null)");
      break;
    }
  }
  if (decoded == 3) {
    // The button draws all three at one size; images of other sizes would be read past their end.
    bool sameSize = true;
    for (UINTN i = 1; i < 3; i++)
      sameSize = sameSize && sizes[i].width == sizes[0].width && sizes[i].height == sizes[0].height;
    EFI_STATUS status = sameSize ? ButtonCreate(&button, images[0], images[1], images[2], sizes[0], {0, 0})
                                 : EFI_INVALID_PARAMETER;
    if (EFI_ERROR(status)) {
      button = nullptr;
      UI_ERROR_LOG("UIButtonCreateWithImageFiles failed to load ('%s', '%s', '%s') err:%d\n", upImage, selectedImage,
                   downImage, static_cast<INT32>(status));
    } else {
      status = ButtonSetAction(button, callback, context);
      if (EFI_ERROR(status))
        UI_ERROR_LOG("ERROR: UIButtonRegisterCallback for '%s' with err:%d\n", upImage, static_cast<INT32>(status));
    }
  }
  // The button keeps copies.
  for (UINTN i = 0; i < 3; i++) FreePoolIfAny(images[i]);
  return button;
}

EFI_STATUS LWSetViewsToVisible(DUView *const *views, BOOLEAN visible, const CHAR8 *label) {
  if (!views) return UI_ERROR_LOG("views is NULL");
  EFI_STATUS last = 0;
  for (UINTN i = 0; views[i] != LW_VIEW_LIST_END; i++) {
    if (!views[i]) continue;
    EFI_STATUS status = DUViewSetVisible(views[i], visible);
    if (EFI_ERROR(status)) {
      UI_ERROR_LOG("(%s) DUViewSetVisible( view_i:%d, visible:%d ) failed, err: %d\n", label ? label : "no id",
                   static_cast<INT32>(i), visible ? 1 : 0, static_cast<INT32>(status));
      last = status;
    }
  }
  return last;
}
