#include "diag/entropy_seed.h"

#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "crypto/random.h"
#include "efi/acpi_tables.h"
#include "efi/system_table.h"
#include "handoff/acpi_lookup.h"
#include "lib/console.h"
#include "lib/memory_utils.h"

namespace {

constexpr UINT32 kCpuidRdrand = 1u << 30;  // leaf 1, ECX
constexpr UINT32 kPmTimerBlockOffset = 76;
// A running timer passes every 16-bit value within 65536 ticks, and no read takes less than a tick. A port that
// does not count (the table names the wrong one) must not hold the boot, so after that many reads the byte is
// taken anyway.
constexpr UINTN kMaxTimerReadsPerByte = 0x10000;

template <class T>
T ReadAt(UINT64 address) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const void *>(static_cast<UINTN>(address)), sizeof(value));
  return value;
}

// The PM timer's I/O port from the FACP, or 0 without one.
UINT16 FindPmTimerPort() {
  const UINT64 facp = reinterpret_cast<UINT64>(FindAcpiTable(ACPI_FADT_SIGNATURE));
  if (!facp) return 0;
  const UINT32 length = ReadAt<UINT32>(facp + offsetof(ACPI_SDT_HEADER, Length));
  if (length < kPmTimerBlockOffset + sizeof(UINT32)) return 0;
  return static_cast<UINT16>(ReadAt<UINT32>(facp + kPmTimerBlockOffset));
}

void FillFromPmTimer(UINT8 *buffer, UINTN length, UINT16 port) {
  UINT16 threshold = 0;
  for (UINTN i = 0; i < length; i++) {
    // The port read itself is the wait: the timer runs on while we read it.
    UINT16 timer;
    UINTN reads = 0;
    do {
      timer = ArchIn16(port);
    } while (timer < threshold && ++reads < kMaxTimerReadsPerByte);
    const UINT64 t = ArchReadTsc();
    const UINT8 byte = static_cast<UINT8>(timer ^ t ^ (t >> 8) ^ (t >> 16));
    buffer[i] = byte;
    threshold = static_cast<UINT16>(timer + (byte & 0x2F));
  }
}

}  // namespace

EFI_STATUS FillEntropySeed(UINT8 *buffer, UINTN length) {
  if (!buffer) return length ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  if (ArchCpuid(1).ecx & kCpuidRdrand) {
    if (length % 8) FailAndExit(EFI_ABORTED);
    for (UINTN offset = 0; offset < length; offset += 8) {
      UINT64 word = RandomWord64() ^ ArchReadTsc();
      __builtin_memcpy(buffer + offset, &word, sizeof(word));
    }
    return EFI_SUCCESS;
  }
  const UINT16 port = FindPmTimerPort();
  if (port) {
    FillFromPmTimer(buffer, length, port);
    return EFI_SUCCESS;
  }
  ConsolePrint("entropy_seed_legacy() unable to find ACPI PM Timer\n");
  ZeroMemory(buffer, length);
  return EFI_SUCCESS;
}
