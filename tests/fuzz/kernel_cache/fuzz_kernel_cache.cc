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

const uint8_t *gInput;
size_t gSize;

EFI_STATUS EFIAPI LoadFromMemory(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ExactCopy file(gInput, gSize);
  FileHandle handle = {};
  handle.Buffer = file.data;
  handle.Size = file.size;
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
  gInput = input;
  gSize = size;
  EFI_HANDLE image = nullptr;
  if (simfw::CreateImage(LoadFromMemory, &image) != EFI_SUCCESS) __builtin_trap();
  simfw::Outcome outcome = simfw::RunImage(image);
  if (outcome.kind != simfw::Outcome::Returned && outcome.kind != simfw::Outcome::Exit) __builtin_trap();
  simfw::BootServices()->UnloadImage(image);
  FreeAllTracked();
  ReleaseLoaderPages();
  return 0;
}
