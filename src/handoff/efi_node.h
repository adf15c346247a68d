// "/efi": the firmware's identity, its configuration tables, the runtime services, the device properties and
// what the kernel may assume of the firmware.
#pragma once

#include "efi/types.h"

// One child of "/efi/configuration-table" per firmware configuration table, in order, named by its GUID, with
// "guid", "table" and for the ACPI tables an "alias". Fatal when a node cannot be created.
void AddConfigurationTableNodes();
// "/efi/runtime-services" (fatal when it cannot be created), "firmware-vendor", "firmware-revision",
// "firmware-abi" ("EFI64" for an efi_mode of 64, else "EFI32"), "device-properties" and
// "/efi/kernel-compatibility".
void AddEfiNodes(UINT8 efi_mode);
// The device-properties protocol's blob, copied into "/efi" as "device-properties". Nothing without the
// protocol or when it fails; a buffer that cannot be allocated is fatal.
void AddDeviceProperties();
