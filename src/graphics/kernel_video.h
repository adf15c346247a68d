// The display as the kernel inherits it: the frame-buffer words of the boot-arguments record, and the failure
// image (palette and compressed pixels) the kernel shows when it cannot go on.
#pragma once

#include "efi/types.h"

struct BootArgs;
struct BootVideo;

// Describes the frame buffer once (see ReadFrameBufferInfo). EFI_NOT_FOUND when there is none.
EFI_STATUS GetVideoInfo();
// The six video words (display mode 1 with kBootGraphicsShown, else 2; the last four 0 and EFI_NOT_FOUND
// without a frame buffer, or with one above 4 GiB, which the 32-bit base cannot name) and the graphics
// driver's restore status. Either pointer may be null.
EFI_STATUS GetVideoInfo(BootVideo *video, UINT32 *restore_status);
// Fills the record's video words and double-density flag, and places the failure image in the kernel region
// as the ranges "FailedCLUT" and "FailedImage". An allocation failure there is fatal.
void SetupKernelVideo(BootArgs *boot_args);

// The "FailedImage" header in front of the compressed pixels.
struct FailedImageHeader {
  UINT32 Width;
  UINT32 Height;
  UINT32 Reserved;
  UINT32 CompressedSize;
  UINT8 Zero[16];
};
static_assert(sizeof(FailedImageHeader) == 32);
