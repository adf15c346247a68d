// The GUID partition table as a PC's firmware reads it: protective MBR, primary header and entry array with their
// CRC-32s, the backup copy when the primary is damaged, and one child block device per partition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/types.h"
#include "sim/block_device.h"

struct GptPartitionRecord {
  uint32_t Number;  // 1-based index in the entry array
  EFI_GUID TypeGuid;
  EFI_GUID UniqueGuid;
  uint64_t StartingLba;
  uint64_t EndingLba;  // inclusive
  uint64_t Attributes;
  std::u16string Name;
};

struct GptTable {
  EFI_GUID DiskGuid{};
  uint64_t FirstUsableLba = 0;
  uint64_t LastUsableLba = 0;
  bool FromBackup = false;  // the primary header or its entries were damaged
  std::vector<GptPartitionRecord> Partitions;  // used entries only, in entry order
};

// Reads the table of `disk`. False with `why` set when the disk has no valid GPT. Entries that lie outside the
// usable blocks are left out.
bool GptRead(const SimBlockDevice &disk, GptTable *table, std::string *why);

// The partition's device path: the disk's path (with its end node) followed by HD(number, GPT, unique GUID, start,
// size) and the end node.
std::vector<uint8_t> GptPartitionDevicePath(const std::vector<uint8_t> &disk_path, const GptPartitionRecord &partition);

// Reads the table of `disk` and makes one child device per partition (LogicalPartition set, named disk name + "p" +
// number) with its device path. When `bs` is given the children are installed on new handles. A disk without a
// valid GPT gets no children (and success). Returns the first install failure.
EFI_STATUS GptCreatePartitions(EFI_BOOT_SERVICES *bs, const SimBlockDevice &disk, GptTable *table,
                               std::vector<std::unique_ptr<SimBlockDevice>> *children);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" to a GUID (either case); false for anything else. The reverse is
// simfw::GuidText.
bool ParseGuidText(const std::string &text, EFI_GUID *guid);
