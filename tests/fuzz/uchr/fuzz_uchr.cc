// Keyboard layouts: a short key script followed by a uchr layout. Every key is translated with the running
// dead-key state into a buffer of exactly the allowed length, so that any read outside the layout or any write
// past the output is caught, and the reported length never exceeds the maximum.
//
// Input: byte 0 = number of keys (at most 32), then four bytes per key: virtual key code, action, modifier byte,
// flags (bit 0: no dead keys; bits 1-2: keyboard type 46, 47, 45 or 206; bits 3-6: maximum output length).
// The rest is the layout.
#include "fuzz/fuzz_support.h"
#include "lib/firmware_services.h"
#include "ui/resources/keyboard_layout.h"

// Corrupt layouts print a line for nearly every key; written to the simulated console they would take most of
// the time. The messages are still formatted, then dropped: the system table seen by the loader has no console.
static void QuietConsoleOnce() {
  static EFI_SYSTEM_TABLE quiet;
  if (gFirmware.SystemTable == &quiet) return;
  quiet = *gFirmware.SystemTable;
  quiet.ConOut = nullptr;
  quiet.StdErr = nullptr;
  gFirmware.SystemTable = &quiet;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  QuietConsoleOnce();
  if (size < 1) return 0;
  size_t keys = input[0] % 33;
  if (size < 1 + 4 * keys) return 0;
  const uint8_t *script = input + 1;
  ExactCopy layoutBytes(input + 1 + 4 * keys, size - 1 - 4 * keys);
  EFIKeyboardLayout layout = {layoutBytes.data, static_cast<UINT32>(layoutBytes.size)};
  static const UINT32 kTypes[4] = {46, 47, 45, 206};

  UINT32 state = 0;
  for (size_t k = 0; k < keys; k++) {
    const uint8_t *key = script + 4 * k;
    UINTN max = (key[3] >> 3) & 0xF;
    ExactCopy out(nullptr, max * sizeof(CHAR16));
    UINT16 length = 0;
    EFIKeyTranslate(&layout, key[0], key[1] & 7, key[2], kTypes[(key[3] >> 1) & 3], key[3] & 1, &state, max,
                    &length, reinterpret_cast<CHAR16 *>(out.data));
    if (length > max) __builtin_trap();
  }
  ExactCopy single(nullptr, 8 * sizeof(CHAR16));
  UINT16 length = 0;
  UINT16 vk = keys ? script[0] : 0;
  EFIConvertSingleVirtualKeyCode(&layout, vk, keys ? script[2] : 0, 47, reinterpret_cast<CHAR16 *>(single.data), 8,
                                 &length);
  if (length > 8) __builtin_trap();
  return 0;
}
