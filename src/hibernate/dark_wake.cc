// A dark wake: the machine woke for maintenance with the display off, so the resume draws nothing.
#include "hibernate/hibernate_state.h"
#include "hibernate/hibernate_steps.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"

namespace {
constexpr UINT8 kWakeReasonUser1 = 0x19, kWakeReasonUser2 = 0x70, kWakeReasonUser3 = 0x72;
constexpr UINT8 kWakeReasonMaintenance = 0x74;
constexpr UINT8 kFirmwareWakeFull = 1;
constexpr UINT8 kPowerStateDarkBelow = 3;
constexpr UINT8 kNextWakeFull = 1;
}  // namespace

bool DecideDarkWake(bool after_unlock, UINT8 *wake_reason) {
  UINT8 reason = 0;
  if (!gHibernate.Smc) {
    if (wake_reason) *wake_reason = 0;
    return false;
  }
  bool dark = false;
  if (EFI_ERROR(HibernateSmcRead("MSWr", 1, &reason))) {
    reason = 0;
  } else if (reason == kWakeReasonUser1 || reason == kWakeReasonUser2 || reason == kWakeReasonUser3) {
    dark = false;
  } else if (reason == kWakeReasonMaintenance) {
    dark = !after_unlock;
  } else if (!after_unlock) {
    UINT8 firmware = 0;
    UINT8 power[2] = {};
    if (!EFI_ERROR(HibernateSmcRead("MSFW", 1, &firmware))) dark = firmware != kFirmwareWakeFull;
    else if (!EFI_ERROR(HibernateSmcRead("MSPS", sizeof power, power))) dark = power[1] < kPowerStateDarkBelow;
  }
  UINT8 next = 0;
  UINTN size = sizeof next;
  if (!EFI_ERROR(gFirmware.RuntimeServices->GetVariable(kHibernateNextWakeTypeName, &kOrvelBootVariableGuid, nullptr,
                                                        &size, &next)) &&
      size == sizeof next && next == kNextWakeFull)
    dark = false;
  if (!dark) {
    const UINT8 zero = 0;
    HibernateSmcWrite("WKTP", sizeof zero, &zero);
  }
  if (wake_reason) *wake_reason = reason;
  return dark;
}
