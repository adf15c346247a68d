#include "ui/drawing/view_buffer.h"

#include "lib/firmware_services.h"
#include "lib/pool.h"
#include "lib/secure_zero.h"

namespace {

UINTN PixelCount(DUSize size) {
  if (size.width <= 0 || size.height <= 0) return 0;
  return static_cast<UINTN>(size.width) * static_cast<UINTN>(size.height);
}

}  // namespace

EFI_STATUS DUViewCreateWithImage(DUView **out, DURect frame) {
  if (!out || frame.width <= 0 || frame.height <= 0) return EFI_INVALID_PARAMETER;
  *out = nullptr;
  DUView *view = nullptr;
  EFI_STATUS status = DUViewCreate(&view, frame);
  if (EFI_ERROR(status)) return status;
  status = DUViewResizeImage(view, {frame.height, frame.width});
  if (EFI_ERROR(status)) {
    DUViewDestroy(view);
    return status;
  }
  *out = view;
  return EFI_SUCCESS;
}

EFI_STATUS DUViewResizeImage(DUView *view, DUSize size) {
  UINTN count = PixelCount(size);
  if (!view || count == 0) return EFI_INVALID_PARAMETER;
  DUPixel *pixels = static_cast<DUPixel *>(AllocatePoolUntracked(count * sizeof(DUPixel)));
  if (!pixels) return EFI_OUT_OF_RESOURCES;
  // The buffer and its size change together, and the old buffer goes only after: nothing may see the new
  // pointer with the old size, or the old pointer once it is freed.
  DUPixel *old = view->pixels;
  UINTN oldCount = PixelCount(view->imageSize);
  EFI_TPL tpl = gFirmware.BootServices ? gFirmware.BootServices->RaiseTPL(TPL_NOTIFY) : TPL_APPLICATION;
  view->pixels = pixels;
  view->imageSize = size;
  view->imageKey++;
  if (gFirmware.BootServices) gFirmware.BootServices->RestoreTPL(tpl);
  // It may have shown what was typed.
  if (old) SecureZeroMemory(old, oldCount * sizeof(DUPixel));
  FreePoolIfAny(old);
  DUViewClearImage(view);
  return DUViewSetFrame(view, DURectMake(view->frame.x, view->frame.y, size.width, size.height));
}

VOID DUViewClearImage(DUView *view) {
  if (!view || !view->pixels) return;
  UINTN count = PixelCount(view->imageSize);
  DUPixel clear = DUColor(0, 0, 0, 255);
  for (UINTN i = 0; i < count; i++) view->pixels[i] = clear;
}

VOID DUViewMarkDirty(DUView *view) {
  if (view) view->dirty = true;
}

DUPixel *DUPixelsCopy(const DUPixel *pixels, DUSize size) {
  UINTN count = PixelCount(size);
  if (!pixels || count == 0) return nullptr;
  return static_cast<DUPixel *>(AllocateCopyPool(count * sizeof(DUPixel), pixels));
}
