#include "handoff/boot_struct.h"

#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "efi/acpi_tables.h"
#include "graphics/kernel_video.h"
#include "handoff/acpi_lookup.h"
#include "handoff/boot_args.h"
#include "handoff/chosen_node.h"
#include "handoff/described_memory.h"
#include "handoff/device_tree.h"
#include "handoff/efi_node.h"
#include "handoff/firmware_features.h"
#include "handoff/memory_map_final.h"
#include "handoff/persistent_memory_note.h"
#include "handoff/platform_nodes.h"
#include "handoff/platform_uuid.h"
#include "handoff/ram_disk_extents.h"
#include "handoff/root_selection.h"
#include "lib/checked_math.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/kernel_memory.h"
#include "lib/memory_utils.h"
#include "lib/string_utils.h"
#include "measure/measured_boot.h"
#include "platform/smc_io.h"
#include "unlock/key_store.h"

namespace {

constexpr UINTN kAcpiVariableWorkAreaOffset = 24;
// Offsets into the MCFG's first allocation entry, which follows the 36-byte header and 8 reserved
// bytes: base address at 44, bus numbers at 54 and 55. The segment number between them is not
// read.
constexpr UINTN kMcfgBaseOffset = 44;
constexpr UINTN kMcfgStartBusOffset = 54;
constexpr UINTN kMcfgEndBusOffset = 55;
constexpr UINT8 kMcfgRevisionUnderstood = 1;
// Compared with the full model number, extended bits included, and only for family 6.
constexpr UINT32 kPowerLimitModels[] = {0x3D, 0x47, 0x4E, 0x66};

// Zero means no work area is known. Written only by RememberAcpiWorkArea.
UINT64 gAcpiWorkArea;

void RememberAcpiWorkArea() {
  gAcpiWorkArea = 0;
  UINT32 features = 0;
  if (EFI_ERROR(ReadFirmwareFeatures(&features)) || (features & kFirmwareFeatureNoAcpiWorkArea)) return;
  UINT64 record = 0;
  UINTN size = sizeof record;
  UINT64 field = 0;  // the variable's address, plus the offset, must not wrap to low memory
  if (EFI_ERROR(gFirmware.RuntimeServices->GetVariable(u"AcpiGlobalVariable", &EFI_ACPI_VARIABLE_GUID, nullptr, &size,
                                                       &record)) ||
      size != sizeof record || record == 0 || !CheckedAdd<UINT64>(record, kAcpiVariableWorkAreaOffset, &field) ||
      !IsDescribedMemory(field, sizeof gAcpiWorkArea))
    return;
  __builtin_memcpy(&gAcpiWorkArea, reinterpret_cast<const UINT8 *>(static_cast<UINTN>(field)), sizeof gAcpiWorkArea);
}

// Takes the value from the device tree, so it must run before FlattenDeviceTree frees it. An
// 8-byte or a 4-byte property is accepted; a missing one or another length gives 0.
UINT64 FsbFrequency() {
  DTNode *platform = DTLookup("/efi/platform", false);
  DTProperty *property = platform ? DTFindProperty(platform, "FSBFrequency") : nullptr;
  if (!property || !property->Value) return 0;
  if (property->Length == sizeof(UINT64)) return ReadTableField<UINT64>(property->Value, 0);
  if (property->Length == sizeof(UINT32)) return ReadTableField<UINT32>(property->Value, 0);
  return 0;
}

void FillPciConfiguration(BootArgs *args) {
  const ACPI_SDT_HEADER *mcfg = FindAcpiTable(ACPI_MCFG_SIGNATURE);
  if (!mcfg || ReadTableField<UINT8>(mcfg, offsetof(ACPI_SDT_HEADER, Revision)) != kMcfgRevisionUnderstood) return;
  // The end-bus byte at offset 55 is the last one read, so the table must be at least 56 bytes
  // long. It also covers the base and the start bus.
  if (ReadTableField<UINT32>(mcfg, offsetof(ACPI_SDT_HEADER, Length)) < kMcfgEndBusOffset + 1) return;
  args->pciConfigBase = ReadTableField<UINT64>(mcfg, kMcfgBaseOffset);
  args->pciStartBus = ReadTableField<UINT8>(mcfg, kMcfgStartBusOffset);
  args->pciEndBus = ReadTableField<UINT8>(mcfg, kMcfgEndBusOffset);
}

void FillFlags(BootArgs *args) {
  // Bits are OR-ed in so that flags set by earlier steps survive. With both black options on, this
  // function contributes 0x01 | 0x04 | 0x40 = 0x45.
  args->flags |= kBootArgsFlagFinalized;
  if (gBoot.BootFlags & kBootBlackMode) args->flags |= kBootArgsFlagBlackMode;
  if (gBoot.BootFlags & kBootBlackBackground) args->flags |= kBootArgsFlagBlackBackground | kBootArgsFlagFinalized;
}

// Runs DTFlatten twice: without a buffer to learn the length, then into kernel memory of that
// size. The tree must not change between the two calls, or the measured length no longer fits.
void FlattenDeviceTree(BootArgs *args) {
  UINT32 length = 0;
  if (EFI_ERROR(DTFlatten(nullptr, &length))) FatalError("Couldn't allocate device tree\n");
  UINT64 size = length;
  UINT64 physical = AllocateKernelMemory(&size, nullptr);
  if (!physical) FatalError("Couldn't allocate device tree\n");
  void *buffer = reinterpret_cast<void *>(static_cast<UINTN>(physical));
  // AllocateKernelMemory takes size by pointer, so the capacity is read from it after the call.
  UINT32 capacity = static_cast<UINT32>(size);
  if (EFI_ERROR(DTFlatten(&buffer, &capacity))) FatalError("Couldn't allocate device tree\n");
  args->deviceTree = static_cast<UINT32>(physical);
  args->deviceTreeLength = capacity;
  // The order matters: "random-seed" refers to the loader's seed buffer, so wiping it before the
  // second DTFlatten would hand the kernel zeros.
  DTFree();
  WipeRandomSeed();
}

}  // namespace

UINT64 AcpiWorkAreaAddress() { return gAcpiWorkArea; }

// For example, EAX 0x000306D4 has base family 6, base model 0xD and extended model 3, which gives
// family 6, model 0x3D. Either pointer may be null.
void CpuFamilyModel(UINT32 *family, UINT32 *model) {
  const UINT32 eax = ArchCpuid(1).eax;
  UINT32 f = (eax >> 8) & 0xF, m = (eax >> 4) & 0xF;
  if (f == 15) f += (eax >> 20) & 0xFF;
  // Tests the raw family bits again rather than f, which the line above may have raised beyond 15.
  if (((eax >> 8) & 0xF) == 6 || ((eax >> 8) & 0xF) == 15) m |= ((eax >> 16) & 0xF) << 4;
  if (family) *family = f;
  if (model) *model = m;
}

bool ReadSmcPowerLimit(UINT32 *limit) {
  if (!limit || !gFirmware.BootServices) return false;
  UINT32 family = 0, model = 0;
  CpuFamilyModel(&family, &model);
  bool listed = false;
  for (UINT32 candidate : kPowerLimitModels) listed |= family == 6 && model == candidate;
  if (!listed) return false;
  ORVEL_SMC_IO_PROTOCOL *smc = nullptr;
  if (EFI_ERROR(
          gFirmware.BootServices->LocateProtocol(&gOrvelSmcIoProtocolGuid, nullptr, reinterpret_cast<void **>(&smc))) ||
      !smc)
    return false;
  UINT8 value = 0;
  if (EFI_ERROR(smc->SmcReadValue(SmcKey("MSTc"), sizeof value, &value))) return false;
  *limit = value & 0x7F;
  return true;
}

EFI_STATUS InitBootStruct(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR8 *command_line) {
  RememberAcpiWorkArea();

  UINT64 size = sizeof(BootArgs);
  const UINT64 physical = AllocateKernelMemory(&size, nullptr);
  if (!physical) FatalError("Couldn't allocate bootArgs\n");
  BootArgs *args = reinterpret_cast<BootArgs *>(static_cast<UINTN>(physical));
  // Later steps fill several fields only under a condition and count on zero for the rest.
  ZeroMemory(args, sizeof *args);
  args->revision = kBootArgsRevision;
  args->version = kBootArgsVersion;
  args->efiMode = kBootArgsEfiMode64;
  gBoot.BootArgsRecord = args;

  // Static because the tree keeps a pointer to it (copy is false) until flattening, long after
  // this function has returned. The size of 5 includes the NUL.
  static constexpr CHAR8 kAcpi[] = "ACPI";
  DTNode *root = DTLookup("/", false);
  if (root) {
    DTAddProperty(root, "compatible", sizeof kAcpi, kAcpi, false);
    DTAddProperty(root, "model", sizeof kAcpi, kAcpi, false);
  }
  DTNode *chosen = DTLookup("/chosen", true);
  if (!chosen) FatalError("Couldn't create /chosen node\n");
  DTLookup(kDTMemoryMapPath, true);

  SelectRootDevice(root, chosen, command_line);
  AddBootFileProperties(chosen, loaded_image);
  AddRamDiskExtents(chosen, gBoot.BootDevicePath);
  return EFI_SUCCESS;
}

EFI_STATUS FinalizeBootStruct(const CHAR8 *command_line, KernelImageInfo *) {
  BootArgs *args = gBoot.BootArgsRecord;
  if (!args) FatalError("Couldn't allocate bootArgs\n");

  StorePlatformUuid();
  AddNetworkReplies();
  AddConfigurationTableNodes();
  AddEfiNodes(args->efiMode);
  SetupKernelVideo(args);

  ZeroMemory(args->commandLine, sizeof args->commandLine);
  if (command_line) StringCopyN(args->commandLine, command_line, sizeof args->commandLine - 1);
  DTNode *chosen = DTLookup("/chosen", false);
  if (!chosen) FatalError("no /chosen found\n");
  AddCommandLineAndSeed(chosen, args->commandLine);
  AddMachineSignature(chosen);
  FinishMeasuredBoot(chosen, args->commandLine);

  void *key_store = nullptr;
  UINT32 key_store_size = 0;
  if (!EFI_ERROR(BuildKeyStoreData(&key_store, &key_store_size, true)) && key_store && key_store_size) {
    args->keyStoreData = static_cast<UINT32>(reinterpret_cast<UINTN>(key_store));
    args->keyStoreDataSize = key_store_size;
  }

  CarryPersistentMemoryNote();

  args->physicalMemorySize = gPlatformMemoryConfig.PhysicalMemorySize;
  args->fsbFrequency = FsbFrequency();
  if (gBoot.BootFlags & kBootSlideEnabled) args->kernelSlide = static_cast<UINT32>(gBoot.KernelSlide);
  FillPciConfiguration(args);
  FillFlags(args);
  UINT32 limit = 0;
  if (ReadSmcPowerLimit(&limit)) args->smcPowerLimit = limit;

  FlattenDeviceTree(args);
  return FinalizeMemoryMap(gFirmware.ImageHandle, args, gAcpiWorkArea);
}
