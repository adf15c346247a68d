// Frame-buffer information: the linear frame buffer behind a display that has no graphics output protocol.
#pragma once

#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelFrameBufferInfoProtocolGuid = kOrvelFrameBufferInfoProtocolGuid;

struct ORVEL_FRAMEBUFFER_INFO_PROTOCOL {
  EFI_STATUS(EFIAPI *GetFrameBufferInfo)(EFI_PHYSICAL_ADDRESS *Base, UINT32 *Size, UINT32 *BytesPerRow, UINT32 *Width, UINT32 *Height, UINT32 *BitsPerPixel);
};
static_assert(sizeof(ORVEL_FRAMEBUFFER_INFO_PROTOCOL) == 8);
