// The UEFI image entry of the loader: the boot phases in their fixed order.
#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "boot/options.h"
#include "boot/platform_identity.h"
#include "boot/recovery_start.h"
#include "boot/volume.h"
#include "crypto/cpu_capabilities.h"
#include "diag/boot_notes.h"
#include "diag/panic_loop.h"
#include "diag/performance_records.h"
#include "graphics/boot_screen.h"
#include "graphics/console_mode.h"
#include "handoff/boot_struct.h"
#include "handoff/call_gate.h"
#include "handoff/platform_nodes.h"
#include "hibernate/hibernate.h"
#include "kernel/kernel_cache.h"
#include "kernel/ram_disk.h"
#include "lib/console.h"
#include "lib/device_path_text.h"
#include "lib/driver_lib.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "platform/settings.h"
#include "unlock/korvane_config.h"
#include "unlock/volume_key.h"

namespace {

constexpr UINTN kUnsupportedPlatformStallMicroseconds = 30'000'000;

void PhaseStart(const CHAR8 *name) { PerfMark("Start %s", name); }
void PhaseEnd(const CHAR8 *name) { PerfMark("End %s", name); }

void AllocateKernelCallGate() {
  // With AllocateMaxAddress this is the highest address allowed on input and the page's address on
  // output, so the gate lies below 4 GiB.
  EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
  // The page is allocated as loader code because the processor will execute the bytes copied into
  // it.
  EFI_STATUS status = AllocateTrackedPages(AllocateMaxAddress, EfiLoaderCode, 1, &page);
  if (EFI_ERROR(status)) FatalError("Could not allocate kernel call gate (%x)\n", static_cast<UINT32>(status));
  CopyMemory(reinterpret_cast<void *>(page), kKernelCallGateCode, kKernelCallGateSize);
  gBoot.KernelCallGate = page;
}

[[noreturn]] void StopUnsupportedPlatform(const CHAR8 *board_id) {
  ConnectGraphics(false, false);
  if (gBoot.BootFlags & kBootVerbose) {
    SetConsoleMode(EfiConsoleControlScreenText);
  } else if (!EFI_ERROR(OpenBootGraphics())) {
    GetVideoInfo();
    DrawBootGraphics(kBootGraphicsFailure);
  }
  ConsolePrint("\n***********************************************************\n");
  ConsolePrint("This version of Velmar is not supported on this platform!\n");
  ConsolePrint("***********************************************************\n");
  ConsolePrint("Reason: %s\n", board_id && board_id[0] ? board_id : "unknown board");
  gFirmware.BootServices->Stall(kUnsupportedPlatformStallMicroseconds);
  gFirmware.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  FatalError("Shutdown failed\n");
}

// A loader started from the recovery system's directory boots that system, never an encrypted root.
void NoteRecoverySystemStart() {
  if (!gBoot.LoadedImage) return;
  CHAR16 *path = DevicePathToText(gBoot.LoadedImage->FilePath);
  if (!path) return;
  if (WideFind(path, u"com.orvel.recovery.boot")) {
    gBoot.BootFlags &= ~(kBootEncryptedRoot | kBootRecoveryRequested | kBootRecoverySystem);
    gBoot.BootFlags |= kBootRecoverySystem;
  }
  gFirmware.BootServices->FreePool(path);
}

struct EntryArguments {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
};

// The boot phases; they end in the kernel, a reset, a resumed hibernation or the failure exit.
EFI_STATUS BootPhases(void *context) {
  EFI_HANDLE image_handle = static_cast<const EntryArguments *>(context)->ImageHandle;
  EFI_SYSTEM_TABLE *system_table = static_cast<const EntryArguments *>(context)->SystemTable;
  gBoot.AesInstructions = (CpuCapabilitiesProbe() & kCpuCapabilityAes) != 0;              // 1
  EfiInitializeDriverLib(image_handle, system_table);                                       // 2
  PerfInit(nullptr, 0);                                                                     // 3
  PerfMark("Start");
  gFirmware.ImageHandle = image_handle;                                                     // 4
  if (EFI_ERROR(InitializeConsole())) FatalError("Can not initialize console\n");           // 5

  const CHAR8 *board_id = nullptr;                                                          // 6
  if (!EFI_ERROR(GetBoardId(&board_id))) ProvisionEpidIfNeeded(board_id);
  AnnounceOperatingSystem();                                                                // 7
  PerfLogProcessorState();                                                                  // 8
  RepairPlatformIdentity();                                                                 // 9

  PhaseStart("InitDeviceTree");                                                             // 10
  InitDeviceTree();
  PhaseEnd("InitDeviceTree");
  AllocateKernelCallGate();                                                                 // 11
  PhaseStart("InitMemoryConfig");                                                           // 12
  InitMemoryConfig();
  PhaseEnd("InitMemoryConfig");

  HibernateDescriptor hibernate = {};                                                       // 13
  PhaseStart("CheckHibernate");
  if (CheckHibernate(&hibernate)) {
    gBoot.BootFlags |= kBootHibernateResume;
  } else {
    SavePersistentMemory();
  }
  PhaseEnd("CheckHibernate");
  const bool resuming = (gBoot.BootFlags & kBootHibernateResume) != 0;

  ApplyDisplayScale();                                                                      // 14
  ReadBlackModeRequest();
  ChooseKernelSlide();                                                                      // 15
  gBoot.BootFlags |= kBootSlideEnabled;
  ReadStartupKeys();                                                                        // 16

  OpenVolume();  // brackets itself once the load options are copied                      // 17
  SelectKernelCpuSubtype();                                                                 // 18
  PhaseStart("ProcessOptions");                                                             // 19
  ProcessOptions(gBoot.LoadFile, gBoot.RootDirectory, gBoot.LoadOptions);
  PhaseEnd("ProcessOptions");
  LoadBackgroundColor();                                                                    // 20

  if (gBoot.PlatformCheckEnabled && EFI_ERROR(CheckPlatformSupport(board_id)))              // 21
    StopUnsupportedPlatform(board_id);
  NoteRecoverySystemStart();                                                                // 22
  if (gBoot.PanicLoopCheckEnabled &&                                                        // 23
      !(gBoot.BootFlags & (kBootSafeMode | kBootRecoverySystem | kBootHibernateResume)))
    CheckPanicLoop();
  if (gBoot.BootFlags & kBootRecoveryRequested) StartRecoverySystem();                     // 24
  WriteBootNotesAndEntropySeed();                                                           // 25

  bool show_graphics = true;                                                                // 26
  if (gBoot.BootFlags & kBootEncryptedRoot) {
    PhaseStart("LoadKorvaneConfiguration");
    EFI_STATUS status = LoadKorvaneConfiguration(gBoot.LoadFile, gBoot.RootDirectory, resuming);
    PhaseEnd("LoadKorvaneConfiguration");
    if (!EFI_ERROR(status)) {
      gBoot.BootFlags |= kBootKorvaneConfigLoaded;
      ConnectGraphics(true, resuming);
      if (gBoot.BootFlags & kBootHibernateResume) ApplyDisplayScale();
      PhaseStart("UnlockKorvaneVolumeKey");
      status = UnlockKorvaneVolumeKey(image_handle, system_table, &show_graphics);
      PhaseEnd("UnlockKorvaneVolumeKey");
      if (EFI_ERROR(status)) FatalError("ERROR!!! unlocking Korvane volume (0x%x)\n", static_cast<UINT32>(status));
    }
  }
  if (!(gBoot.BootFlags & kBootKorvaneConfigLoaded)) ConnectGraphics(false, false);         // 27

  if (gBoot.BootFlags & kBootVerbose) {                                                     // 28
    gBoot.BootFlags &= ~kBootGraphicsShown;
    PhaseStart("SetConsoleMode");
    SetConsoleMode(EfiConsoleControlScreenText);
    PhaseEnd("SetConsoleMode");
  } else {
    PhaseStart("DrawBootGraphics");
    if (!EFI_ERROR(OpenBootGraphics()) && show_graphics) {
      GetVideoInfo();
      DrawBootGraphics(kBootGraphicsLogo);
    }
    PhaseEnd("DrawBootGraphics");
  }

  if (resuming) {                                                                           // 29
    // The resume does not come back: it succeeds, or the machine resets (also without a key), so that the
    // consumed hibernation variables make the next start an ordinary one.
    UINT8 volume_key[16] = {};
    PhaseStart("LookupKorvaneVolumeKey");
    const bool found = !EFI_ERROR(LookupKorvaneVolumeKey(hibernate.Bytes, volume_key, sizeof volume_key));
    PhaseStart("FinishFDEHibernate");
    FinishFDEHibernate(found ? volume_key : nullptr, found ? sizeof volume_key : 0);
  }

  KernelImageInfo kernel = {};                                                              // 30
  PhaseStart("LoadKernelCache");
  EFI_STATUS status = LoadKernelCache(gBoot.LoadFile, gBoot.RootDirectory, &kernel);
  PhaseEnd("LoadKernelCache");
  if (EFI_ERROR(status)) FatalError("Error loading kernel cache (0x%x)\n", static_cast<UINT32>(status));

  gFirmware.RuntimeServices->SetVariable(u"DefaultBackgroundColor", &kOrvelFirmwareVariableGuid, 0, 0, nullptr);  // 31
  PhaseStart("InitBootStruct");                                                             // 32
  InitBootStruct(gBoot.LoadedImage, gBoot.KernelCommandLine);
  PhaseEnd("InitBootStruct");
  PhaseStart("LoadRAMDisk");                                                                // 33
  LoadRAMDisk(gBoot.LoadFile, gBoot.RootDirectory);
  PhaseEnd("LoadRAMDisk");
  if (gBoot.AnimationEvent) {                                                               // 34
    PhaseStart("StopAnimation");
    StopAnimation();
    PhaseEnd("StopAnimation");
  }
  PhaseStart("FinalizeBootStruct");                                                         // 35
  FinalizeBootStruct(gBoot.KernelCommandLine, &kernel);
  PhaseEnd("FinalizeBootStruct");
  PerfMark("End");

  ArchDisableInterrupts();                                                                  // 36
  ArchEnterKernel(gBoot.KernelCallGate, static_cast<UINT32>(reinterpret_cast<UINT64>(gBoot.BootArgsRecord)),
                  static_cast<UINT32>(kernel.entryPhys));
  FatalError("Kernel entry failed\n");                                                      // 37
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  EntryArguments entry = {image_handle, system_table};
  // Should the firmware's Exit come back to the failure exit, the loader still returns to the firmware.
  return RunWithFailureReturn(image_handle, BootPhases, &entry);
}
