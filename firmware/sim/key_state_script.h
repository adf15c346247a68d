// simfw's live keyboard: a key-state protocol whose held keys and modifiers change on the virtual clock, for
// input after start-up (the held-keys-only protocol answers the keys held at power-on).
#pragma once

#include <cstdint>
#include <vector>

#include "efi/types.h"

namespace simfw {

struct KeyStateStep {
  uint64_t at_us = 0;
  uint16_t modifiers = 0;         // HID modifier bits from this moment on
  std::vector<uint16_t> usages;   // HID usages held from this moment on (a bare usage gets the keyboard page)
};

// Installs the protocol on a new handle, nothing held.
EFI_STATUS InstallScriptedKeyState();
void ScriptKeyState(const std::vector<KeyStateStep> &steps);
void SetKeyState(uint16_t modifiers, const std::vector<uint16_t> &usages);
uint64_t KeyStateReads();

}  // namespace simfw
