// Boot options: the load options, the "boot-args" variable and the configuration file merged into the kernel
// command line, and the boot modes and settings read from it.
#pragma once

#include "boot/cpu_subtype.h"
#include "boot/kernel_slide.h"
#include "boot/platform_support.h"
#include "boot/startup_keys.h"
#include "efi/device_path.h"
#include "efi/load_file.h"
#include "efi/simple_file_system.h"

// Settings of the options that later steps read besides BootGlobals.
struct BootOptionSettings {
  CHAR16 *KernelCachePath;                      // "Kernel Cache", with "/" turned into "\"; or null
  CHAR16 *RamDiskPath;                          // "RAM Disk", or null
  EFI_DEVICE_PATH_PROTOCOL *RamDiskDevicePath;  // network boot: the RAM disk beside the loader; or null
  UINT8 *KernelCacheData;                       // the "efi-boot-kernelcache-data" variable, or null
  UINTN KernelCacheDataSize;
  bool FirmwareRecoveryStarted;                 // the firmware recovery application ran during this boot
};

extern BootOptionSettings gBootOptions;

// The configuration file's name in the loader's directory and, failing that, under the system's preferences.
inline constexpr CHAR16 kConfigFileName[] = u"com.orvel.Boot.plist";
inline constexpr CHAR16 kConfigDirectory[] = u"Library\\Preferences\\SystemConfiguration\\";

// The name to hand LoadFileNearLoader for the file `name` beside the loader, as a new tracked string (null when
// there is no loaded image or no memory). On a network boot (`load_file` given) that is `name` itself, since
// LoadFileNearLoader puts it beside the loader on the server; on a volume it is the sibling's whole path.
CHAR16 *BesideLoaderName(EFI_LOAD_FILE_PROTOCOL *load_file, const CHAR16 *name);

// True when a MAC-address node comes before the path's end node.
bool IsNetworkBootPath(const EFI_DEVICE_PATH_PROTOCOL *path);

// Reads the named file beside the loader and parses it as the configuration dictionary (gConfigDictionary),
// replacing the one held before. *kernel_flags receives its "Kernel Flags" string, or null when absent, not a
// string, or in safe mode.
//   EFI_SUCCESS            the dictionary is set
//   EFI_NOT_FOUND          the file is empty or holds no dict
//   EFI_INVALID_PARAMETER  name or kernel_flags is null
//   other                  the read's status
EFI_STATUS LoadConfigPlist(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *name,
                           const CHAR8 **kernel_flags);

// The ProcessOptions phase: builds gBoot.KernelCommandLine from the load options (UTF-16), the variables and the
// configuration file, and sets the boot modes, the slide, the kernel subtype and suffix, the check switches and
// gBootOptions. EFI_OUT_OF_RESOURCES when a buffer cannot be allocated (what was set by then stays);
// EFI_SUCCESS otherwise.
EFI_STATUS ProcessOptions(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *load_options);
