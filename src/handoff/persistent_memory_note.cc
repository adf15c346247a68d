#include "handoff/persistent_memory_note.h"

#include "boot/boot_globals.h"
#include "lib/kernel_memory.h"
#include "lib/tracked_memory.h"
#include "platform/settings.h"

namespace {

constexpr UINT32 kNoteAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT64 kPageSize = 4096;
// Larger blocks than the kernel region could ever take are not attempted.
constexpr UINT64 kMaxNoteLength = 0x40000000;

void DeleteNote() {
  gBoot.RuntimeServices->SetVariable(u"Persistent-memory-note", &kOrvelBootVariableGuid, 0, 0, nullptr);
}

// True when every byte of [start, start + length) lies in memory the firmware's map describes: the source
// comes from a variable and is not trusted to point at memory at all.
bool RangeIsDescribedMemory(UINT64 start, UINT64 length) {
  EFI_BOOT_SERVICES *bs = gBoot.BootServices;
  if (!bs || length == 0 || start + length < start) return false;
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  if (bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL ||
      descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
    return false;
  size += 4 * descriptor_size;
  auto *map = static_cast<EFI_MEMORY_DESCRIPTOR *>(AllocateTrackedPool(size));
  if (!map) return false;
  bool covered = false;
  if (!EFI_ERROR(bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version))) {
    const UINT8 *end = reinterpret_cast<const UINT8 *>(map) + size;
    UINT64 position = start;
    bool advanced = true;
    while (position < start + length && advanced) {
      advanced = false;
      for (const UINT8 *p = reinterpret_cast<const UINT8 *>(map); p + descriptor_size <= end; p += descriptor_size) {
        const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(p);
        const UINT64 d_end = d->PhysicalStart + d->NumberOfPages * kPageSize;
        if (d->PhysicalStart <= position && position < d_end) {
          position = d_end;
          advanced = true;
          break;
        }
      }
    }
    covered = position >= start + length;
  }
  FreeTrackedPool(map);
  return covered;
}

}  // namespace

void CarryPersistentMemoryNote() {
  EFI_RUNTIME_SERVICES *rt = gBoot.RuntimeServices;
  if (!rt) return;
  PersistentMemoryNote note = {};
  UINTN size = sizeof note;
  if (EFI_ERROR(rt->GetVariable(u"Persistent-memory-note", &kOrvelBootVariableGuid, nullptr, &size, &note)) ||
      size != sizeof note || note.Length == 0 || note.Source == 0)
    return;
  if (note.Length > kMaxNoteLength || !RangeIsDescribedMemory(note.Source, note.Length)) {
    DeleteNote();
    return;
  }
  UINT64 placed_size = note.Length;
  UINT64 kernel_address = note.KernelAddress;
  const UINT64 physical = AllocateKernelMemory(&placed_size, &kernel_address);
  if (!physical || placed_size < note.Length) {
    if (physical) FreeKernelMemory(physical, kernel_address, placed_size);
    DeleteNote();
    return;
  }
  __builtin_memcpy(reinterpret_cast<void *>(static_cast<UINTN>(physical)),
                   reinterpret_cast<const void *>(static_cast<UINTN>(note.Source)), note.Length);
  note.Source = physical;
  rt->SetVariable(u"Persistent-memory-note", &kOrvelBootVariableGuid, kNoteAttributes, sizeof note, &note);
}
