// The staged machine description (machine.json) and the machine built from it: disks with their partitions and
// volumes, variables, processor, display, faults, and the records of maker-protocol settings for later use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"
#include "sim/acpi_tables.h"
#include "sim/block_device.h"
#include "sim/firmware_volume.h"
#include "sim/frame_buffer.h"
#include "sim/gpt.h"
#include "sim/host_directory_fs.h"
#include "sim/key_state_script.h"
#include "sim/load_file_device.h"
#include "sim/simfw.h"

struct MachinePartitionSpec {
  uint32_t Number = 0;  // GPT partition number
  std::string Tree;     // host directory served as its file system; empty: no file system
};

struct MachineDiskSpec {
  std::string Image;
  std::vector<MachinePartitionSpec> Partitions;
};

struct MachineVariableSpec {
  EFI_GUID Namespace{};
  std::u16string Name;
  uint32_t Attributes = 7;
  std::vector<uint8_t> Data;
  bool Delete = false;
};

struct MachineFaultSpec {
  std::string Kind;  // AllocatePages, AllocatePool, Read, ExitBootServices, SetVariable, GetVariable
  uint32_t Nth = 1;
  uint32_t Count = 1;
  std::u16string Name;  // SetVariable: the variable (empty: any)
};

struct MachineDescription {
  std::vector<MachineDiskSpec> Disks;
  uint32_t BootDisk = 0;
  uint32_t BootPartition = 0;  // 0: the first partition whose volume holds BootPath
  std::u16string BootPath = u"\\System\\Library\\CoreServices\\quarn.efi";
  std::u16string BootOptions;
  bool BootNetwork = false;   // the loader comes from the network device, which must then exist
  std::string NetworkTree;    // host directory the network device serves; empty: no network device
  std::vector<MachineVariableSpec> Variables;
  std::map<std::string, std::vector<uint8_t>> Smc;  // four-character key to value
  // SMC values that change while the machine runs: at AtMs on the virtual clock the keys take these values.
  struct SmcChange {
    uint64_t AtMs = 0;
    std::map<std::string, std::vector<uint8_t>> Values;
  };
  std::vector<SmcChange> SmcSchedule;
  // Keys typed on a live keyboard (machine.json "Typing": [{AtMs, Text}]); empty: only the keys held at start.
  std::vector<simfw::KeyStateStep> Typing;
  // The same keys as the console input's strokes (a real keyboard gives both): each arrives when it goes down.
  std::vector<simfw::ScriptedKey> TypedStrokes;
  uint8_t HeldModifiers = 0;
  std::vector<uint16_t> HeldUsages;
  uint32_t ConsoleMode = 1;  // 1 graphics, 2 text
  std::optional<uint32_t> BackgroundColor;
  std::optional<uint32_t> RecoveryPolicy;
  // A TPM (machine.json "Tpm": {"FailFrom": N}); N > 0 makes the Nth measurement and every later one fail.
  std::optional<uint32_t> TpmFailFrom;
  std::optional<std::string> Board;  // SMBIOS baseboard product; absent: simfw's default board
  simfw::ProcessorConfig Processor;
  uint32_t DisplayWidth = 1024;
  uint32_t DisplayHeight = 768;
  std::vector<MachineFaultSpec> Faults;
  // Firmware tables and memory: the FACP's revision and FACS fields, the SMBIOS memory devices' size fields,
  // the ACPI work area the firmware's ACPI variable names, and whether the memory map shows runtime regions.
  simfw::AcpiTablesConfig Acpi;
  std::optional<uint64_t> AcpiWorkArea;
  std::optional<std::vector<uint16_t>> MemoryDeviceSizes;
  bool RuntimeRegions = true;
  bool Graphics = true;  // false: no frame buffer, so no graphics output at all
  std::vector<simfw::FirmwareFile> FirmwareFiles;  // served from one firmware volume
  std::vector<std::string> Warnings;  // unknown keys, ignored
};

// Parses the text of a machine.json. False with `error` set on malformed input (wrong types, bad hex or GUIDs,
// values out of range). Unknown keys are noted in Warnings and ignored.
bool ParseMachineDescription(const std::string &json_text, MachineDescription *out, std::string *error);
// Reads and parses the file; warnings are also printed on stderr.
bool ReadMachineFile(const std::string &path, MachineDescription *out, std::string *error);

// The firmware configuration the description asks for (processor switches), on top of `base`.
simfw::MachineConfig MachineConfigFor(const MachineDescription &description,
                                      const simfw::MachineConfig &base = simfw::MachineConfig());

// The devices of a built machine; they must outlive the run.
struct SimMachine {
  MachineDescription Description;
  std::vector<std::unique_ptr<SimBlockDevice>> Disks;
  std::vector<std::unique_ptr<SimBlockDevice>> Partitions;
  std::vector<GptTable> Tables;  // per disk
  std::vector<std::unique_ptr<HostDirectoryVolume>> Volumes;
  std::unique_ptr<SimFrameBuffer> Display;
  std::unique_ptr<SimLoadFileDevice> Network;
  EFI_HANDLE BootDevice = nullptr;  // the boot partition's handle
};

// Builds the machine on the current firmware (simfw::Reset must have run): the network device (with the
// network-boot information its tree's dhcp-response.bin and bsdp-response.bin give), disks on SATA ports 0, 1, ... with
// their GPT partitions, a volume on each partition with a tree (labelled with the partition's name), the display,
// the variables, and the maker's protocols. Faults are not armed here (see ArmMachineFaults).
bool BuildMachine(const MachineDescription &description, SimMachine *machine, std::string *error);
// Arms the description's faults; called just before the loader starts, so that setting up does not use them.
void ArmMachineFaults(const MachineDescription &description);
