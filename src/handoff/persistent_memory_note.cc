#include "handoff/persistent_memory_note.h"

#include "handoff/described_memory.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "platform/settings.h"

namespace {

constexpr UINT32 kNoteAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Larger blocks than the kernel region could ever take are not attempted.
constexpr UINT64 kMaxNoteLength = 0x40000000;

void DeleteNote() {
  gFirmware.RuntimeServices->SetVariable(u"Persistent-memory-note", &kOrvelBootVariableGuid, 0, 0, nullptr);
}

}  // namespace

void CarryPersistentMemoryNote() {
  EFI_RUNTIME_SERVICES *rt = gFirmware.RuntimeServices;
  if (!rt) return;
  PersistentMemoryNote note = {};
  UINTN size = sizeof note;
  if (EFI_ERROR(rt->GetVariable(u"Persistent-memory-note", &kOrvelBootVariableGuid, nullptr, &size, &note)) ||
      size != sizeof note || note.Length == 0 || note.Source == 0)
    return;
  if (note.Length > kMaxNoteLength || !IsDescribedMemory(note.Source, note.Length)) {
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
