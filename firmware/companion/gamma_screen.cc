#include "companion/gamma_screen.h"

#include "efi/device_path.h"

namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
using BltFunction = decltype(EFI_GRAPHICS_OUTPUT_PROTOCOL::Blt);
using SetModeFunction = decltype(EFI_GRAPHICS_OUTPUT_PROTOCOL::SetMode);

struct GammaScreen {
  EFI_BOOT_SERVICES *Bs;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop;
  BltFunction Blt;  // the firmware's own
  SetModeFunction SetMode;
  bool Identity;
  UINT8 Red[256], Green[256], Blue[256];
  Pixel *Shadow;  // the picture, Width x Height, while the table is not the identity
  UINTN ShadowPages;
  Pixel *Row;  // one row of the screen through the table
  UINTN RowPages;
  UINTN Width, Height;
  EFI_EVENT ExitEvent;
};

constinit GammaScreen gScreen = {};

UINTN PagesFor(UINTN bytes) { return (bytes + 4095) / 4096; }

Pixel *AllocatePixels(UINTN count, UINTN *pages) {
  EFI_PHYSICAL_ADDRESS address = 0;
  *pages = PagesFor(count * sizeof(Pixel));
  if (EFI_ERROR(gScreen.Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, *pages, &address))) {
    *pages = 0;
    return nullptr;
  }
  return reinterpret_cast<Pixel *>(address);
}

// The shadow is a copy of the screen, which may show a typed recovery key: wiped before it is given back.
void WipePixels(Pixel *pixels, UINTN pages) {
  if (!pixels) return;
  volatile UINT8 *bytes = reinterpret_cast<volatile UINT8 *>(pixels);
  for (UINTN i = 0; i < pages * 4096; i++) bytes[i] = 0;
}

void FreePixels(Pixel **pixels, UINTN *pages) {
  WipePixels(*pixels, *pages);
  if (*pixels) gScreen.Bs->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(*pixels), *pages);
  *pixels = nullptr;
  *pages = 0;
}

void DropShadow() {
  FreePixels(&gScreen.Shadow, &gScreen.ShadowPages);
  FreePixels(&gScreen.Row, &gScreen.RowPages);
}

bool ModeSize(UINTN *width, UINTN *height) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gScreen.Gop->Mode;
  if (!mode || !mode->Info) return false;
  *width = mode->Info->HorizontalResolution;
  *height = mode->Info->VerticalResolution;
  return *width && *height;
}

// A shadow of the current mode's size, black.
bool MakeShadow() {
  DropShadow();
  if (!ModeSize(&gScreen.Width, &gScreen.Height)) return false;
  gScreen.Shadow = AllocatePixels(gScreen.Width * gScreen.Height, &gScreen.ShadowPages);
  gScreen.Row = AllocatePixels(gScreen.Width, &gScreen.RowPages);
  if (!gScreen.Shadow || !gScreen.Row) {
    DropShadow();
    return false;
  }
  __builtin_memset(gScreen.Shadow, 0, gScreen.Width * gScreen.Height * sizeof(Pixel));
  return true;
}

Pixel Mapped(Pixel p) { return {gScreen.Blue[p.Blue], gScreen.Green[p.Green], gScreen.Red[p.Red], 0}; }

Pixel *ShadowAt(UINTN x, UINTN y) { return gScreen.Shadow + y * gScreen.Width + x; }

// A rectangle of the shadow to the frame buffer through the table, a row at a time.
EFI_STATUS Show(UINTN x, UINTN y, UINTN width, UINTN height) {
  for (UINTN r = 0; r < height; r++) {
    const Pixel *from = ShadowAt(x, y + r);
    for (UINTN c = 0; c < width; c++) gScreen.Row[c] = Mapped(from[c]);
    EFI_STATUS status = gScreen.Blt(gScreen.Gop, gScreen.Row, EfiBltBufferToVideo, 0, 0, x, y + r, width, 1, 0);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

bool Inside(UINTN x, UINTN y, UINTN width, UINTN height) {
  return x < gScreen.Width && y < gScreen.Height && width <= gScreen.Width - x && height <= gScreen.Height - y;
}

// Blt over the shadow: what the caller draws is kept as drawn and shown through the table; what it reads back
// is what it drew.
EFI_STATUS ShadowBlt(Pixel *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy,
                     UINTN width, UINTN height, UINTN delta) {
  if (op >= EfiGraphicsOutputBltOperationMax || width == 0 || height == 0) return EFI_INVALID_PARAMETER;
  if (op != EfiBltVideoToVideo && !buffer) return EFI_INVALID_PARAMETER;
  if (delta == 0) delta = width * sizeof(Pixel);
  const bool reads_screen = op == EfiBltVideoToBltBuffer || op == EfiBltVideoToVideo;
  const bool writes_screen = op != EfiBltVideoToBltBuffer;
  if (reads_screen && !Inside(sx, sy, width, height)) return EFI_INVALID_PARAMETER;
  if (writes_screen && !Inside(dx, dy, width, height)) return EFI_INVALID_PARAMETER;
  UINT8 *bytes = reinterpret_cast<UINT8 *>(buffer);
  switch (op) {
    case EfiBltVideoFill:
      for (UINTN r = 0; r < height; r++)
        for (UINTN c = 0; c < width; c++) *ShadowAt(dx + c, dy + r) = *buffer;
      break;
    case EfiBltVideoToBltBuffer:
      for (UINTN r = 0; r < height; r++)
        __builtin_memcpy(bytes + (dy + r) * delta + dx * sizeof(Pixel), ShadowAt(sx, sy + r), width * sizeof(Pixel));
      return EFI_SUCCESS;
    case EfiBltBufferToVideo:
      for (UINTN r = 0; r < height; r++)
        __builtin_memcpy(ShadowAt(dx, dy + r), bytes + (sy + r) * delta + sx * sizeof(Pixel), width * sizeof(Pixel));
      break;
    default:  // video to video: rows in the order that leaves overlapping ones intact
      for (UINTN i = 0; i < height; i++) {
        const UINTN r = dy > sy ? height - 1 - i : i;
        __builtin_memmove(ShadowAt(dx, dy + r), ShadowAt(sx, sy + r), width * sizeof(Pixel));
      }
      break;
  }
  return Show(dx, dy, width, height);
}

EFI_STATUS EFIAPI GammaBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, Pixel *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION op,
                           UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN width, UINTN height, UINTN delta) {
  if (gop != gScreen.Gop || gScreen.Identity) return gScreen.Blt(gop, buffer, op, sx, sy, dx, dy, width, height, delta);
  // A notification may draw too; the firmware's own Blt runs at this level.
  const EFI_TPL old = gScreen.Bs->RaiseTPL(TPL_NOTIFY);
  EFI_STATUS status = ShadowBlt(buffer, op, sx, sy, dx, dy, width, height, delta);
  gScreen.Bs->RestoreTPL(old);
  return status;
}

// A new mode clears the screen: the shadow starts black at the new size.
EFI_STATUS EFIAPI GammaSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 mode) {
  EFI_STATUS status = gScreen.SetMode(gop, mode);
  if (EFI_ERROR(status) || gop != gScreen.Gop || gScreen.Identity) return status;
  if (!MakeShadow()) {
    gScreen.Identity = true;  // nothing to draw through: better the plain picture than none
    return status;
  }
  Show(0, 0, gScreen.Width, gScreen.Height);
  return status;
}

// The kernel takes the pages over as they are: the shadow is wiped (no memory service may run here).
VOID EFIAPI WipeAtExit(EFI_EVENT, VOID *) {
  WipePixels(gScreen.Shadow, gScreen.ShadowPages);
  WipePixels(gScreen.Row, gScreen.RowPages);
}

// The 8-bit channel value v reads the table at the entry nearest its place on the table's scale.
void ChannelTable(UINT32 entries, const UINT16 *table, UINT8 *out) {
  for (UINT32 v = 0; v < 256; v++) out[v] = static_cast<UINT8>(table[(v * (entries - 1) + 127) / 255] >> 8);
}

bool IsIdentity(const UINT8 *table) {
  for (UINT32 v = 0; v < 256; v++)
    if (table[v] != v) return false;
  return true;
}

void IdentityTables() {
  for (UINT32 v = 0; v < 256; v++) gScreen.Red[v] = gScreen.Green[v] = gScreen.Blue[v] = static_cast<UINT8>(v);
}

}  // namespace

EFI_HANDLE DisplayOutputHandle(EFI_BOOT_SERVICES *bs) {
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles)))
    return nullptr;
  EFI_HANDLE found = nullptr;
  for (UINTN i = 0; i < count && !found; i++) {
    void *path = nullptr;
    if (!EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path)) && path) found = handles[i];
  }
  bs->FreePool(handles);
  return found;
}

EFI_STATUS GammaScreenAttach(EFI_BOOT_SERVICES *bs, EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  if (!bs || !gop || !gop->Blt || !gop->SetMode) return EFI_INVALID_PARAMETER;
  if (gScreen.Gop) return EFI_ALREADY_STARTED;
  gScreen = {};
  gScreen.Bs = bs;
  gScreen.Gop = gop;
  gScreen.Blt = gop->Blt;
  gScreen.SetMode = gop->SetMode;
  gScreen.Identity = true;
  IdentityTables();
  EFI_STATUS status = bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, WipeAtExit, nullptr,
                                      &gScreen.ExitEvent);
  if (EFI_ERROR(status)) {
    gScreen = {};
    return status;
  }
  gop->Blt = GammaBlt;
  gop->SetMode = GammaSetMode;
  return EFI_SUCCESS;
}

EFI_STATUS InstallGammaScreen(EFI_BOOT_SERVICES *bs) {
  if (!bs) return EFI_INVALID_PARAMETER;
  EFI_HANDLE display = DisplayOutputHandle(bs);
  void *gop = nullptr;
  if (!display || EFI_ERROR(bs->HandleProtocol(display, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop)) || !gop)
    return EFI_NOT_FOUND;
  return GammaScreenAttach(bs, static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(gop));
}

void GammaScreenDetach() {
  if (!gScreen.Gop) return;
  gScreen.Gop->Blt = gScreen.Blt;
  gScreen.Gop->SetMode = gScreen.SetMode;
  DropShadow();
  gScreen.Bs->CloseEvent(gScreen.ExitEvent);
  gScreen = {};
}

bool GammaScreenIsIdentity() { return !gScreen.Gop || gScreen.Identity; }

EFI_STATUS GammaScreenSetTables(UINT32 entries, const UINT16 *red, const UINT16 *green, const UINT16 *blue) {
  if (!gScreen.Gop) return EFI_NOT_READY;
  if (entries == 1 || (entries && (!red || !green || !blue))) return EFI_INVALID_PARAMETER;
  UINT8 tables[3][256];
  if (entries) {
    ChannelTable(entries, red, tables[0]);
    ChannelTable(entries, green, tables[1]);
    ChannelTable(entries, blue, tables[2]);
  }
  const bool identity = !entries || (IsIdentity(tables[0]) && IsIdentity(tables[1]) && IsIdentity(tables[2]));
  EFI_STATUS status = EFI_SUCCESS;
  const EFI_TPL old = gScreen.Bs->RaiseTPL(TPL_NOTIFY);
  if (identity) {
    if (!gScreen.Identity)
      status = gScreen.Blt(gScreen.Gop, gScreen.Shadow, EfiBltBufferToVideo, 0, 0, 0, 0, gScreen.Width,
                           gScreen.Height, 0);
    gScreen.Identity = true;
    IdentityTables();
  } else {
    if (gScreen.Identity) {
      // Allocation below TPL_NOTIFY, as boot services require.
      gScreen.Bs->RestoreTPL(old);
      if (!MakeShadow()) return EFI_OUT_OF_RESOURCES;
      gScreen.Bs->RaiseTPL(TPL_NOTIFY);
      // The screen as it is now is the picture: it was drawn through the identity.
      status = gScreen.Blt(gScreen.Gop, gScreen.Shadow, EfiBltVideoToBltBuffer, 0, 0, 0, 0, gScreen.Width,
                           gScreen.Height, 0);
      gScreen.Identity = false;
    }
    __builtin_memcpy(gScreen.Red, tables[0], 256);
    __builtin_memcpy(gScreen.Green, tables[1], 256);
    __builtin_memcpy(gScreen.Blue, tables[2], 256);
    if (!EFI_ERROR(status)) status = Show(0, 0, gScreen.Width, gScreen.Height);
  }
  gScreen.Bs->RestoreTPL(old);
  if (identity) DropShadow();
  return status;
}
