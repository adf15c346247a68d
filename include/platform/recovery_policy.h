// Recovery policy: whether the firmware wants its own recovery application to handle Command-R.
#pragma once

#include "platform/settings.h"
#include "platform/unused_service.h"

inline constexpr EFI_GUID gOrvelRecoveryPolicyProtocolGuid = kOrvelRecoveryPolicyProtocolGuid;

struct ORVEL_RECOVERY_POLICY_PROTOCOL {
  ORVEL_UNUSED_SERVICE Unused0;
  ORVEL_UNUSED_SERVICE Unused1;
  ORVEL_UNUSED_SERVICE Unused2;
  ORVEL_UNUSED_SERVICE Unused3;
  // Nonzero: the firmware recovery application takes over recovery requests.
  EFI_STATUS(EFIAPI *GetFirmwareRecoveryPolicy)(UINT64 *Policy);
};
static_assert(offsetof(ORVEL_RECOVERY_POLICY_PROTOCOL, GetFirmwareRecoveryPolicy) == 32);
static_assert(sizeof(ORVEL_RECOVERY_POLICY_PROTOCOL) == 40);
