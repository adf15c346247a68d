#include "boot/startup_keys.h"

#include "boot/boot_globals.h"
#include "boot/firmware_recovery.h"
#include "boot/options.h"
#include "lib/firmware_services.h"
#include "platform/key_state.h"
#include "platform/recovery_policy.h"

namespace {

constexpr UINT16 kCommandModifiers = kModifierLeftCommand | kModifierRightCommand;
constexpr UINT16 kShiftModifiers = kModifierLeftShift | kModifierRightShift;

bool Held(const UINT16 *keys, UINTN count, UINT8 usage) {
  for (UINTN i = 0; i < count; i++)
    if (keys[i] == KeyUsage(usage)) return true;
  return false;
}

void LockSlideOff() {
  gBoot.BootFlags &= ~kBootSlideEnabled;
  gBoot.SlideLocked = true;
}

// Asks the firmware whether its own recovery application handles recovery requests.
void ReadFirmwareRecoveryPolicy() {
  ORVEL_RECOVERY_POLICY_PROTOCOL *policy = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(&gOrvelRecoveryPolicyProtocolGuid, nullptr,
                                                   reinterpret_cast<void **>(&policy))) ||
      !policy)
    return;
  UINT64 value = 0;
  if (!EFI_ERROR(policy->GetFirmwareRecoveryPolicy(&value)) && value != 0)
    gBoot.BootFlags |= kBootFirmwareRecovery;
}

bool ReadVolatileVariable(const CHAR16 *name, const EFI_GUID *vendor, void *data, UINTN size) {
  UINT32 attributes = 0;
  UINTN read = size;
  if (EFI_ERROR(gFirmware.RuntimeServices->GetVariable(name, vendor, &attributes, &read, data))) return false;
  return !(attributes & EFI_VARIABLE_NON_VOLATILE);
}

}  // namespace

void ApplyStartupKeys(UINT16 modifiers, const UINT16 *keys, UINTN key_count) {
  if (!keys) key_count = 0;
  // Shift must be the only modifier: Shift with Command, for instance, fails the second test and
  // does not select safe mode.
  if ((modifiers & kShiftModifiers) && !(modifiers & ~kShiftModifiers)) {
    gBoot.BootFlags |= kBootSafeMode;
    if (gBoot.BootFlags & kBootSlideEnabled) LockSlideOff();
  }
  if (!(modifiers & kCommandModifiers)) return;
  const bool minus = Held(keys, key_count, kUsageMinus);
  if (Held(keys, key_count, kUsageV)) gBoot.BootFlags |= kBootVerbose;
  if (Held(keys, key_count, kUsageS)) {
    // Minus changes the meaning of S: Command-S asks for single-user mode, Command-Minus-S only
    // turns the slide off.
    if (minus) LockSlideOff();
    else gBoot.BootFlags |= kBootSingleUser;
  }
  if (Held(keys, key_count, kUsageX)) gBoot.BootFlags |= kBootSrv;
  if (Held(keys, key_count, kUsageR)) gBoot.BootFlags |= kBootRecoveryRequested;
  if (minus && Held(keys, key_count, kUsageC)) gBoot.PlatformCheckEnabled = false;
  if (Held(keys, key_count, kUsageK)) gBoot.BootFlags |= kBootPlainKernelCache;
}

bool StartedFromBootPicker() {
  UINT32 reason = 0;
  if (ReadVolatileVariable(u"PickerEntryReason", &kOrvelFirmwareVariableGuid, &reason, sizeof reason)) return true;
  // Starts as a value other than 0, the one that the comparison below accepts.
  UINT16 current = 0xFFFF;
  return ReadVolatileVariable(u"BootCurrent", &EFI_GLOBAL_VARIABLE, &current, sizeof current) && current == 0;
}

void ReadStartupKeys() {
  ReadFirmwareRecoveryPolicy();
  if (gBoot.BootFlags & kBootHibernateResume) return;

  ORVEL_KEY_STATE_PROTOCOL *key_state = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(&gOrvelKeyStateProtocolGuid, nullptr,
                                                   reinterpret_cast<void **>(&key_state))) ||
      !key_state)
    return;
  UINT16 modifiers = 0;
  UINT16 keys[kStartupKeyCapacity] = {};
  UINTN count = kStartupKeyCapacity;
  if (EFI_ERROR(key_state->ReadKeyState(&modifiers, &count, keys))) return;
  if (count > kStartupKeyCapacity) count = kStartupKeyCapacity;

  if ((modifiers & kCommandModifiers) && Held(keys, count, kUsageR)) gBoot.BootFlags |= kBootRecoveryRequested;
  if (!(gBoot.BootFlags & kBootFirmwareRecovery)) {
    ApplyStartupKeys(modifiers, keys, count);
    return;
  }
  if (!(gBoot.BootFlags & kBootRecoveryRequested) || StartedFromBootPicker() || gBootOptions.FirmwareRecoveryStarted)
    return;
  if (EFI_ERROR(StartFirmwareRecoveryApplication())) {
    gBoot.BootFlags &= ~kBootRecoveryRequested;
    return;
  }
  gBootOptions.FirmwareRecoveryStarted = true;
}
