#include "handoff/smbios.h"

#include "efi/system_table.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"

namespace {

constexpr UINTN kEntryPointMinimumLength = offsetof(SMBIOS_ENTRY_POINT, TableAddress) + sizeof(UINT32);

template <class T>
T ReadField(const UINT8 *base, UINTN offset) {
  T value;
  __builtin_memcpy(&value, base + offset, sizeof(value));
  return value;
}

}  // namespace

EFI_STATUS SmbiosOpen(SmbiosCursor *cursor) {
  if (!cursor) return EFI_INVALID_PARAMETER;
  cursor->Next = cursor->End = nullptr;
  const EFI_SYSTEM_TABLE *st = gFirmware.SystemTable;
  if (!st || !st->ConfigurationTable) return EFI_NOT_FOUND;
  const UINT8 *entry = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries && !entry; i++)
    if (GuidEqual(&st->ConfigurationTable[i].VendorGuid, &SMBIOS_TABLE_GUID))
      entry = static_cast<const UINT8 *>(st->ConfigurationTable[i].VendorTable);
  static_assert(kEntryPointMinimumLength == 28);
  if (!entry || CompareMemory(entry, "_SM_", 4) != 0) return EFI_NOT_FOUND;
  const UINT32 address = ReadField<UINT32>(entry, offsetof(SMBIOS_ENTRY_POINT, TableAddress));
  const UINT16 length = ReadField<UINT16>(entry, offsetof(SMBIOS_ENTRY_POINT, TableLength));
  if (!address || !length) return EFI_NOT_FOUND;
  cursor->Next = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(address));
  cursor->End = cursor->Next + length;
  return EFI_SUCCESS;
}

bool SmbiosNextStructure(SmbiosCursor *cursor, SmbiosStructure *structure) {
  if (!cursor || !structure || !cursor->Next || cursor->Next >= cursor->End) return false;
  const UINT8 *start = cursor->Next;
  const UINTN remaining = static_cast<UINTN>(cursor->End - start);
  if (remaining < sizeof(SMBIOS_STRUCTURE)) return false;
  const UINT8 length = start[offsetof(SMBIOS_STRUCTURE, Length)];
  // A smaller length would place the string set inside the header; a larger one would place it
  // beyond the table.
  if (length < sizeof(SMBIOS_STRUCTURE) || length > remaining) return false;
  // The string set ends at the first double NUL after the formatted area (an empty set is just "\0\0").
  const UINT8 *p = start + length;
  while (p + 1 < cursor->End && (p[0] != 0 || p[1] != 0)) p++;
  // No double NUL was found inside the table. The cursor has not moved, so a further call fails in
  // the same way.
  if (p + 1 >= cursor->End) return false;
  structure->Start = start;
  structure->Type = start[offsetof(SMBIOS_STRUCTURE, Type)];
  structure->Length = length;
  structure->Strings = reinterpret_cast<const CHAR8 *>(start + length);
  structure->StringsEnd = reinterpret_cast<const CHAR8 *>(p + 2);
  // For a 4-byte structure followed by "A\0\0", p stops at offset 5 and the next structure starts
  // at offset 7.
  cursor->Next = p + 2;
  return true;
}

const CHAR8 *SmbiosString(const SmbiosStructure *structure, UINT8 index) {
  if (!structure || index == 0) return "BadIndex";
  const CHAR8 *s = structure->Strings;
  // A set whose first byte is NUL holds no strings.
  if (s >= structure->StringsEnd || *s == 0) return "BadIndex";
  // In "A\0BC\0\0", index 2 skips "A" and returns "BC", while index 3 meets the closing NUL and
  // ends the loop. The counter cannot wrap, as it meets index at 255 at the latest.
  for (UINT8 i = 1; s < structure->StringsEnd && *s; i++) {
    if (i == index) return s;
    while (s < structure->StringsEnd && *s) s++;
    s++;
  }
  return "BadIndex";
}
