// The UGA draw protocol, the graphics interface of older firmware.
#pragma once

#include "efi/types.h"

// Describes a display interface that draws by block transfer and exposes no framebuffer address. A
// caller finds it by this GUID, reads the screen size with GetMode and moves blocks of
// EFI_UGA_PIXEL with Blt.
inline constexpr EFI_GUID EFI_UGA_DRAW_PROTOCOL_GUID = {0x982C298B, 0xF4FA, 0x41CB, {0xB8, 0x38, 0x77, 0xAA, 0x68, 0x8F, 0xB8, 0x39}};

struct EFI_UGA_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_UGA_PIXEL) == 4);

enum EFI_UGA_BLT_OPERATION : UINT32 {
  EfiUgaVideoFill,
  EfiUgaVideoToBltBuffer,
  EfiUgaBltBufferToVideo,
  EfiUgaVideoToVideo,
  EfiUgaBltMax
};

struct EFI_UGA_DRAW_PROTOCOL {
  EFI_STATUS(EFIAPI *GetMode)(EFI_UGA_DRAW_PROTOCOL *This, UINT32 *HorizontalResolution, UINT32 *VerticalResolution, UINT32 *ColorDepth, UINT32 *RefreshRate);
  EFI_STATUS(EFIAPI *SetMode)(EFI_UGA_DRAW_PROTOCOL *This, UINT32 HorizontalResolution, UINT32 VerticalResolution, UINT32 ColorDepth, UINT32 RefreshRate);
  // Delta is the length of a BltBuffer row in bytes, not pixels: a row of 100 pixels takes 400.
  EFI_STATUS(EFIAPI *Blt)(EFI_UGA_DRAW_PROTOCOL *This, EFI_UGA_PIXEL *BltBuffer, EFI_UGA_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
};
static_assert(sizeof(EFI_UGA_DRAW_PROTOCOL) == 24);
