// Process-wide state shared by the boot phases, and the boot modes.
#pragma once

#include "efi/device_path.h"
#include "efi/load_file.h"
#include "efi/loaded_image.h"
#include "efi/simple_file_system.h"
#include "efi/system_table.h"

// Boot modes, one bit each in BootGlobals::BootFlags.
constexpr UINT64 kBootSafeMode = 0x1;
constexpr UINT64 kBootVerbose = 0x2;
constexpr UINT64 kBootNetwork = 0x4;
constexpr UINT64 kBootSingleUser = 0x10;
constexpr UINT64 kBootGraphicsShown = 0x20;
constexpr UINT64 kBootFirmwareRecovery = 0x40;
constexpr UINT64 kBootDebug = 0x80;
constexpr UINT64 kBootEncryptedRoot = 0x100;
constexpr UINT64 kBootKorvaneConfigLoaded = 0x200;
constexpr UINT64 kBootSrv = 0x400;
constexpr UINT64 kBootRecoveryRequested = 0x800;
constexpr UINT64 kBootRecoverySystem = 0x1000;
constexpr UINT64 kBootHibernateResume = 0x2000;
constexpr UINT64 kBootSlideEnabled = 0x4000;
constexpr UINT64 kBootBlackMode = 0x10000;
constexpr UINT64 kBootPlainKernelCache = 0x20000;
constexpr UINT64 kBootBlackBackground = 0x40000;

// Mach-O CPU subtypes of the kernel to load.
constexpr UINT32 kCpuSubtypeX86_64 = 3;
constexpr UINT32 kCpuSubtypeX86_64H = 8;

struct BootArgs;

// The boot screen's background: blue, green, red, reserved.
struct BootColor {
  UINT8 Blue, Green, Red, Reserved;
};

struct BootGlobals {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage;
  EFI_DEVICE_PATH_PROTOCOL *BootDevicePath;
  CHAR16 *LoadOptions;        // leading tabs and blanks removed, NUL-terminated, owned
  CHAR8 *KernelCommandLine;   // the effective command line, owned
  UINT64 BootFlags;
  UINT64 KernelSlide;
  bool SlideLocked;
  CHAR16 *KernelCacheSuffix;  // "kcsuffix", or null
  UINT64 KernelCallGate;      // page holding the copied gate
  EFI_FILE_PROTOCOL *RootDirectory;
  EFI_LOAD_FILE_PROTOCOL *LoadFile;  // set instead of RootDirectory for a network boot
  bool AesInstructions;
  UINT32 KernelCpuSubtype;
  BootArgs *BootArgsRecord;
  EFI_EVENT AnimationEvent;
  bool PlatformCheckEnabled;
  bool PanicLoopCheckEnabled;
  BootColor BackgroundColor;
};

extern BootGlobals gBoot;

// The failure exit: every tracked event closed, console mode restored, failure image drawn, tracked memory
// freed, the notice in text mode, ten seconds' wait, then Exit with the status. A failure inside these steps
// enters again and leaves out the step under way and those before it: one while the screen is restored goes
// on with giving back, one while giving back goes straight to Exit. Should Exit come back, the entry point
// returns EFI_ABORTED (RunWithFailureReturn); outside such a run the processor is parked.
[[noreturn]] void FailAndExit(EFI_STATUS status);
// Runs the entry point's body for the image so that the failure exit can return from the entry point; the
// body's own result otherwise. A run started inside another (a child loader in the same process) keeps its own.
EFI_STATUS RunWithFailureReturn(EFI_HANDLE image, EFI_STATUS (*body)(void *context), void *context);
