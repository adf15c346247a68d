// The platform maker's small firmware protocols, as standard firmware lacks them: the user-interface theme, the
// recovery policy, the key state at start, the OS-information receiver and the SMC key store. Their operations
// take no instance argument, so each keeps one state of its own; simfw and the companion both install them.
#pragma once

#include "efi/system_table.h"
#include "platform/key_state.h"
#include "platform/smc_io.h"

EFI_STATUS InstallUiTheme(EFI_BOOT_SERVICES *bs, UINT32 color_rrggbb);
EFI_STATUS InstallRecoveryPolicy(EFI_BOOT_SERVICES *bs, UINT64 policy);

// The keys held at start; at most kMaxHeldKeys are kept.
constexpr UINTN kMaxHeldKeys = 16;
EFI_STATUS InstallKeyState(EFI_BOOT_SERVICES *bs, UINT16 modifiers, const UINT16 *keys, UINTN count);

// What the loader told the firmware about itself (empty until it does).
EFI_STATUS InstallOsInfo(EFI_BOOT_SERVICES *bs);
const CHAR8 *OsInfoName();
const CHAR8 *OsInfoVendor();

// SMC values: at most kSmcMaxKeys keys of at most kSmcMaxValueSize bytes.
constexpr UINTN kSmcMaxKeys = 64;
constexpr UINTN kSmcMaxValueSize = 64;
EFI_STATUS SmcStorePut(SMC_KEY key, const void *value, UINTN size);
bool SmcStoreGet(SMC_KEY key, const void **value, UINTN *size);
void SmcStoreClear();
EFI_STATUS InstallSmcIo(EFI_BOOT_SERVICES *bs);
