/*
 * Assembles the structures in a growing byte vector, then copies the finished bytes into reserved
 * firmware memory and publishes entry points that hold the copy's address. The configuration is
 * checked before firmware memory is taken, so a refused one allocates and installs nothing.
 * Structure handles come from one counter, which also supplies the structure count of the 2.x
 * entry point. Checksums come last in each entry point because they cover the other fields.
 */
#include "sim/smbios_tables.h"

#include <algorithm>
#include <cstring>

#include "efi/system_table.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

// Returns the byte that brings the sum of the range to zero modulo 256: bytes adding up to 0xF0
// give 0x10. The checksum field itself must still be zero when its range is summed.
uint8_t Checksum(const uint8_t *bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  return static_cast<uint8_t>(-sum);
}

// Asks for 15 spare bytes and rounds up to a 16-byte boundary: 0x1009 becomes 0x1010. The result
// may therefore differ from the address the allocator returned. The zero fill is what leaves
// checksum fields at zero until they are computed.
void *Allocate(size_t bytes) {
  uint8_t *raw = static_cast<uint8_t *>(FirmwareAllocate(EfiReservedMemoryType, bytes + 15));
  if (!raw) return nullptr;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15);
  memset(reinterpret_cast<void *>(aligned), 0, bytes);
  return reinterpret_cast<void *>(aligned);
}

// Copies with memcpy because a packed field's offset need not suit the alignment of T. The vector
// grows when the field would end past it.
template <class T>
void Put(std::vector<uint8_t> *fields, size_t offset, T value) {
  if (fields->size() < offset + sizeof(T)) fields->resize(offset + sizeof(T));
  memcpy(fields->data() + offset, &value, sizeof(T));
}

// Strings are found by counting NULs, so an empty one would end the set early and an embedded NUL
// would shift the numbers of those after it.
bool ValidStrings(const std::vector<std::string> &strings) {
  for (const std::string &s : strings)
    if (s.empty() || s.find('\0') != std::string::npos) return false;
  return true;
}

// fields are the formatted area after the 4-byte header, sized to length - 4.
std::vector<uint8_t> Fields(uint8_t length) { return std::vector<uint8_t>(length > 4 ? length - 4 : 0, 0); }

}  // namespace

// The length byte covers the header and fields but not the strings, so fields can be at most 251
// bytes. With no fields and no strings the result is six bytes: the header and two NULs.
std::vector<uint8_t> SmbiosStructureBytes(uint8_t type, uint16_t handle, const std::vector<uint8_t> &fields,
                                          const std::vector<std::string> &strings) {
  std::vector<uint8_t> bytes = {type, static_cast<uint8_t>(4 + fields.size()), static_cast<uint8_t>(handle),
                                static_cast<uint8_t>(handle >> 8)};
  bytes.insert(bytes.end(), fields.begin(), fields.end());
  for (const std::string &s : strings) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  // A string set ends with an extra NUL after its last string; an empty set still needs two NULs
  // in total.
  if (strings.empty()) bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

EFI_STATUS InstallSmbiosTables(const SmbiosTablesConfig &c, SmbiosTables *out) {
  std::vector<uint8_t> table;
  uint16_t handle = 0;
  // Handles follow the order of the calls. The default configuration gives BIOS 0, system 1,
  // baseboard 2, memory 3 and 4, and the end marker 5.
  auto add = [&](uint8_t type, const std::vector<uint8_t> &fields, const std::vector<std::string> &strings) {
    std::vector<uint8_t> s = SmbiosStructureBytes(type, handle++, fields, strings);
    table.insert(table.end(), s.begin(), s.end());
  };

  if (!ValidStrings({c.bios_vendor, c.bios_version, c.system_manufacturer, c.system_product})) return EFI_INVALID_PARAMETER;
  // With index 0 the board string is not placed in the set, so its content does not matter.
  if (c.baseboard && c.board_id_index && (c.board_id.empty() || c.board_id.find('\0') != std::string::npos))
    return EFI_INVALID_PARAMETER;
  if ((c.system && c.system_length < 4) || (c.baseboard && c.baseboard_length < 4)) return EFI_INVALID_PARAMETER;

  {  // BIOS information: vendor 1, version 2, release date 3
    std::vector<uint8_t> f = Fields(sizeof(SMBIOS_TABLE_TYPE0));
    // Field offsets count from the start of the structure, while f starts after the 4-byte header,
    // hence the subtraction here and below.
    f[offsetof(SMBIOS_TABLE_TYPE0, Vendor) - 4] = 1;
    f[offsetof(SMBIOS_TABLE_TYPE0, BiosVersion) - 4] = 2;
    f[offsetof(SMBIOS_TABLE_TYPE0, BiosReleaseDate) - 4] = 3;
    add(SMBIOS_TYPE_BIOS_INFORMATION, f, {c.bios_vendor, c.bios_version, "05/01/2024"});
  }
  if (c.system) {
    std::vector<uint8_t> f = Fields(c.system_length);
    // The UUID is the last field filled, so this one check covers all three. It sits at offset 8,
    // so the length must be at least 24; a shorter structure keeps zeros, meaning no string is
    // referenced.
    if (f.size() >= offsetof(SMBIOS_TABLE_TYPE1, Uuid) - 4 + sizeof(EFI_GUID)) {
      f[offsetof(SMBIOS_TABLE_TYPE1, Manufacturer) - 4] = 1;
      f[offsetof(SMBIOS_TABLE_TYPE1, ProductName) - 4] = 2;
      memcpy(f.data() + offsetof(SMBIOS_TABLE_TYPE1, Uuid) - 4, &c.system_uuid, sizeof(EFI_GUID));
    }
    add(SMBIOS_TYPE_SYSTEM_INFORMATION, f, {c.system_manufacturer, c.system_product});
  }
  if (c.baseboard) {
    std::vector<uint8_t> f = Fields(c.baseboard_length);
    std::vector<std::string> strings;
    // Pads the set so that board_id lands on its configured number: index 4 gives Velmar, Filler,
    // Filler, board_id. Index 1 makes board_id the manufacturer too, and index 0 leaves only
    // Velmar. The unsigned counter lets the loop end at index 255.
    for (unsigned i = 1; i <= std::max<unsigned>(c.board_id_index, 1); i++)
      strings.push_back(i == c.board_id_index ? c.board_id : i == 1 ? "Velmar" : "Filler");
    if (f.size() > offsetof(SMBIOS_TABLE_TYPE2, ProductName) - 4) {
      f[offsetof(SMBIOS_TABLE_TYPE2, Manufacturer) - 4] = 1;
      f[offsetof(SMBIOS_TABLE_TYPE2, ProductName) - 4] = c.board_id_index;
    }
    if (f.size() > offsetof(SMBIOS_TABLE_TYPE2, NumberOfContainedObjectHandles) - 4)
      f[offsetof(SMBIOS_TABLE_TYPE2, NumberOfContainedObjectHandles) - 4] =
          static_cast<uint8_t>((f.size() + 4 - sizeof(SMBIOS_TABLE_TYPE2)) / 2);
    add(SMBIOS_TYPE_BASEBOARD_INFORMATION, f, strings);
  }
  for (const SmbiosMemoryDeviceConfig &m : c.memory) {
    if (m.length < 4) return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> f = Fields(m.length);
    // Filled at full size and then cut to the configured length, so no field needs its own bounds
    // check. A length of 28 keeps the size and locator but drops the extended size, which starts
    // at offset 28.
    std::vector<uint8_t> full(sizeof(SMBIOS_TABLE_TYPE17) - 4, 0);
    Put<uint16_t>(&full, offsetof(SMBIOS_TABLE_TYPE17, Size) - 4, m.size);
    full[offsetof(SMBIOS_TABLE_TYPE17, DeviceLocator) - 4] = 1;
    Put<uint32_t>(&full, offsetof(SMBIOS_TABLE_TYPE17, ExtendedSize) - 4, m.extended_size);
    memcpy(f.data(), full.data(), std::min(f.size(), full.size()));
    add(SMBIOS_TYPE_MEMORY_DEVICE, f, {m.locator.empty() ? "DIMM" : m.locator});
  }
  for (const std::vector<uint8_t> &raw : c.extra_structures) table.insert(table.end(), raw.begin(), raw.end());
  add(SMBIOS_TYPE_END_OF_TABLE, {}, {});
  // The 2.x entry point stores the length in 16 bits; the limit applies even when only the 3.0 one
  // is requested.
  if (table.size() > 0xFFFF) return EFI_INVALID_PARAMETER;

  uint8_t *stored = static_cast<uint8_t *>(Allocate(table.size()));
  if (!stored) return EFI_OUT_OF_RESOURCES;
  memcpy(stored, table.data(), table.size());
  SmbiosTables result;
  result.Table = stored;
  result.TableLength = table.size();

  EFI_BOOT_SERVICES *bs = BootServices();
  if (c.entry_point_2x) {
    auto *ep = static_cast<SMBIOS_ENTRY_POINT *>(Allocate(sizeof(SMBIOS_ENTRY_POINT)));
    if (!ep) return EFI_OUT_OF_RESOURCES;
    memcpy(ep->AnchorString, "_SM_", 4);
    ep->EntryPointLength = sizeof(SMBIOS_ENTRY_POINT);
    ep->MajorVersion = 2;
    ep->MinorVersion = 8;
    ep->MaxStructureSize = 0x100;
    memcpy(ep->IntermediateAnchorString, "_DMI_", 5);
    // The cut is clamped so that the length stops at zero instead of wrapping. Only this field
    // shrinks; the stored table and the 3.0 entry point keep the full size.
    ep->TableLength = static_cast<uint16_t>(table.size() - std::min<size_t>(c.cut_table_by, table.size()));
    // The 2.x address field has 32 bits, so this relies on firmware memory lying below 4 GiB.
    ep->TableAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stored));
    ep->NumberOfSmbiosStructures = handle;
    ep->SmbiosBcdRevision = 0x28;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(ep);
    // This must precede the outer checksum, whose range includes the intermediate one. Changing a
    // field afterwards would invalidate both.
    ep->IntermediateChecksum = Checksum(bytes + 0x10, sizeof(SMBIOS_ENTRY_POINT) - 0x10);
    ep->EntryPointStructureChecksum = Checksum(bytes, sizeof(SMBIOS_ENTRY_POINT));
    EFI_STATUS status = bs->InstallConfigurationTable(&SMBIOS_TABLE_GUID, ep);
    if (EFI_ERROR(status)) return status;
    result.EntryPoint = ep;
  }
  if (c.entry_point_3) {
    auto *ep = static_cast<SMBIOS3_ENTRY_POINT *>(Allocate(sizeof(SMBIOS3_ENTRY_POINT)));
    if (!ep) return EFI_OUT_OF_RESOURCES;
    memcpy(ep->AnchorString, "_SM3_", 5);
    ep->EntryPointLength = sizeof(SMBIOS3_ENTRY_POINT);
    ep->MajorVersion = 3;
    ep->MinorVersion = 0;
    ep->EntryPointRevision = 1;
    ep->TableMaximumSize = static_cast<uint32_t>(table.size());
    ep->TableAddress = reinterpret_cast<uintptr_t>(stored);
    ep->EntryPointStructureChecksum = Checksum(reinterpret_cast<const uint8_t *>(ep), sizeof(SMBIOS3_ENTRY_POINT));
    EFI_STATUS status = bs->InstallConfigurationTable(&SMBIOS3_TABLE_GUID, ep);
    if (EFI_ERROR(status)) return status;
    result.EntryPoint3 = ep;
  }
  // The caller's structure is written only on success; an entry point that was not requested stays
  // null in it.
  if (out) *out = result;
  return EFI_SUCCESS;
}

}  // namespace simfw
