// Kernel caches: the "comp" container, fat slices and Mach-O loading with relocations, over arbitrary files.
// Whatever the file, nothing outside it is read and nothing outside the placed segments is written (ASan), and a
// malformed file ends in a status or the failure exit, never a crash.
#include <vector>

#include "boot/boot_globals.h"
#include "boot/file_access.h"
#include "fuzz/fuzz_support.h"
#include "kernel/kernel_container.h"
#include "lib/kernel_memory.h"
#include "lib/tracked_memory.h"

namespace {

// The copy lives outside the image: the failure exit leaves it through Exit, past any destructor inside.
ExactCopy *gFile;

EFI_STATUS EFIAPI LoadFromMemory(EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
  // The failure exit leaves through Exit with the loader's own handle; any other handle would come back.
  gBoot.ImageHandle = image;
  FileHandle handle = {};
  handle.Buffer = gFile->data;
  handle.Size = gFile->size;
  KernelImageInfo kernel = {};
  ReadKernelCache(&handle, &kernel);
  return EFI_SUCCESS;
}

// The kernel region is never given back in a boot; between runs the harness gives it back itself.
void ReleaseLoaderPages() {
  for (const EFI_MEMORY_DESCRIPTOR &d : simfw::MemoryMap())
    if (d.Type == EfiLoaderData || d.Type == EfiLoaderCode) simfw::BootServices()->FreePages(d.PhysicalStart, d.NumberOfPages);
  ResetKernelMemory();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  ExactCopy file(input, size);
  gFile = &file;
  EFI_HANDLE image = nullptr;
  if (simfw::CreateImage(LoadFromMemory, &image) != EFI_SUCCESS) __builtin_trap();
  simfw::Outcome outcome = simfw::RunImage(image);
  if (outcome.kind != simfw::Outcome::Returned && outcome.kind != simfw::Outcome::Exit) __builtin_trap();
  simfw::BootServices()->UnloadImage(image);
  FreeAllTracked();
  ReleaseLoaderPages();
  return 0;
}
