#include "common/maker_protocols.h"

#include "platform/os_info.h"
#include "platform/recovery_policy.h"
#include "platform/ui_theme.h"

namespace {

EFI_STATUS InstallOnNewHandle(EFI_BOOT_SERVICES *bs, const EFI_GUID *guid, void *interface) {
  if (!bs) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, interface);
}

// ---- Theme and recovery policy ----

constinit UINT32 gThemeColor = 0;
constinit UINT64 gRecoveryPolicy = 0;

EFI_STATUS EFIAPI GetBackgroundColor(UINT32 *color) {
  if (!color) return EFI_INVALID_PARAMETER;
  *color = gThemeColor;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetFirmwareRecoveryPolicy(UINT64 *policy) {
  if (!policy) return EFI_INVALID_PARAMETER;
  *policy = gRecoveryPolicy;
  return EFI_SUCCESS;
}

constinit ORVEL_USER_INTERFACE_THEME_PROTOCOL gTheme = {OrvelUnusedService, GetBackgroundColor};
constinit ORVEL_RECOVERY_POLICY_PROTOCOL gRecovery = {OrvelUnusedService, OrvelUnusedService, OrvelUnusedService,
                                                      OrvelUnusedService, GetFirmwareRecoveryPolicy};

// ---- Key state ----

constinit UINT16 gHeldModifiers = 0;
constinit UINT16 gHeldKeys[kMaxHeldKeys] = {};
constinit UINTN gHeldKeyCount = 0;

EFI_STATUS EFIAPI ReadKeyState(UINT16 *modifiers, UINTN *count, UINT16 *keys) {
  if (!modifiers || !count) return EFI_INVALID_PARAMETER;
  *modifiers = gHeldModifiers;
  if (*count < gHeldKeyCount) {
    *count = gHeldKeyCount;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (gHeldKeyCount && !keys) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < gHeldKeyCount; i++) keys[i] = gHeldKeys[i];
  *count = gHeldKeyCount;
  return EFI_SUCCESS;
}

constinit ORVEL_KEY_STATE_PROTOCOL gKeyState = {OrvelUnusedService, ReadKeyState};

// ---- OS information ----

constexpr UINTN kOsInfoTextSize = 64;
constinit CHAR8 gOsName[kOsInfoTextSize] = {};
constinit CHAR8 gOsVendor[kOsInfoTextSize] = {};

void KeepText(CHAR8 *dst, const CHAR8 *src) {
  UINTN i = 0;
  for (; src && src[i] && i + 1 < kOsInfoTextSize; i++) dst[i] = src[i];
  dst[i] = 0;
}

EFI_STATUS EFIAPI OSName(const CHAR8 *name) {
  KeepText(gOsName, name);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OSVendor(const CHAR8 *vendor) {
  KeepText(gOsVendor, vendor);
  return EFI_SUCCESS;
}

constinit ORVEL_OS_INFO_PROTOCOL gOsInfo = {kOsInfoRevisionVendor, OSName, OSVendor};

// ---- SMC ----

struct SmcEntry {
  SMC_KEY Key;
  UINT32 Size;
  UINT8 Value[kSmcMaxValueSize];
};
constinit SmcEntry gSmc[kSmcMaxKeys] = {};
constinit UINTN gSmcCount = 0;

SmcEntry *FindSmc(SMC_KEY key) {
  for (UINTN i = 0; i < gSmcCount; i++)
    if (gSmc[i].Key == key) return &gSmc[i];
  return nullptr;
}

EFI_STATUS EFIAPI SmcReadValue(SMC_KEY key, UINT32 size, VOID *buffer) {
  const SmcEntry *entry = FindSmc(key);
  if (!entry) return EFI_NOT_FOUND;
  if (size < entry->Size) return EFI_BUFFER_TOO_SMALL;
  if (!buffer) return EFI_INVALID_PARAMETER;
  for (UINT32 i = 0; i < entry->Size; i++) static_cast<UINT8 *>(buffer)[i] = entry->Value[i];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmcWriteValue(SMC_KEY key, UINT32 size, const VOID *buffer) {
  if (!buffer && size) return EFI_INVALID_PARAMETER;
  return SmcStorePut(key, buffer, size);
}

constinit ORVEL_SMC_IO_PROTOCOL gSmcIo = {1, SmcReadValue, SmcWriteValue};

}  // namespace

EFI_STATUS InstallUiTheme(EFI_BOOT_SERVICES *bs, UINT32 color_rrggbb) {
  gThemeColor = color_rrggbb & 0xFFFFFF;
  return InstallOnNewHandle(bs, &gOrvelUserInterfaceThemeProtocolGuid, &gTheme);
}

EFI_STATUS InstallRecoveryPolicy(EFI_BOOT_SERVICES *bs, UINT64 policy) {
  gRecoveryPolicy = policy;
  return InstallOnNewHandle(bs, &gOrvelRecoveryPolicyProtocolGuid, &gRecovery);
}

EFI_STATUS InstallKeyState(EFI_BOOT_SERVICES *bs, UINT16 modifiers, const UINT16 *keys, UINTN count) {
  if (count > kMaxHeldKeys || (count && !keys)) return EFI_INVALID_PARAMETER;
  gHeldModifiers = modifiers;
  for (UINTN i = 0; i < count; i++) gHeldKeys[i] = keys[i];
  gHeldKeyCount = count;
  return InstallOnNewHandle(bs, &gOrvelKeyStateProtocolGuid, &gKeyState);
}

EFI_STATUS InstallOsInfo(EFI_BOOT_SERVICES *bs) {
  gOsName[0] = gOsVendor[0] = 0;
  return InstallOnNewHandle(bs, &gOrvelOsInfoProtocolGuid, &gOsInfo);
}
const CHAR8 *OsInfoName() { return gOsName; }
const CHAR8 *OsInfoVendor() { return gOsVendor; }

EFI_STATUS SmcStorePut(SMC_KEY key, const void *value, UINTN size) {
  if (size > kSmcMaxValueSize || (size && !value)) return EFI_INVALID_PARAMETER;
  SmcEntry *entry = FindSmc(key);
  if (!entry) {
    if (gSmcCount == kSmcMaxKeys) return EFI_OUT_OF_RESOURCES;
    entry = &gSmc[gSmcCount++];
    entry->Key = key;
  }
  entry->Size = static_cast<UINT32>(size);
  for (UINTN i = 0; i < size; i++) entry->Value[i] = static_cast<const UINT8 *>(value)[i];
  return EFI_SUCCESS;
}

bool SmcStoreGet(SMC_KEY key, const void **value, UINTN *size) {
  const SmcEntry *entry = FindSmc(key);
  if (!entry) return false;
  if (value) *value = entry->Value;
  if (size) *size = entry->Size;
  return true;
}

void SmcStoreClear() {
  for (UINTN i = 0; i < kSmcMaxKeys; i++) gSmc[i] = {};
  gSmcCount = 0;
}

EFI_STATUS InstallSmcIo(EFI_BOOT_SERVICES *bs) { return InstallOnNewHandle(bs, &gOrvelSmcIoProtocolGuid, &gSmcIo); }
