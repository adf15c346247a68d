/*
 * Fills the payload key record from one of two sources and uses that source up. The SMC path reads
 * 32 bytes and writes zeros back. The note path reads a variable holding a key length, a CRC and
 * physical addresses, deletes it, and looks at an address only if a copy of the firmware's memory
 * map shows the whole range as free. That map is taken after the note's buffer is allocated, so
 * the buffer already counts as memory in use.
 */
#include "diag/boot_note.h"

#include "boot/boot_globals.h"
#include "lib/checked_math.h"
#include "lib/crc32.h"
#include "lib/firmware_services.h"
#include "lib/memory_map.h"
#include "lib/memory_utils.h"
#include "lib/secure_zero.h"
#include "lib/tracked_memory.h"
#include "platform/settings.h"
#include "platform/smc_io.h"

namespace {

constexpr SMC_KEY kSmcPayloadKey = SmcKey("HBKP");
constexpr UINT32 kSmcPayloadKeySize = 32;
constexpr UINT32 kPayloadKeyRecordLength = 16;
constexpr UINTN kMemoryMapSlack = 8;  // descriptors: the map's own buffer may split a range
constexpr UINTN kMemoryMapAttempts = 4;

UINT64 ReadU64(const UINT8 *bytes, UINTN word) {
  UINT64 value;
  __builtin_memcpy(&value, bytes + word * 8, sizeof(value));
  return value;
}

// Entries are DescriptorSize bytes apart, which may exceed the size of the structure, so Map must
// not be indexed as an array. The receiver frees Map.
struct MemoryMapCopy {
  EFI_MEMORY_DESCRIPTOR *Map;  // tracked pool, or null
  UINTN Size;
  UINTN DescriptorSize;
};

// The firmware's current map; Map stays null when it cannot be had. A map the firmware says is larger than
// the buffer it was given, or a slack that does not fit the size type, is not used: walking it would leave
// the buffer.
void GetMemoryMapCopy(MemoryMapCopy *copy) {
  *copy = {};
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  UINTN size = 0, capacity = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  // The first round has no buffer and only learns the size. Allocating a buffer can itself add
  // entries to the map, hence the slack and the further rounds.
  for (UINTN attempt = 0; attempt < kMemoryMapAttempts; attempt++) {
    size = capacity;
    EFI_STATUS status = bs->GetMemoryMap(&size, copy->Map, &key, &descriptor_size, &version);
    if (status == EFI_SUCCESS && copy->Map) {
      if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || size > capacity) break;
      copy->Size = size;
      copy->DescriptorSize = descriptor_size;
      return;
    }
    if (status != EFI_BUFFER_TOO_SMALL || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) break;
    if (copy->Map) FreeTrackedPool(copy->Map);
    copy->Map = nullptr;
    UINTN slack = 0;
    // With 48-byte descriptors, for example, the slack is 8 * 48 = 384 bytes.
    if (!CheckedMultiply<UINTN>(kMemoryMapSlack, descriptor_size, &slack) || !CheckedAdd(size, slack, &capacity)) break;
    copy->Map = static_cast<EFI_MEMORY_DESCRIPTOR *>(AllocateTrackedPool(capacity));
    if (!copy->Map) return;
  }
  if (copy->Map) FreeTrackedPool(copy->Map);
  *copy = {};
}

// A copy of the key can only have outlived the restart in memory nobody owns now; anything else (the firmware's
// data, our own, device windows, holes in the map) is neither read nor overwritten.
bool LiesInFreeMemory(const MemoryMapCopy &map, UINT64 address, UINT64 length) {
  // The last test keeps address + length from wrapping past 64 bits.
  if (!map.Map || address == 0 || length > ~0ull - address) return false;
  UINT64 at = address;
  const UINT64 end = address + length;
  // A range may cross from one free descriptor into the next. For 16 bytes at 0x1FF8, a descriptor
  // ending at 0x2000 moves `at` to 0x2000, and another pass must find one that holds 0x2000 to
  // reach the end at 0x2008.
  while (at < end) {
    bool covered = false;
    const EFI_MEMORY_DESCRIPTOR *d = map.Map;
    for (UINTN offset = 0; offset + map.DescriptorSize <= map.Size;
         offset += map.DescriptorSize, d = NextMemoryDescriptor(d, map.DescriptorSize)) {
      if (d->Type != EfiConventionalMemory || at < d->PhysicalStart) continue;
      // Skips an entry whose end would not fit in 64 bits.
      if (d->NumberOfPages > (~0ull - d->PhysicalStart) / EFI_PAGE_SIZE) continue;
      const UINT64 d_end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
      if (at >= d_end) continue;
      at = d_end < end ? d_end : end;
      covered = true;
      break;
    }
    if (!covered) return false;
  }
  return true;
}

}  // namespace

EFI_STATUS ReadSmcPayloadKey(PayloadKeyRecord *key) {
  if (!key) return EFI_INVALID_PARAMETER;
  ORVEL_SMC_IO_PROTOCOL *smc = nullptr;
  EFI_STATUS status =
      gFirmware.BootServices->LocateProtocol(&gOrvelSmcIoProtocolGuid, nullptr, reinterpret_cast<VOID **>(&smc));
  if (EFI_ERROR(status)) return status;
  if (!smc || !smc->SmcReadValue) return EFI_NOT_FOUND;

  UINT8 buffer[kSmcPayloadKeySize];
  SecureZeroMemory(buffer, sizeof(buffer));
  status = smc->SmcReadValue(kSmcPayloadKey, kSmcPayloadKeySize, buffer);
  if (!EFI_ERROR(status)) {
    // The length names one 16-byte half, while the copy below takes both halves.
    key->Length = kPayloadKeyRecordLength;
    __builtin_memcpy(key->Bytes, buffer, kSmcPayloadKeySize);
    // The wiped buffer is also the source of the zeros written back, so this must come before the
    // write.
    SecureZeroMemory(buffer, sizeof(buffer));
    // The key serves one boot: the SMC keeps zeros from now on.
    if (smc->SmcWriteValue) smc->SmcWriteValue(kSmcPayloadKey, kSmcPayloadKeySize, buffer);
  }
  SecureZeroMemory(buffer, sizeof(buffer));
  return status;
}

EFI_STATUS RecoverKeyFromBootNote(PayloadKeyRecord *key) {
  if (!key) return EFI_INVALID_PARAMETER;
  EFI_RUNTIME_SERVICES *rt = gFirmware.RuntimeServices;
  UINTN size = 0;
  EFI_STATUS status = rt->GetVariable(u"boot-note", &kOrvelBootVariableGuid, nullptr, &size, nullptr);
  // With no buffer offered, "too small" is the answer that shows the note exists.
  if (status != EFI_BUFFER_TOO_SMALL || size == 0) return EFI_NOT_FOUND;

  UINT8 *note = size <= kBootNoteMaximumSize ? static_cast<UINT8 *>(AllocateTrackedPool(size)) : nullptr;
  if (note) {
    UINTN read = size;
    status = rt->GetVariable(u"boot-note", &kOrvelBootVariableGuid, nullptr, &read, note);
    // Any failed read becomes size 0, so the length test below rejects it together with short
    // notes.
    size = (EFI_ERROR(status) || read > size) ? 0 : read;
  } else {
    size = 0;
  }
  rt->SetVariable(u"boot-note", &kOrvelBootVariableGuid, 0, 0, nullptr);

  // A null note has size 0 here and is therefore never dereferenced.
  const UINT64 key_length = size >= kBootNoteMinimumSize ? ReadU64(note, 0) : 0;
  if (key_length != 16 && key_length != 32) {
    if (note) FreeTrackedPool(note);
    return EFI_NOT_FOUND;
  }
  const UINT64 expected_crc = ReadU64(note, 1);

  MemoryMapCopy map;
  GetMemoryMapCopy(&map);
  bool found = false;
  // The division drops an incomplete last word; a 24-byte note has one candidate, word 2.
  for (UINTN word = kBootNoteFirstCandidate; word < size / 8; word++) {
    const UINT64 address = ReadU64(note, word);
    if (!LiesInFreeMemory(map, address, key_length)) continue;
    UINT8 *candidate = reinterpret_cast<UINT8 *>(static_cast<UINTN>(address));
    if (Crc32(0, candidate, key_length) != expected_crc) continue;
    SecureZeroMemory(key, sizeof(*key));
    key->Length = kPayloadKeyRecordLength;
    __builtin_memcpy(key->Bytes, candidate, key_length);
    // The key is copied out before this wipe. The loop then goes on, since stopping at the first
    // match would leave other copies in memory.
    SecureZeroMemory(candidate, key_length);
    found = true;
  }
  if (map.Map) FreeTrackedPool(map.Map);
  FreeTrackedPool(note);
  return found ? EFI_SUCCESS : EFI_CRC_ERROR;
}
