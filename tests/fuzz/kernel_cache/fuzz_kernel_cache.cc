// Kernel caches: the "comp" container, fat slices and Mach-O loading with relocations, over arbitrary files.
// Whatever the file, nothing outside it is read and nothing outside the placed segments is written (ASan, with
// the kernel addresses' pages guarded as in the macho target), and a malformed file ends in a status or the
// failure exit, never a crash.
//
// Input: the file. Its last byte is the slide index (0: no slide; else index x 2 MiB with the slide enabled), so
// that the container's slide version and the loader's relocations are reached; seeds end with one past their
// data.
#include <vector>

#include "boot/boot_globals.h"
#include "boot/file_access.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/macho/kernel_page_guard.h"
#include "kernel/kernel_container.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "lib/tracked_memory.h"

namespace {

// The copy lives outside the image: the failure exit leaves it through Exit, past any destructor inside.
ExactCopy *gFile;

EFI_STATUS EFIAPI LoadFromMemory(EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
  // The failure exit leaves through Exit with the loader's own handle; any other handle would come back.
  gFirmware.ImageHandle = image;
  FileHandle handle = {};
  handle.Buffer = gFile->data;
  handle.Size = gFile->size;
  KernelImageInfo kernel = {};
  ReadKernelCache(&handle, &kernel);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  kernel_page_guard::Install();
  const UINT64 slide = size ? UINT64(input[size - 1]) << 21 : 0;
  gBoot.BootFlags = slide ? kBootSlideEnabled : 0;
  gBoot.KernelSlide = slide;
  gBoot.SlideLocked = false;
  ExactCopy file(input, size);
  gFile = &file;
  EFI_HANDLE image = nullptr;
  if (simfw::CreateImage(LoadFromMemory, &image) != EFI_SUCCESS) __builtin_trap();
  simfw::Outcome outcome = simfw::RunImage(image);
  if (outcome.kind != simfw::Outcome::Returned && outcome.kind != simfw::Outcome::Exit) __builtin_trap();
  simfw::BootServices()->UnloadImage(image);
  FreeAllTracked();
  kernel_page_guard::ReleaseLoaderPages();
  return 0;
}
