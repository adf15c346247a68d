// GUID partition table reading for simfw's disks.
#include "sim/gpt.h"

#include <cstring>

#include "efi/device_path.h"
#include "sim/png_writer.h"

namespace {

constexpr uint64_t kMaxEntryArrayBytes = 1u << 20;  // far beyond any real table; bounds what a bad header asks for

// These decode byte by byte, so an unaligned offset into a block buffer is fine. In Le32 the top
// byte is widened to unsigned before the shift, because a value of 0x80 or more moved up 24 bits
// would not fit a signed int.
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t Le64(const uint8_t *p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// Copies the 16 bytes as they lie, which is right on a little-endian host because GPT stores the
// first three GUID fields in little-endian order.
EFI_GUID GuidAt(const uint8_t *p) {
  EFI_GUID g;
  std::memcpy(&g, p, sizeof g);
  return g;
}

// Needs the 55 AA signature at the end of the sector and type 0xEE in at least one of the four
// 16-byte partition records at offset 446. The type is byte 4 of a record, so slot 0 is tested at
// offset 450. An unreadable block counts as no MBR.
bool HasProtectiveMbr(const SimBlockDevice &disk) {
  uint8_t mbr[kSimBlockSize];
  if (!SimBlockDeviceReadBytes(disk, 0, mbr, sizeof mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
  for (int i = 0; i < 4; i++)
    if (mbr[446 + 16 * i + 4] == 0xEE) return true;
  return false;
}

// One header and its entry array, read from `lba` and checked; entries appended to `table` on success.
bool ReadHeaderAt(const SimBlockDevice &disk, uint64_t lba, GptTable *table, uint64_t *alternate, std::string *why) {
  const uint64_t blocks = disk.Media.LastBlock + 1;
  uint8_t h[kSimBlockSize];
  if (lba >= blocks || !SimBlockDeviceReadBytes(disk, lba * kSimBlockSize, h, sizeof h)) {
    *why = "header block unreadable";
    return false;
  }
  if (std::memcmp(h, "EFI PART", 8) != 0) {
    *why = "no header signature";
    return false;
  }
  uint32_t header_size = Le32(h + 12);
  // 92 bytes cover the defined fields. The upper bound keeps the CRC below from running past the
  // single block held in `h`.
  if (header_size < 92 || header_size > kSimBlockSize) {
    *why = "bad header size";
    return false;
  }
  // The stored CRC was computed with its own field as zero, so it has to be saved before those
  // four bytes are cleared and the header is summed.
  uint32_t stored_crc = Le32(h + 16);
  std::memset(h + 16, 0, 4);
  if (PngCrc32(h, header_size) != stored_crc) {
    *why = "header CRC mismatch";
    return false;
  }
  uint64_t my_lba = Le64(h + 24), first = Le64(h + 40), last = Le64(h + 48), entries_lba = Le64(h + 72);
  uint32_t count = Le32(h + 80), entry_size = Le32(h + 84), entries_crc = Le32(h + 88);
  // A header records the block it was written to. A primary header copied unchanged to the last
  // block still says 1 and is refused here, though its CRC is right.
  if (my_lba != lba) {
    *why = "header names another block as its own";
    return false;
  }
  if (first > last || last >= blocks) {
    *why = "usable blocks outside the disk";
    return false;
  }
  // The product is taken in 64 bits, so two large 32-bit values cannot wrap round and slip under
  // the limit. The 128-byte minimum also keeps the fixed field offsets used below inside each
  // entry.
  if (entry_size < 128 || (entry_size & (entry_size - 1)) != 0 ||
      static_cast<uint64_t>(count) * entry_size > kMaxEntryArrayBytes) {
    *why = "bad entry array shape";
    return false;
  }
  uint64_t array_bytes = static_cast<uint64_t>(count) * entry_size;
  // Rounds up to whole blocks: 128 entries of 128 bytes are 16384 bytes, or 32 blocks of 512.
  uint64_t array_blocks = (array_bytes + kSimBlockSize - 1) / kSimBlockSize;
  // Blocks 0 and 1 hold the MBR and the primary header. Testing `entries_lba >= blocks` first
  // keeps the subtraction from going below zero, and comparing by subtraction avoids an
  // overflowing sum.
  if (entries_lba < 2 || entries_lba >= blocks || array_blocks > blocks - entries_lba) {
    *why = "entry array outside the disk";
    return false;
  }
  std::vector<uint8_t> entries(array_bytes);
  if (!SimBlockDeviceReadBytes(disk, entries_lba * kSimBlockSize, entries.data(), entries.size()) ||
      PngCrc32(entries.data(), entries.size()) != entries_crc) {
    *why = "entry array CRC mismatch";
    return false;
  }
  // The table is first written here, after every check has passed, so a refused header leaves it
  // as it was.
  table->DiskGuid = GuidAt(h + 56);
  table->FirstUsableLba = first;
  table->LastUsableLba = last;
  *alternate = Le64(h + 32);
  static const uint8_t kUnused[16] = {};
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *e = entries.data() + static_cast<size_t>(i) * entry_size;
    // An all-zero type GUID marks an unused slot. Skipping it does not renumber the rest: with
    // slots 0 and 2 in use, the partitions are numbers 1 and 3.
    if (std::memcmp(e, kUnused, 16) == 0) continue;
    GptPartitionRecord p;
    p.Number = i + 1;
    p.TypeGuid = GuidAt(e);
    p.UniqueGuid = GuidAt(e + 16);
    p.StartingLba = Le64(e + 32);
    p.EndingLba = Le64(e + 40);
    p.Attributes = Le64(e + 48);
    if (p.StartingLba < first || p.EndingLba > last || p.StartingLba > p.EndingLba) continue;
    // The name field holds 36 UTF-16 units and has no terminator when full, so the loop stops at a
    // zero unit or at the field's end.
    for (int k = 0; k < 36 && Le16(e + 56 + 2 * k); k++) p.Name.push_back(static_cast<char16_t>(Le16(e + 56 + 2 * k)));
    table->Partitions.push_back(std::move(p));
  }
  return true;
}

}  // namespace

// Tries block 1, then the last block, and clears the table before each attempt and after a double
// failure, so a false return leaves it empty. When both copies fail, `why` carries both reasons.
bool GptRead(const SimBlockDevice &disk, GptTable *table, std::string *why) {
  std::string ignored;
  if (!why) why = &ignored;
  *table = GptTable{};
  if (!HasProtectiveMbr(disk)) {
    *why = "no protective MBR";
    return false;
  }
  uint64_t alternate = 0;
  std::string primary_why;
  if (ReadHeaderAt(disk, 1, table, &alternate, &primary_why)) return true;
  *table = GptTable{};
  // The backup header sits in the disk's last block.
  if (ReadHeaderAt(disk, disk.Media.LastBlock, table, &alternate, why)) {
    table->FromBackup = true;
    return true;
  }
  *table = GptTable{};
  *why = "primary: " + primary_why + "; backup: " + *why;
  return false;
}

std::vector<uint8_t> GptPartitionDevicePath(const std::vector<uint8_t> &disk_path, const GptPartitionRecord &p) {
  // Cuts the 4-byte end node off the disk's path so that the partition node can follow. A path
  // shorter than 4 bytes becomes empty.
  std::vector<uint8_t> path(disk_path.begin(), disk_path.end() - (disk_path.size() >= 4 ? 4 : disk_path.size()));
  HARDDRIVE_DEVICE_PATH hd{};
  hd.PartitionNumber = p.Number;
  hd.PartitionStart = p.StartingLba;
  // The end block is inclusive, hence the + 1: blocks 2048 to 4095 make 2048 blocks.
  hd.PartitionSize = p.EndingLba - p.StartingLba + 1;
  std::memcpy(hd.Signature, &p.UniqueGuid, 16);
  hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  hd.SignatureType = SIGNATURE_TYPE_GUID;
  // Type and subtype go in as arguments, so only the bytes after the struct's own 4-byte node
  // header are passed.
  SimDevicePathAppendNode(&path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<const uint8_t *>(&hd) + 4,
                          sizeof hd - 4);
  SimDevicePathAppendEnd(&path);
  return path;
}

EFI_STATUS GptCreatePartitions(EFI_BOOT_SERVICES *bs, const SimBlockDevice &disk, GptTable *table,
                               std::vector<std::unique_ptr<SimBlockDevice>> *children) {
  if (!table || !children) return EFI_INVALID_PARAMETER;
  if (!GptRead(disk, table, nullptr)) return EFI_SUCCESS;
  for (const GptPartitionRecord &p : table->Partitions) {
    // The child shares the disk's storage, and its start is shifted by the disk's own first block.
    auto child = SimBlockDeviceCreate(disk.Storage, disk.Name + "p" + std::to_string(p.Number),
                                      disk.FirstBlock + p.StartingLba, p.EndingLba - p.StartingLba + 1, true);
    // A partition whose device cannot be made is passed over, and the others still get theirs.
    if (!child) continue;
    child->DevicePath = GptPartitionDevicePath(disk.DevicePath, p);
    if (bs) {
      EFI_STATUS status = SimBlockDeviceInstall(bs, child.get());
      // Children already in the list stay there and stay installed. The one that failed is
      // destroyed on return.
      if (EFI_ERROR(status)) return status;
    }
    children->push_back(std::move(child));
  }
  return EFI_SUCCESS;
}

// Reads two hex digits at a time. The groups of 8, 4, 4, 4 and 12 digits are all even, so a pair
// never straddles a dash, and 36 characters less 4 dashes fill exactly 16 bytes. `guid` is written
// only after the whole text has parsed.
bool ParseGuidText(const std::string &text, EFI_GUID *guid) {
  if (text.size() != 36 || !guid) return false;
  uint8_t bytes[16];
  int n = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i++] != '-') return false;
      continue;
    }
    int v = 0;
    for (int k = 0; k < 2; k++, i++) {
      char c = text[i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    bytes[n++] = static_cast<uint8_t>(v);
  }
  // Text order is big-endian for the first three fields; memory order is little-endian.
  guid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return true;
}
