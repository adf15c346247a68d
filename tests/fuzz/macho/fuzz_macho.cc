// Mach-O kernels placed straight by LoadKernel, the step at the end of the kernel-cache read: a thin image or a
// fat file, slid or not. Whatever the file, nothing outside it is read, the loader touches no page of the kernel
// addresses' gigabyte that it was not given (the page guard), a malformed file ends in a status or the failure
// exit, and a kernel that loads describes itself inside the kernel region.
//
// Input: the file itself. Its last two bytes choose how it is loaded, so that seeds are plain Mach-O files: the
// last is the slide index (0: no slide; else index x 2 MiB with the slide enabled), bit 0 of the one before it
// prefers the x86-64h subtype among fat records.
#include "boot/boot_globals.h"
#include "boot/file_access.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/macho/kernel_page_guard.h"
#include "kernel/macho_loader.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "lib/tracked_memory.h"

namespace {

// The copy lives outside the image: the failure exit leaves it through Exit, past any destructor inside.
ExactCopy *gFile;
EFI_STATUS gStatus;
KernelImageInfo gKernel;

EFI_STATUS EFIAPI LoadFromMemory(EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
  gFirmware.ImageHandle = image;
  FileHandle handle = {};
  handle.Buffer = gFile->data;
  handle.Size = gFile->size;
  // Any position: the loader finds the slice from the start itself.
  handle.Position = gFile->size / 2;
  gStatus = LoadKernel(&handle, &gKernel);
  return EFI_SUCCESS;
}

bool InsideGiven(UINT64 start, UINT64 end) {
  for (const auto &[s, e] : kernel_page_guard::Given())
    if (start >= s && end <= e) return true;
  return false;
}

// What a loaded kernel reports must lie in what the kernel region handed out.
void CheckLoaded(const KernelImageInfo &k, UINT64 slide) {
  UINT64 regionStart = 0, regionEnd = 0;
  GetKernelMemoryRange(&regionStart, &regionEnd);
  // The two ends are those of the lowest and highest kernel address; segments whose addresses differ above the
  // low 30 bits may put the physical end below the start, so each end is checked on its own.
  if (k.physStart < regionStart || k.physStart >= regionEnd || k.physEnd <= regionStart || k.physEnd > regionEnd)
    __builtin_trap();
  if (k.virtStart >= k.virtEnd || k.virtStart % EFI_PAGE_SIZE || k.virtEnd % EFI_PAGE_SIZE) __builtin_trap();
  if (k.physStart != KernelToPhysical(k.virtStart)) __builtin_trap();
  if (k.entryPhys != KernelToPhysical(k.entryVirt) || !InsideGiven(k.entryPhys, k.entryPhys + 1)) __builtin_trap();
  // A slid kernel stays slid only if it said it could be (MH_PIE); an unslid one reports link addresses.
  if (slide && (gBoot.BootFlags & kBootSlideEnabled) && gBoot.KernelSlide != slide) __builtin_trap();
  if (!(gBoot.BootFlags & kBootSlideEnabled) && gBoot.KernelSlide != 0) __builtin_trap();
}

// A kernel that fails leaves no page and no extent behind: the next candidate is linked at the same addresses.
void CheckGivenBack() {
  TrackedMemoryCounts counts;
  GetTrackedMemoryCounts(&counts);
  UINT64 start = 0, end = 0;
  GetKernelMemoryRange(&start, &end);
  if (counts.PageRanges || end != 0 || gKernel.physEnd) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  kernel_page_guard::Install();
  if (size == 0) return 0;
  const UINT64 slide = UINT64(input[size - 1]) << 21;
  gBoot.BootFlags = slide ? kBootSlideEnabled : 0;
  gBoot.KernelSlide = slide;
  gBoot.SlideLocked = false;
  gBoot.KernelCpuSubtype = size >= 2 && (input[size - 2] & 1) ? 8 : 0;

  ExactCopy file(input, size);
  gFile = &file;
  gStatus = EFI_SUCCESS;
  gKernel = {};
  EFI_HANDLE image = nullptr;
  if (simfw::CreateImage(LoadFromMemory, &image) != EFI_SUCCESS) __builtin_trap();
  simfw::Outcome outcome = simfw::RunImage(image);
  if (outcome.kind != simfw::Outcome::Returned && outcome.kind != simfw::Outcome::Exit) __builtin_trap();
  if (outcome.kind == simfw::Outcome::Returned && !EFI_ERROR(gStatus)) CheckLoaded(gKernel, slide);
  if (outcome.kind == simfw::Outcome::Returned && EFI_ERROR(gStatus)) CheckGivenBack();
  simfw::BootServices()->UnloadImage(image);
  FreeAllTracked();
  kernel_page_guard::ReleaseLoaderPages();
  simfw::ClearConsoleText();
  return 0;
}
