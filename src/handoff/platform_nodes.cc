#include "handoff/platform_nodes.h"

#include "arch/arch.h"
#include "efi/data_hub.h"
#include "handoff/device_tree.h"
#include "handoff/smbios.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "lib/utf.h"
#include "platform/settings.h"

PlatformMemoryConfig gPlatformMemoryConfig;

namespace {

constexpr UINT32 kCpuidHypervisorBit = 1u << 31;  // leaf 1, ECX
constexpr UINTN kPlatformRecordUnusedBytes = 16;
// A data-hub name longer than this cannot be a device-tree property name anyway.
constexpr UINT32 kMaxPlatformNameBytes = 256;
// Shorter structures are passed over, which keeps the fixed fields read below inside the
// structure: the uuid, for example, ends at byte 24 of at least 27.
constexpr UINT8 kBaseboardMinimumLength = 17;
constexpr UINT8 kSystemMinimumLength = 27;
constexpr UINT8 kMemoryDeviceMinimumLength = 28;

CHAR8 gBoardId[kBoardIdSize + 1];

EFI_STATUS ReadBoardIdVariable() {
  EFI_RUNTIME_SERVICES *rt = gFirmware.RuntimeServices;
  if (!rt) return EFI_NOT_FOUND;
  UINTN size = kBoardIdSize;
  ZeroMemory(gBoardId, sizeof gBoardId);
  EFI_STATUS status = rt->GetVariable(u"HW_BID", &kOrvelFirmwareVariableGuid, nullptr, &size, gBoardId);
  if (EFI_ERROR(status)) ZeroMemory(gBoardId, sizeof gBoardId);
  return status;
}

void TakeBaseboard(const SmbiosStructure &s) {
  const UINT8 index = s.Start[offsetof(SMBIOS_TABLE_TYPE2, ProductName)];
  // String number 0 means that the structure names no product; the buffer is then left alone.
  if (index == 0) return;
  const CHAR8 *product = SmbiosString(&s, index);
  ZeroMemory(gBoardId, sizeof gBoardId);
  StringCopyN(gBoardId, product, kBoardIdSize);
}

bool IsBaseboard(const SmbiosStructure &s) {
  return s.Type == SMBIOS_TYPE_BASEBOARD_INFORMATION && s.Length >= kBaseboardMinimumLength;
}

EFI_STATUS ReadBoardIdFromSmbios() {
  SmbiosCursor cursor;
  if (EFI_ERROR(SmbiosOpen(&cursor))) return EFI_NOT_FOUND;
  SmbiosStructure s;
  while (SmbiosNextStructure(&cursor, &s)) {
    if (!IsBaseboard(s)) continue;
    TakeBaseboard(s);
    // The first baseboard decides, even when it yields no name; later ones are not tried.
    return gBoardId[0] ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}

UINT64 MemoryDeviceBytes(const SmbiosStructure &s) {
  UINT16 size;
  __builtin_memcpy(&size, s.Start + offsetof(SMBIOS_TABLE_TYPE17, Size), sizeof size);
  if (size == SMBIOS_MEMORY_SIZE_UNKNOWN) return 0;
  // Bit 15 selects KiB instead of MiB: 0x8200 is 512 KiB, while 0x2000 is 8192 MiB.
  if (size & SMBIOS_MEMORY_SIZE_KIB) return static_cast<UINT64>(size & 0x7FFF) << 10;
  return static_cast<UINT64>(size) << 20;
}

// One platform-data record: 16 unused bytes, name size, value size, the UTF-16 name, the value.
void AddPlatformRecord(DTNode *platform, const EFI_DATA_RECORD_HEADER *record) {
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(record);
  const UINT32 record_size = record->RecordSize;
  constexpr UINTN kSizesAt = sizeof(EFI_DATA_RECORD_HEADER) + kPlatformRecordUnusedBytes;
  constexpr UINTN kNameAt = kSizesAt + 2 * sizeof(UINT32);
  if (record_size < kNameAt) return;
  UINT32 name_size, value_size;
  __builtin_memcpy(&name_size, bytes + kSizesAt, sizeof name_size);
  __builtin_memcpy(&value_size, bytes + kSizesAt + sizeof(UINT32), sizeof value_size);
  // The order keeps the unsigned subtractions from wrapping: record_size is already at least
  // kNameAt, and value_size is checked before it is subtracted. With 100 bytes after the size
  // fields and a 90-byte value, a name above 10 bytes is refused.
  if (name_size == 0 || name_size > kMaxPlatformNameBytes || value_size > record_size - kNameAt ||
      name_size > record_size - kNameAt - value_size)
    return;
  // The name is copied out first: inside the record it need not be 2-byte aligned.
  CHAR16 *wide = static_cast<CHAR16 *>(AllocateTrackedPool(name_size + sizeof(CHAR16)));
  // One UTF-16 unit needs at most three UTF-8 bytes, so this is ample: a 10-byte name has 5 units,
  // needs up to 15 bytes plus the NUL, and gets 31.
  const UINTN utf8_size = static_cast<UINTN>(name_size) * 3 + 1;
  CHAR8 *name = static_cast<CHAR8 *>(AllocateTrackedPool(utf8_size));
  if (!wide || !name) {
    if (wide) FreeTrackedPool(wide);
    if (name) FreeTrackedPool(name);
    return;
  }
  __builtin_memcpy(wide, bytes + kNameAt, name_size);
  Utf16ToUtf8(wide, name_size / sizeof(CHAR16), name, utf8_size, 0);
  FreeTrackedPool(wide);
  // The tree keeps the name (it is not copied); it stays ours only when nothing was added.
  if (!DTAddProperty(platform, name, value_size, bytes + kNameAt + name_size, true)) FreeTrackedPool(name);
}

void ReadDataHub(DTNode *platform) {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  EFI_DATA_HUB_PROTOCOL *hub = nullptr;
  if (!bs || EFI_ERROR(bs->LocateProtocol(&EFI_DATA_HUB_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&hub))) || !hub)
    return;
  // Counts only grow along the log: one that does not would walk the same records forever.
  UINT64 count = 0;
  do {
    const UINT64 asked = count;
    EFI_DATA_RECORD_HEADER *record = nullptr;
    if (EFI_ERROR(hub->GetNextRecord(hub, &count, nullptr, &record)) || !record) break;
    if (GuidEqual(&record->ProducerName, &kOrvelPlatformDataProducerGuid)) AddPlatformRecord(platform, record);
    if (count != 0 && count <= asked) break;
  } while (count != 0);
}

}  // namespace

EFI_STATUS InitDeviceTree() {
  if (EFI_ERROR(DTInit()) || !DTLookup("/", false)) FatalError("Couldn't create root node\n");
  DTNode *platform = DTLookup("/efi/platform", true);
  // Only the root is essential. Without the platform node or a data hub the tree simply has fewer
  // properties.
  if (platform) ReadDataHub(platform);
  return EFI_SUCCESS;
}

EFI_STATUS InitMemoryConfig() {
  // The sizes are summed into this record, so a repeated scan has to start from zero or it would
  // count the memory twice.
  ZeroMemory(&gPlatformMemoryConfig, sizeof gPlatformMemoryConfig);
  const bool need_board = EFI_ERROR(ReadBoardIdVariable());
  bool board_taken = false;
  SmbiosCursor cursor;
  if (EFI_ERROR(SmbiosOpen(&cursor))) return EFI_NOT_FOUND;
  SmbiosStructure s;
  while (SmbiosNextStructure(&cursor, &s)) {
    if (s.Type == SMBIOS_TYPE_MEMORY_DEVICE && s.Length >= kMemoryDeviceMinimumLength) {
      gPlatformMemoryConfig.PhysicalMemorySize += MemoryDeviceBytes(s);
    } else if (s.Type == SMBIOS_TYPE_SYSTEM_INFORMATION && s.Length >= kSystemMinimumLength) {
      // A later system structure overwrites an earlier one, whereas for baseboards the first is
      // kept.
      __builtin_memcpy(gPlatformMemoryConfig.SystemUuid, s.Start + offsetof(SMBIOS_TABLE_TYPE1, Uuid), 16);
      gPlatformMemoryConfig.SystemUuidValid = true;
    } else if (need_board && !board_taken && IsBaseboard(s)) {
      TakeBaseboard(s);
      board_taken = true;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetBoardId(const CHAR8 **board_id) {
  if (!board_id) return EFI_INVALID_PARAMETER;
  *board_id = nullptr;
  if (ArchCpuid(1).ecx & kCpuidHypervisorBit) {
    *board_id = "VMM";
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(ReadBoardIdVariable()) && EFI_ERROR(ReadBoardIdFromSmbios())) return EFI_NOT_FOUND;
  // SMBIOS is consulted only when the variable cannot be read; one that reads well but starts with
  // a NUL ends here as unknown.
  if (!gBoardId[0]) return EFI_NOT_FOUND;
  *board_id = gBoardId;
  return EFI_SUCCESS;
}
