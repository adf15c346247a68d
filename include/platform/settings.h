// The platform maker's identifiers and the fixed values of the on-disk formats, in one place.
// Every value can be replaced at build time by defining its VELMAR_ macro (the same initialiser text);
// tools/settings/settings.py reads the defaults below, and the same environment variable names, so keep
// each #define on one line in this form.
#pragma once

#include "efi/types.h"

// Variable namespaces of the platform firmware.

// Board identity, firmware features, display state.
#ifndef VELMAR_FIRMWARE_VARIABLE_GUID
#define VELMAR_FIRMWARE_VARIABLE_GUID {0x63B65189, 0x7A03, 0x465D, {0xBF, 0x58, 0xE4, 0xA4, 0x1D, 0x43, 0x32, 0x9E}}
#endif
inline constexpr EFI_GUID kOrvelFirmwareVariableGuid = VELMAR_FIRMWARE_VARIABLE_GUID;

// What the operating system leaves for the next start: sleep image, notes, platform uuid.
#ifndef VELMAR_BOOT_VARIABLE_GUID
#define VELMAR_BOOT_VARIABLE_GUID {0xAFBE6A42, 0x5066, 0x4E8E, {0x8D, 0x50, 0x9D, 0x68, 0x92, 0x4C, 0x3C, 0xE9}}
#endif
inline constexpr EFI_GUID kOrvelBootVariableGuid = VELMAR_BOOT_VARIABLE_GUID;

// State of the encrypted-root unlock.
#ifndef VELMAR_UNLOCK_VARIABLE_GUID
#define VELMAR_UNLOCK_VARIABLE_GUID {0x4DC8843F, 0x979E, 0x4382, {0xB7, 0x99, 0xB5, 0x1E, 0x06, 0xF7, 0x4E, 0xEA}}
#endif
inline constexpr EFI_GUID kOrvelUnlockVariableGuid = VELMAR_UNLOCK_VARIABLE_GUID;

// Protocols of the platform firmware.

#ifndef VELMAR_OS_INFO_PROTOCOL_GUID
#define VELMAR_OS_INFO_PROTOCOL_GUID {0x3EAD3354, 0x6014, 0x46B7, {0xB4, 0xCF, 0xDE, 0xF9, 0x80, 0x5B, 0x96, 0x50}}
#endif
inline constexpr EFI_GUID kOrvelOsInfoProtocolGuid = VELMAR_OS_INFO_PROTOCOL_GUID;

#ifndef VELMAR_CONSOLE_CONNECT_PROTOCOL_GUID
#define VELMAR_CONSOLE_CONNECT_PROTOCOL_GUID {0xF1C1B776, 0x5CBE, 0x4416, {0xB2, 0x32, 0x08, 0xD8, 0x72, 0x5C, 0xC3, 0x6E}}
#endif
inline constexpr EFI_GUID kOrvelConsoleConnectProtocolGuid = VELMAR_CONSOLE_CONNECT_PROTOCOL_GUID;

#ifndef VELMAR_UI_THEME_PROTOCOL_GUID
#define VELMAR_UI_THEME_PROTOCOL_GUID {0x3877FA2A, 0x850E, 0x4E7C, {0x9B, 0x6E, 0x9B, 0x0B, 0xD2, 0x88, 0x94, 0x6C}}
#endif
inline constexpr EFI_GUID kOrvelUserInterfaceThemeProtocolGuid = VELMAR_UI_THEME_PROTOCOL_GUID;

#ifndef VELMAR_RECOVERY_POLICY_PROTOCOL_GUID
#define VELMAR_RECOVERY_POLICY_PROTOCOL_GUID {0x7C366AC9, 0x3F6F, 0x4665, {0x84, 0x58, 0x0A, 0x74, 0xF5, 0x5E, 0xAE, 0xD4}}
#endif
inline constexpr EFI_GUID kOrvelRecoveryPolicyProtocolGuid = VELMAR_RECOVERY_POLICY_PROTOCOL_GUID;

#ifndef VELMAR_KEY_STATE_PROTOCOL_GUID
#define VELMAR_KEY_STATE_PROTOCOL_GUID {0x0514F53C, 0x5CCE, 0x4500, {0x86, 0xAB, 0xA6, 0x7B, 0xD6, 0x3E, 0x38, 0xC7}}
#endif
inline constexpr EFI_GUID kOrvelKeyStateProtocolGuid = VELMAR_KEY_STATE_PROTOCOL_GUID;

#ifndef VELMAR_DEVICE_QUIESCE_PROTOCOL_GUID
#define VELMAR_DEVICE_QUIESCE_PROTOCOL_GUID {0x9BD02AD9, 0xA819, 0x4956, {0x8D, 0x6E, 0x38, 0x80, 0x45, 0x1F, 0xF7, 0x5F}}
#endif
inline constexpr EFI_GUID kOrvelDeviceQuiesceProtocolGuid = VELMAR_DEVICE_QUIESCE_PROTOCOL_GUID;

#ifndef VELMAR_DEVICE_PROPERTIES_PROTOCOL_GUID
#define VELMAR_DEVICE_PROPERTIES_PROTOCOL_GUID {0x05D7D0C1, 0x4172, 0x460B, {0x93, 0x89, 0xFB, 0x46, 0x77, 0x6C, 0x48, 0x8C}}
#endif
inline constexpr EFI_GUID kOrvelDevicePropertiesProtocolGuid = VELMAR_DEVICE_PROPERTIES_PROTOCOL_GUID;

#ifndef VELMAR_NETBOOT_INFO_PROTOCOL_GUID
#define VELMAR_NETBOOT_INFO_PROTOCOL_GUID {0x52B8AFF6, 0x9F92, 0x4218, {0xAA, 0x5E, 0x98, 0x47, 0x8F, 0x3C, 0x1A, 0x20}}
#endif
inline constexpr EFI_GUID kOrvelNetBootInfoProtocolGuid = VELMAR_NETBOOT_INFO_PROTOCOL_GUID;

#ifndef VELMAR_FRAMEBUFFER_INFO_PROTOCOL_GUID
#define VELMAR_FRAMEBUFFER_INFO_PROTOCOL_GUID {0xC2AF04B1, 0xDAAF, 0x4701, {0xB1, 0x6E, 0xF4, 0xC6, 0x5C, 0x3D, 0xF5, 0xDA}}
#endif
inline constexpr EFI_GUID kOrvelFrameBufferInfoProtocolGuid = VELMAR_FRAMEBUFFER_INFO_PROTOCOL_GUID;

#ifndef VELMAR_GRAPHICS_CONFIG_PROTOCOL_GUID
#define VELMAR_GRAPHICS_CONFIG_PROTOCOL_GUID {0x51CEC8FA, 0xEAC7, 0x4E95, {0x9A, 0x37, 0x94, 0x16, 0x3C, 0x32, 0x04, 0xF8}}
#endif
inline constexpr EFI_GUID kOrvelGraphicsConfigProtocolGuid = VELMAR_GRAPHICS_CONFIG_PROTOCOL_GUID;

#ifndef VELMAR_EVENT_PROTOCOL_GUID
#define VELMAR_EVENT_PROTOCOL_GUID {0xA464D447, 0xEECF, 0x4C12, {0xA4, 0xD4, 0x92, 0x94, 0x9E, 0x44, 0x64, 0x5F}}
#endif
inline constexpr EFI_GUID kOrvelEventProtocolGuid = VELMAR_EVENT_PROTOCOL_GUID;

#ifndef VELMAR_IMAGE_CONVERSION_PROTOCOL_GUID
#define VELMAR_IMAGE_CONVERSION_PROTOCOL_GUID {0x2CE3C909, 0xC703, 0x4DB6, {0x85, 0xDB, 0x9B, 0xE5, 0xC6, 0x9B, 0x04, 0x53}}
#endif
inline constexpr EFI_GUID kOrvelImageConversionProtocolGuid = VELMAR_IMAGE_CONVERSION_PROTOCOL_GUID;

#ifndef VELMAR_SMC_IO_PROTOCOL_GUID
#define VELMAR_SMC_IO_PROTOCOL_GUID {0x92B76758, 0x6CDE, 0x45D4, {0x98, 0x00, 0xB9, 0xE8, 0x87, 0xB8, 0x63, 0x5E}}
#endif
inline constexpr EFI_GUID kOrvelSmcIoProtocolGuid = VELMAR_SMC_IO_PROTOCOL_GUID;

#ifndef VELMAR_HIBERNATE_BLOCK_READER_PROTOCOL_GUID
#define VELMAR_HIBERNATE_BLOCK_READER_PROTOCOL_GUID {0x5DBCA9A0, 0x8E06, 0x4106, {0x8E, 0x3F, 0xBE, 0xFF, 0x79, 0xB8, 0x93, 0xA3}}
#endif
inline constexpr EFI_GUID kOrvelHibernateBlockReaderProtocolGuid = VELMAR_HIBERNATE_BLOCK_READER_PROTOCOL_GUID;

#ifndef VELMAR_HD_AUDIO_PROTOCOL_GUID
#define VELMAR_HD_AUDIO_PROTOCOL_GUID {0x351FDC55, 0x5356, 0x4BFC, {0xAD, 0x26, 0xEE, 0x41, 0x55, 0x8E, 0x37, 0x66}}
#endif
inline constexpr EFI_GUID kOrvelHighDefinitionAudioProtocolGuid = VELMAR_HD_AUDIO_PROTOCOL_GUID;

#ifndef VELMAR_BEEP_GEN_PROTOCOL_GUID
#define VELMAR_BEEP_GEN_PROTOCOL_GUID {0xFF241A92, 0x01C4, 0x4A70, {0xB3, 0x02, 0xAE, 0xDB, 0x7B, 0x28, 0x88, 0xB7}}
#endif
inline constexpr EFI_GUID kOrvelBeepGenProtocolGuid = VELMAR_BEEP_GEN_PROTOCOL_GUID;

// Named events, signalled by installing and at once removing an interface with the GUID.

#ifndef VELMAR_LOGIN_WINDOW_ENTER_GUID
#define VELMAR_LOGIN_WINDOW_ENTER_GUID {0x9D85D041, 0xBE92, 0x4F3D, {0xA5, 0xD1, 0xD6, 0x49, 0x1F, 0x71, 0x98, 0x57}}
#endif
inline constexpr EFI_GUID kOrvelEfiLoginWindowEnterGuid = VELMAR_LOGIN_WINDOW_ENTER_GUID;

#ifndef VELMAR_LOGIN_WINDOW_EXIT_GUID
#define VELMAR_LOGIN_WINDOW_EXIT_GUID {0x23DE8BE9, 0x1BA3, 0x415C, {0x9C, 0xE5, 0x47, 0xDC, 0x5B, 0xA9, 0xC4, 0xCC}}
#endif
inline constexpr EFI_GUID kOrvelEfiLoginWindowExitGuid = VELMAR_LOGIN_WINDOW_EXIT_GUID;

// Firmware files, named by GUID inside the firmware volumes.

// The recovery application started by Command-R.
#ifndef VELMAR_FIRMWARE_RECOVERY_APP_GUID
#define VELMAR_FIRMWARE_RECOVERY_APP_GUID {0x672E5989, 0x00D7, 0x46E5, {0x92, 0xE0, 0xA6, 0x0B, 0x24, 0x5B, 0x89, 0xAC}}
#endif
inline constexpr EFI_GUID kOrvelFirmwareRecoveryAppGuid = VELMAR_FIRMWARE_RECOVERY_APP_GUID;

// The login window's pointer picture.
#ifndef VELMAR_POINTER_CURSOR_PICTURE_GUID
#define VELMAR_POINTER_CURSOR_PICTURE_GUID {0xEF24189D, 0x4881, 0x4444, {0xBA, 0x0E, 0x49, 0x95, 0x31, 0x6D, 0x51, 0xF0}}
#endif
inline constexpr EFI_GUID kOrvelPointerCursorPictureGuid = VELMAR_POINTER_CURSOR_PICTURE_GUID;

// Other identifiers.

// Producer of the data-hub records copied to /efi/platform.
#ifndef VELMAR_PLATFORM_DATA_PRODUCER_GUID
#define VELMAR_PLATFORM_DATA_PRODUCER_GUID {0x93522394, 0x7FDC, 0x41CD, {0xBC, 0xC5, 0x76, 0x97, 0xF5, 0x9E, 0x22, 0xD3}}
#endif
inline constexpr EFI_GUID kOrvelPlatformDataProducerGuid = VELMAR_PLATFORM_DATA_PRODUCER_GUID;

// Messaging vendor node that marks a RAM-disk boot device.
#ifndef VELMAR_RAM_DISK_DEVICE_PATH_GUID
#define VELMAR_RAM_DISK_DEVICE_PATH_GUID {0x3FC28864, 0x43F0, 0x4907, {0xB6, 0xAD, 0x62, 0x5F, 0xB0, 0x57, 0x1F, 0x6D}}
#endif
inline constexpr EFI_GUID kOrvelRamDiskDevicePathGuid = VELMAR_RAM_DISK_DEVICE_PATH_GUID;

// Namespace of the name-based GUIDs of firmware files; hashed as stored in memory.
#ifndef VELMAR_NAME_GUID_NAMESPACE
#define VELMAR_NAME_GUID_NAMESPACE {0xCDA1FCE3, 0x5E2E, 0x4F91, {0x8F, 0x01, 0x56, 0xBB, 0x68, 0x00, 0x2F, 0xF7}}
#endif
inline constexpr EFI_GUID kOrvelNameGuidNamespace = VELMAR_NAME_GUID_NAMESPACE;

// Keys and initial vectors of file formats, shared with the programs that write those files.

// AES-128 key that wraps the external-key user's key-encrypting key.
#ifndef VELMAR_REVERT_KEY_ENCRYPTING_KEY
#define VELMAR_REVERT_KEY_ENCRYPTING_KEY {0xA5, 0xF6, 0x30, 0xAB, 0x7E, 0xF8, 0xCD, 0x41, 0x0C, 0xBD, 0x9C, 0x2C, 0xEB, 0xEA, 0x83, 0xB4}
#endif
inline constexpr UINT8 kRevertKeyEncryptingKey[16] = VELMAR_REVERT_KEY_ENCRYPTING_KEY;

// XTS key 2 of the encrypted-root description.
#ifndef VELMAR_CONFIG_TWEAK_KEY
#define VELMAR_CONFIG_TWEAK_KEY {0x8C, 0x67, 0xF7, 0x03, 0xCD, 0xA7, 0x0C, 0xAF, 0x22, 0xDC, 0x03, 0x30, 0xF9, 0xF4, 0xD3, 0x66}
#endif
inline constexpr UINT8 kConfigurationTweakKey[16] = VELMAR_CONFIG_TWEAK_KEY;

// XTS tweak of the encrypted-root description.
#ifndef VELMAR_CONFIG_TWEAK
#define VELMAR_CONFIG_TWEAK {0xAA, 0xD5, 0xF9, 0x75, 0x20, 0x0B, 0xC7, 0x00, 0x9B, 0xC9, 0x45, 0x96, 0xB5, 0xAF, 0x6F, 0x25}
#endif
inline constexpr UINT8 kConfigurationTweak[16] = VELMAR_CONFIG_TWEAK;

// First chaining value of the sleep image's CBC chain.
#ifndef VELMAR_HIBERNATE_CBC_IV
#define VELMAR_HIBERNATE_CBC_IV {0xE7, 0xBA, 0x7F, 0x9C, 0xFF, 0x00, 0x37, 0x1D, 0xC7, 0xC8, 0xE5, 0x70, 0x64, 0x45, 0xAB, 0xAE}
#endif
inline constexpr UINT8 kHibernateCbcInitialVector[16] = VELMAR_HIBERNATE_CBC_IV;

// Platform uuid of boards without one in SMBIOS; the last six bytes come from the ROM.
#ifndef VELMAR_PLATFORM_UUID_TEMPLATE
#define VELMAR_PLATFORM_UUID_TEMPLATE {0xDE, 0x99, 0x66, 0xA6, 0x41, 0xF7, 0x6D, 0x0A, 0x63, 0x8A, 0xD0, 0xDC, 0x7C, 0xDD, 0x89, 0xFD}
#endif
inline constexpr UINT8 kPlatformUuidTemplate[16] = VELMAR_PLATFORM_UUID_TEMPLATE;

// The namespace of the name-based UUIDs of HFS+ volumes (the volume identifier is the name).
#ifndef VELMAR_HFS_UUID_NAMESPACE
#define VELMAR_HFS_UUID_NAMESPACE {0x6B, 0x2E, 0x51, 0x9C, 0xD4, 0x07, 0x4A, 0x3F, 0x95, 0x1C, 0x28, 0xE0, 0x7D, 0x43, 0xB6, 0xA9}
#endif
inline constexpr UINT8 kHfsUuidNamespace[16] = VELMAR_HFS_UUID_NAMESPACE;

// Firmware variables of the hibernation resume, all in the boot variable namespace. Names are fixed by the
// operating system that writes them, so they are not build settings.
inline constexpr CHAR16 kHibernateSwitchVarsName[] = u"boot-switch-vars";
inline constexpr CHAR16 kHibernateBootSignatureName[] = u"boot-signature";
inline constexpr CHAR16 kHibernateBootImageKeyName[] = u"boot-image-key";
inline constexpr CHAR16 kHibernateBootImageName[] = u"boot-image";
inline constexpr CHAR16 kHibernateGraphicsDelayName[] = u"boot-gfx-delay";
inline constexpr CHAR16 kHibernateSmcReadName[] = u"boot-smc-read";
inline constexpr CHAR16 kHibernateNextWakeTypeName[] = u"next-wake-type";
inline constexpr CHAR16 kHibernateRtcVariablesName[] = u"IOHibernateRTCVariables";
inline constexpr UINT32 kHibernateRtcVariablesAttributes = 7;  // non-volatile, boot and runtime access
inline constexpr CHAR16 kPersistentMemoryNoteName[] = u"Persistent-memory-note";

// Firmware variables of the input-source picker, in the boot variable namespace; the operating system writes
// them, so their names are not build settings.
inline constexpr CHAR16 kFlagPickerStateName[] = u"flagstate";
inline constexpr CHAR16 kFlagPickerArchiveIdName[] = u"flagarchiveID";
inline constexpr CHAR16 kInputSourcePreferenceName[] = u"prev-lang:kbd";
