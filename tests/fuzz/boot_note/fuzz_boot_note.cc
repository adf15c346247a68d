// "boot-note" over arbitrary note bytes. With bit 0 of the first input byte the harness leaves a copy of a key
// in free memory and points the note at it (the next byte picks the candidate slot, the note's key length
// picks 16 or 32 bytes), so that the matching path is reached; the rest is the note. Whatever the note says,
// only free memory is examined, a matched copy is wiped, the record holds 16 bytes, and the note is gone.
#include <string.h>

#include <vector>

#include "diag/boot_note.h"
#include "fuzz/fuzz_support.h"
#include "lib/crc32.h"
#include "platform/settings.h"
#include "sim/boot_note_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  // Firmware keeps no variable of zero bytes: writing one deletes it.
  if (size < 3 || size > 2 + 8 * 64) return 0;
  std::vector<uint8_t> note(input + 2, input + size);
  uint64_t planted = 0;
  size_t key_length = 0;
  if ((input[0] & 1) && note.size() >= 24) {
    key_length = (note[0] & 1) ? 32 : 16;
    std::vector<uint8_t> key(key_length);
    for (size_t i = 0; i < key_length; i++) key[i] = static_cast<uint8_t>(input[1] * 13 + i);
    planted = simfw::PlaceInFreeMemory({key})[0];
    const uint64_t length = key_length, crc = Crc32(0, key.data(), key_length);
    memcpy(note.data(), &length, 8);
    memcpy(note.data() + 8, &crc, 8);
    const size_t slots = note.size() / 8 - 2;
    if (slots) memcpy(note.data() + 8 * (2 + input[1] % slots), &planted, 8);
  }
  simfw::PutBootNote(note);

  PayloadKeyRecord record;
  memset(&record, 0xA5, sizeof record);
  const EFI_STATUS status = RecoverKeyFromBootNote(&record);
  if (status == EFI_SUCCESS && record.Length != 16) __builtin_trap();
  if (status != EFI_SUCCESS && record.Length != 0xA5A5A5A5) __builtin_trap();
  if (simfw::FindVariable(kOrvelBootVariableGuid, u"boot-note")) __builtin_trap();
  if (planted && note.size() / 8 > 2) {
    const uint8_t *copy = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(planted));
    bool wiped = true;
    for (size_t i = 0; i < key_length; i++) wiped = wiped && copy[i] == 0;
    if (status != EFI_SUCCESS || !wiped) __builtin_trap();  // a planted copy is always found and wiped
  }
  return 0;
}
