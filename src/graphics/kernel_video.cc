#include "graphics/kernel_video.h"

#include "boot/boot_globals.h"
#include "graphics/boot_images.h"
#include "graphics/display_scale.h"
#include "graphics/graphics_connect.h"
#include "graphics/graphics_output.h"
#include "handoff/boot_args.h"
#include "handoff/device_tree.h"
#include "lib/fatal_error.h"
#include "lib/kernel_memory.h"

EFI_STATUS GetVideoInfo() { return ReadFrameBufferInfo(); }

EFI_STATUS GetVideoInfo(BootVideo *video, UINT32 *restore_status) {
  EFI_STATUS status = ReadFrameBufferInfo();
  if (restore_status) *restore_status = GraphicsRestoreStatus();
  if (!video) return status;
  *video = {};
  video->displayMode = (gBoot.BootFlags & kBootGraphicsShown) ? 1 : 2;
  if (EFI_ERROR(status)) return status;
  // The kernel's field holds 32 bits: a frame buffer above 4 GiB is described as none rather than as the
  // memory its address would be cut to.
  if (gBootScreen.FrameBufferBase > 0xFFFFFFFFull) return EFI_NOT_FOUND;
  video->baseAddress = static_cast<UINT32>(gBootScreen.FrameBufferBase);
  video->bytesPerRow = gBootScreen.BytesPerRow;
  video->width = gBootScreen.Width;
  video->height = gBootScreen.Height;
  video->depth = gBootScreen.BitsPerPixel;
  return EFI_SUCCESS;
}

void SetupKernelVideo(BootArgs *boot_args) {
  if (!boot_args) return;
  GetVideoInfo(&boot_args->video, nullptr);
  if (DoubleDensity()) boot_args->flags |= kBootArgsFlagHiDPI;

  CHAR8 name[32];
  const BootImage *image = BootImageName("CircleSlash", name, sizeof name) ? FindBootImage(name) : nullptr;
  if (!image) return;

  UINT64 size = image->ClutSize;
  UINT64 kernel_address = 0;
  UINT64 clut = AllocateKernelMemory(&size, &kernel_address);
  if (!clut) FatalError("ERROR!!! Could not allocate FailedImage CLUT\n");
  __builtin_memcpy(reinterpret_cast<void *>(clut), image->Clut, image->ClutSize);
  AddMemoryRange("FailedCLUT", clut, image->ClutSize);

  // Room for the whole index plane, so the kernel may expand it in place; only the compressed bytes are written.
  const UINT64 plane = static_cast<UINT64>(image->Width) * image->Height;
  size = sizeof(FailedImageHeader) + plane;
  kernel_address = 0;
  UINT64 failed = AllocateKernelMemory(&size, &kernel_address);
  if (!failed) FatalError("ERROR!!! Could not allocate FailedImage\n");
  const UINT64 range = sizeof(FailedImageHeader) + plane;
  auto *header = reinterpret_cast<FailedImageHeader *>(failed);
  *header = {};
  header->Width = image->Width;
  header->Height = image->Height;
  const UINT64 copy = image->DataSize < plane ? image->DataSize : plane;
  header->CompressedSize = static_cast<UINT32>(copy);  // what the kernel finds there, never more
  __builtin_memcpy(header + 1, image->Data, copy);
  AddMemoryRange("FailedImage", failed, range);
}
