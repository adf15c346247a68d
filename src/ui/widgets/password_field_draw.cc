// Drawing of the password field into its own pixels: placeholder, caps-lock sign, selection, dots or glyphs,
// cursor. Glyph images are decoded once per character code and kept with the field.
#include "lib/format_ascii.h"
#include "lib/pool.h"
#include "lib/secure_zero.h"
#include "lib/ui_error_log.h"
#include "ui/drawing/compositing.h"
#include "ui/drawing/damage.h"
#include "ui/drawing/screen.h"
#include "ui/resources/archive_images.h"
#include "ui/widgets/password_field.h"

struct UIPasswordGlyph {
  UINT32 code;
  BOOLEAN selected;
  DUPixel *pixels;  // null: neither the glyph nor "?.png" exists
  DUSize size;
};

// Enough for every code a recovery key or a short password uses; codes beyond it are decoded per draw.
constexpr UINT32 kGlyphCacheEntries = 96;

struct UIPasswordGlyphCache {
  UINT32 count;
  UIPasswordGlyph entries[kGlyphCacheEntries];
};

namespace {

const DUPixel kClear = {255, 255, 255, 255};

bool IsHighSurrogate(CHAR16 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(CHAR16 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code of the character starting at unit i and the units it takes.
UINT32 CharacterAt(const CHAR16 *units, UINT32 length, UINT32 i, UINT32 *taken) {
  if (i + 1 < length && IsHighSurrogate(units[i]) && IsLowSurrogate(units[i + 1])) {
    *taken = 2;
    return 0x10000 + ((static_cast<UINT32>(units[i]) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
  }
  *taken = 1;
  return units[i];
}

// Decodes "<code>.png" or "<code>_sel.png", else "?.png". False when neither exists.
bool DecodeGlyph(Archive *glyphs, UINT32 code, BOOLEAN selected, DUPixel **pixels, DUSize *size) {
  *pixels = nullptr;
  *size = {0, 0};
  if (!glyphs) return false;
  CHAR8 name[24];
  FormatToBufferSized(name, sizeof(name), selected ? "%d_sel.png" : "%d.png", code);
  UINTN bytes = 0;
  if (ArchiveCopyPNGImage(glyphs, name, pixels, size, &bytes, false) == 0 && *pixels) return true;
  *pixels = nullptr;
  if (ArchiveCopyPNGImage(glyphs, "?.png", pixels, size, &bytes, false) == 0 && *pixels) return true;
  *pixels = nullptr;
  *size = {0, 0};
  return false;
}

UIPasswordGlyphCache *Cache(UIPasswordTextField *f) {
  if (!f->glyphCache) f->glyphCache = static_cast<UIPasswordGlyphCache *>(AllocateZeroPool(sizeof(UIPasswordGlyphCache)));
  return f->glyphCache;
}

// The glyph for the code: from the cache, decoded into it, or (cache full) decoded into *scratch, which the
// caller frees.
const UIPasswordGlyph *Glyph(UIPasswordTextField *f, UINT32 code, BOOLEAN selected, UIPasswordGlyph *scratch) {
  UIPasswordGlyphCache *cache = Cache(f);
  if (cache) {
    for (UINT32 i = 0; i < cache->count; i++)
      if (cache->entries[i].code == code && cache->entries[i].selected == selected) return &cache->entries[i];
  }
  UIPasswordGlyph *slot = cache && cache->count < kGlyphCacheEntries ? &cache->entries[cache->count++] : scratch;
  slot->code = code;
  slot->selected = selected;
  DecodeGlyph(f->images.glyphs, code, selected, &slot->pixels, &slot->size);
  return slot;
}

VOID ReleaseScratch(UIPasswordGlyph *scratch) {
  if (scratch->pixels)
    SecureZeroMemory(scratch->pixels,
                     static_cast<UINTN>(scratch->size.width) * static_cast<UINTN>(scratch->size.height) * sizeof(DUPixel));
  FreePoolIfAny(scratch->pixels);
  scratch->pixels = nullptr;
}

UINT8 CharacterTransparency(const UIPasswordTextField *f) { return f->enabled ? 0 : kPasswordFieldDisabledTransparency; }

// Composites an image into the field's pixels; EFI_NOT_FOUND when it falls outside.
EFI_STATUS Put(DUView *view, const DUPixel *image, DUSize size, INT32 x, INT32 y, UINT8 transparency,
               const DURect *clip = nullptr) {
  DURect whole = DURectMake(0, 0, view->imageSize.width, view->imageSize.height);
  return DUCompositePixelBuffers(view->pixels, view->imageSize, clip ? clip : &whole, image, size, {x, y},
                                 transparency, nullptr);
}

VOID DrawPlaceholder(DUView *view, UIPasswordTextField *f) {
  const UIPasswordTextFieldImages &im = f->images;
  if (!im.placeholder) return;
  Put(view, im.placeholder, im.placeholderSize, -20, (view->imageSize.height - im.placeholderSize.height) / 2, 0);
}

VOID DrawCapsLock(DUView *view, UIPasswordTextField *f) {
  const UIPasswordTextFieldImages &im = f->images;
  if (!im.capsLock) return;
  BOOLEAN twice = DUGetDoubleDensity();
  INT32 x = view->imageSize.width - (twice ? 32 : 16);
  INT32 y = (view->imageSize.height - im.capsLockSize.height) / 2 + (twice ? 0 : 1);
  EFI_STATUS status = Put(view, im.capsLock, im.capsLockSize, x, y, 0);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND)
    UIErrorLog("_UIPasswordTextFieldDrawInBuffer", __LINE__, "DUCompositePixelBuffers caps lock failed err: %d",
               static_cast<INT32>(status));
}

// The selection image repeated from x = 0 across the characters.
VOID DrawSelection(DUView *view, UIPasswordTextField *f, INT32 width) {
  const UIPasswordTextFieldImages &im = f->images;
  if (!im.selection || im.selectionSize.width <= 0 || width <= 0) return;
  DURect area = DURectMake(0, 0, width, view->imageSize.height);
  INT32 y = (view->imageSize.height - im.selectionSize.height) / 2;
  for (INT32 x = 0; x < width && x < view->imageSize.width; x += im.selectionSize.width)
    Put(view, im.selection, im.selectionSize, x, y, 0, &area);
}

VOID DrawGlyphs(DUView *view, UIPasswordTextField *f) {
  const CHAR16 *units = EFITextInputCharacters(f->shownText);
  UINT32 length = EFITextInputLength(f->shownText);
  INT32 x = 0;
  for (UINT32 i = 0, taken = 1; i < length && x < view->imageSize.width; i += taken) {
    UINT32 code = CharacterAt(units, length, i, &taken);
    UIPasswordGlyph scratch = {};
    const UIPasswordGlyph *g = Glyph(f, code, f->allSelected, &scratch);
    if (g->pixels) {
      Put(view, g->pixels, g->size, x, (view->imageSize.height - g->size.height) / 2, CharacterTransparency(f));
      x += g->size.width;
    }
    ReleaseScratch(&scratch);
  }
}

VOID _UIPasswordTextField_DrawDots(DUView *view, UIPasswordTextField *f) {
  const UIPasswordTextFieldImages &im = f->images;
  if (!im.dot) return;
  BOOLEAN twice = DUGetDoubleDensity();
  INT32 step = im.dotSize.width + (twice ? 4 : 2);
  INT32 y = (view->imageSize.height - im.dotSize.height) / 2 + (twice ? 2 : 1);
  UINT32 count = EFITextInputCharacterCount(f->shownText);
  INT32 x = 0;
  for (UINT32 i = 0; i < count && x < view->imageSize.width; i++, x += step) {
    EFI_STATUS status = Put(view, im.dot, im.dotSize, x, y, CharacterTransparency(f));
    if (EFI_ERROR(status) && status != EFI_NOT_FOUND)
      UIErrorLog(__func__, __LINE__, "DUCompositePixelBuffers dot failed err: %d", static_cast<INT32>(status));
  }
}

VOID DrawCursor(DUView *view, UIPasswordTextField *f) {
  if (!f->cursorVisible || f->allSelected || !f->cursor) return;
  INT32 x = _UIPasswordTextField_WidthForCharactersUpToIndex(
      view, EFITextInputCharactersBeforeInsertionPoint(f->shownText), f->showsCharacters);
  if (x < 0) return;
  EFI_STATUS status = Put(view, f->cursor, f->cursorSize, x, 0, 0);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND)
    UIErrorLog("_UIPasswordTextFieldDrawInBuffer", __LINE__, "DUCompositePixelBuffers cursor failed err: %d",
               static_cast<INT32>(status));
}

VOID __UIPasswordTextFieldRedrawScreen(DUView *view) {
  if (!view->screen) return;
  EFI_STATUS status = DUScreenDraw(view->screen);
  if (EFI_ERROR(status)) UIErrorLog(__func__, __LINE__, "DUScreenDraw failed: 0x%d", static_cast<INT32>(status));
}

}  // namespace

VOID _UIPasswordTextFieldFreeGlyphs(UIPasswordTextField *f) {
  if (!f || !f->glyphCache) return;
  // The cache records every distinct character typed, as codes and as pictures: both are wiped.
  for (UINT32 i = 0; i < f->glyphCache->count; i++) {
    UIPasswordGlyph &g = f->glyphCache->entries[i];
    if (g.pixels)
      SecureZeroMemory(g.pixels, static_cast<UINTN>(g.size.width) * static_cast<UINTN>(g.size.height) * sizeof(DUPixel));
    FreePoolIfAny(g.pixels);
  }
  SecureZeroMemory(f->glyphCache, sizeof(*f->glyphCache));
  FreePoolIfAny(f->glyphCache);
  f->glyphCache = nullptr;
}

INT32 _UIPasswordTextField_WidthForCharactersUpToIndex(DUView *field, UINT32 n, BOOLEAN showsCharacters) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return -1;
  UINT32 count = EFITextInputCharacterCount(f->shownText);
  if (n > count) {
    UIErrorLog(__func__, __LINE__, "%s (index:%d > textInputLength:%d)", __func__, n, count);
    return -1;
  }
  if (!showsCharacters) {
    INT32 step = f->images.dotSize.width + (DUGetDoubleDensity() ? 4 : 2);
    return static_cast<INT32>(n) * step;
  }
  const CHAR16 *units = EFITextInputCharacters(f->shownText);
  UINT32 length = EFITextInputLength(f->shownText);
  INT32 width = 0;
  for (UINT32 i = 0, c = 0, taken = 1; i < length && c < n; i += taken, c++) {
    UIPasswordGlyph scratch = {};
    const UIPasswordGlyph *g = Glyph(f, CharacterAt(units, length, i, &taken), f->allSelected, &scratch);
    width += g->size.width;
    ReleaseScratch(&scratch);
  }
  return width;
}

UINTN _UIPasswordTextFieldDrawInBuffer(DUView *field, BOOLEAN redrawScreen) {
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  if (!f) return UI_ERROR_LOG("textField is NULL");
  if (!field->pixels) return UI_ERROR_LOG("textField has no pixels");
  DUFillBufferRect(kClear, field->pixels, field->imageSize,
                   DURectMake(0, 0, field->imageSize.width, field->imageSize.height));
  UINT32 count = EFITextInputCharacterCount(f->shownText);
  if (count == 0) DrawPlaceholder(field, f);
  if (f->focused && !f->forceCapsLock && DUGetCapsLockState()) DrawCapsLock(field, f);
  if (f->allSelected)
    DrawSelection(field, f, _UIPasswordTextField_WidthForCharactersUpToIndex(field, count, f->showsCharacters));
  if (f->showsCharacters) DrawGlyphs(field, f);
  else _UIPasswordTextField_DrawDots(field, f);
  DrawCursor(field, f);
  DUViewDamage(field);
  field->dirty = true;
  if (redrawScreen) __UIPasswordTextFieldRedrawScreen(field);
  return 0;
}
