// Device properties: properties the firmware keeps per device path, handed to the kernel as one blob.
#pragma once

#include "efi/device_path.h"
#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelDevicePropertiesProtocolGuid = kOrvelDevicePropertiesProtocolGuid;

struct ORVEL_DEVICE_PROPERTIES_PROTOCOL {
  UINT64 Revision;
  // Size: in, the capacity of Value; out, the property's size (EFI_BUFFER_TOO_SMALL when it does not fit).
  EFI_STATUS(EFIAPI *GetProperty)(ORVEL_DEVICE_PROPERTIES_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR16 *Name, VOID *Value, UINT32 *Size);
  EFI_STATUS(EFIAPI *SetProperty)(ORVEL_DEVICE_PROPERTIES_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR16 *Name, const VOID *Value, UINT32 Size);
  EFI_STATUS(EFIAPI *RemoveProperty)(ORVEL_DEVICE_PROPERTIES_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR16 *Name);
  // The whole store in the kernel's format. Size: in, the capacity; out, the size written or needed
  // (EFI_BUFFER_TOO_SMALL).
  EFI_STATUS(EFIAPI *GetPropertyBuffer)(ORVEL_DEVICE_PROPERTIES_PROTOCOL *This, VOID *Buffer, UINT32 *Size);
};
static_assert(offsetof(ORVEL_DEVICE_PROPERTIES_PROTOCOL, GetPropertyBuffer) == 32);
static_assert(sizeof(ORVEL_DEVICE_PROPERTIES_PROTOCOL) == 40);
