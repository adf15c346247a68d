#include "ui/drawing/compositing.h"

#include "boot/boot_globals.h"
#include "lib/pool.h"
#include "ui/drawing/image_scaler.h"

namespace {

struct CacheEntry {
  ListEntry link;
  UINT64 key;
  DUSize sourceSize;
  DUSize targetSize;
  DUPixel *pixels;
};

UINT8 Byte(UINT32 value) { return value > 255 ? 255 : static_cast<UINT8>(value); }

// The scaled copy of src for the cache's current key, made or remade as needed; null on failure.
const DUPixel *CachedScaled(DUImageCache *cache, const DUPixel *src, DUSize srcSize, DUSize *targetSize) {
  DUSize target = {static_cast<INT32>((static_cast<INT64>(srcSize.height) * cache->scale) >> 16),
                   static_cast<INT32>((static_cast<INT64>(srcSize.width) * cache->scale) >> 16)};
  if (target.width <= 0 || target.height <= 0) return nullptr;
  CacheEntry *found = nullptr;
  for (ListEntry *e = ListNext(&cache->entries); e != &cache->entries; e = ListNext(e)) {
    CacheEntry *entry = LIST_RECORD(e, CacheEntry, link);
    if (entry->key == cache->key && entry->sourceSize.width == srcSize.width && entry->sourceSize.height == srcSize.height) {
      found = entry;
      break;
    }
  }
  if (found && found->targetSize.width == target.width && found->targetSize.height == target.height) {
    *targetSize = target;
    return found->pixels;
  }
  UINTN bytes = static_cast<UINTN>(target.width) * static_cast<UINTN>(target.height) * sizeof(DUPixel);
  DUPixel *pixels = static_cast<DUPixel *>(AllocatePoolUntracked(bytes));
  if (!pixels) return nullptr;
  if (EFI_ERROR(DUScaleImage(pixels, src, srcSize, target))) {
    FreePoolIfAny(pixels);
    return nullptr;
  }
  if (!found) {
    found = static_cast<CacheEntry *>(AllocateZeroPool(sizeof(CacheEntry)));
    if (!found) {
      FreePoolIfAny(pixels);
      return nullptr;
    }
    found->key = cache->key;
    found->sourceSize = srcSize;
    ListInsertTail(&cache->entries, &found->link);
  } else {
    FreePoolIfAny(found->pixels);
  }
  found->pixels = pixels;
  found->targetSize = target;
  *targetSize = target;
  return pixels;
}

}  // namespace

VOID DUCompositePixel(DUPixel *dst, DUPixel src, UINT8 g) {
  UINT32 ts = src.transparency, td = dst->transparency;
  if (ts == 255 || g == 255) return;
  UINT32 tOut;
  if (ts == 0) {
    dst->blue = src.blue;
    dst->green = src.green;
    dst->red = src.red;
    tOut = 0;
  } else {
    UINT8 h = static_cast<UINT8>(td * ts / 255);
    UINT8 l = static_cast<UINT8>(255 - h);
    UINT8 m = Byte((255 - ts) * 255 / l);
    UINT8 o = Byte((255 - td) * ts / l);
    dst->blue = Byte(src.blue * m / 255 + dst->blue * o / 255);
    dst->green = Byte(src.green * m / 255 + dst->green * o / 255);
    dst->red = Byte(src.red * m / 255 + dst->red * o / 255);
    tOut = h;
  }
  dst->transparency = Byte(tOut + (255 - tOut) * g / 255);
}

EFI_STATUS DUFillBufferRect(DUPixel color, DUPixel *pixels, DUSize size, DURect rect) {
  if (!pixels) return EFI_INVALID_PARAMETER;
  DURect bounds = DURectMake(0, 0, size.width, size.height), area;
  EFI_STATUS status = DURectIntersection(&bounds, &rect, &area);
  if (EFI_ERROR(status)) return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
  for (INT32 y = area.y; y < area.y + area.height; y++) {
    DUPixel *row = pixels + static_cast<UINTN>(y) * static_cast<UINTN>(size.width);
    for (INT32 x = area.x; x < area.x + area.width; x++) row[x] = color;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DUCompositePixelBuffers(DUPixel *dst, DUSize dstSize, const DURect *clipRect, const DUPixel *src,
                                   DUSize srcSize, DUPoint srcOrigin, UINT8 transparency, DUImageCache *cache) {
  if (!dst || !src || !clipRect) return EFI_INVALID_PARAMETER;
  if (srcSize.width <= 0 || srcSize.height <= 0) return EFI_NOT_FOUND;
  if (cache && cache->scale) {
    DUSize scaled;
    const DUPixel *copy = CachedScaled(cache, src, srcSize, &scaled);
    if (!copy) return EFI_OUT_OF_RESOURCES;
    src = copy;
    srcSize = scaled;
  }
  DURect placed = DURectMake(srcOrigin.x, srcOrigin.y, srcSize.width, srcSize.height);
  DURect screen = DURectMake(0, 0, dstSize.width, dstSize.height), a, area;
  if (EFI_ERROR(DURectIntersection(&placed, &screen, &a))) return EFI_NOT_FOUND;
  if (EFI_ERROR(DURectIntersection(&a, clipRect, &area))) return EFI_NOT_FOUND;
  UINTN count = static_cast<UINTN>(area.width);
  for (INT32 y = area.y; y < area.y + area.height; y++) {
    DUPixel *out = dst + static_cast<UINTN>(y) * static_cast<UINTN>(dstSize.width) + area.x;
    const DUPixel *in =
        src + static_cast<UINTN>(y - srcOrigin.y) * static_cast<UINTN>(srcSize.width) + (area.x - srcOrigin.x);
    if (transparency == 0) {
      // The common case, opaque pixels of an opaque view, without the per-pixel arithmetic.
      for (UINTN i = 0; i < count; i++) {
        if (in[i].transparency == 0) out[i] = in[i];
        else DUCompositePixel(&out[i], in[i], 0);
      }
    } else {
      for (UINTN i = 0; i < count; i++) DUCompositePixel(&out[i], in[i], transparency);
    }
  }
  return EFI_SUCCESS;
}

VOID DUImageCacheInit(DUImageCache *cache) {
  if (!cache) return;
  cache->scale = 0;
  cache->key = 0;
  ListInit(&cache->entries);
}

VOID DUImageCacheFree(DUImageCache *cache) {
  if (!cache || !cache->entries.Forward) return;
  while (!ListIsEmpty(&cache->entries)) {
    ListEntry *e = ListNext(&cache->entries);
    CacheEntry *entry = LIST_RECORD(e, CacheEntry, link);
    ListRemove(e);
    FreePoolIfAny(entry->pixels);
    FreePoolIfAny(entry);
  }
}
