/*
 * Keeps one scripted keyboard state for the process and answers the key-state protocol from it.
 * Each scripted step becomes a scheduled callback that replaces the modifiers and keys together,
 * so a read sees the last step that has run. A machine reset puts the state back to nothing held
 * and no reads.
 */
#include "sim/key_state_script.h"

#include "platform/key_state.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

struct ScriptedKeys {
  uint16_t modifiers = 0;
  std::vector<UINT16> keys;
  uint64_t reads = 0;
};

ScriptedKeys &State() {
  static ScriptedKeys state;
  static bool hooked = false;
  // The hook stays registered over resets, so one registration serves the whole process.
  if (!hooked) {
    hooked = true;
    OnReset([] { State() = ScriptedKeys(); });
  }
  return state;
}

EFI_STATUS EFIAPI ReadScriptedKeyState(UINT16 *modifiers, UINTN *count, UINT16 *keys) {
  ScriptedKeys &s = State();
  s.reads++;
  if (!modifiers || !count) return EFI_INVALID_PARAMETER;
  *modifiers = s.modifiers;
  // With two keys held and room for one, the count becomes 2 and no key is written.
  if (*count < s.keys.size()) {
    *count = s.keys.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!s.keys.empty() && !keys) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < s.keys.size(); i++) keys[i] = s.keys[i];
  *count = s.keys.size();
  return EFI_SUCCESS;
}

ORVEL_KEY_STATE_PROTOCOL gScriptedKeyState = {OrvelUnusedService, ReadScriptedKeyState};

}  // namespace

EFI_STATUS InstallScriptedKeyState() {
  State();
  EFI_HANDLE handle = nullptr;
  return BootServices()->InstallProtocolInterface(&handle, &gOrvelKeyStateProtocolGuid, EFI_NATIVE_INTERFACE, &gScriptedKeyState);
}

void SetKeyState(uint16_t modifiers, const std::vector<uint16_t> &usages) {
  ScriptedKeys &s = State();
  s.modifiers = modifiers;
  s.keys.clear();
  for (uint16_t u : usages) s.keys.push_back(u > 0xFF ? u : KeyUsage(static_cast<UINT8>(u)));
}

void ScriptKeyState(const std::vector<KeyStateStep> &steps) {
  for (const KeyStateStep &step : steps)
    ScheduleAt(step.at_us * 1000, [step] { SetKeyState(step.modifiers, step.usages); });
}

uint64_t KeyStateReads() { return State().reads; }

}  // namespace simfw
