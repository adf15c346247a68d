/*
 * Turns held HID usages into the 16-bit key values the key-state protocol reports and installs
 * them, refusing an over-long list before anything is installed.
 */
#include "sim/key_state_protocol.h"

#include "common/maker_protocols.h"
#include "sim/simfw.h"

namespace simfw {

EFI_STATUS InstallHeldKeys(uint16_t modifiers, const std::vector<uint16_t> &usages) {
  if (usages.size() > kMaxHeldKeys) return EFI_INVALID_PARAMETER;
  std::vector<UINT16> keys;
  for (uint16_t usage : usages) keys.push_back(usage > 0xFF ? usage : KeyUsage(static_cast<UINT8>(usage)));
  return InstallKeyState(BootServices(), modifiers, keys.data(), keys.size());
}

}  // namespace simfw
