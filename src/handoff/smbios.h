// Walking the SMBIOS structure table that the 2.x entry point ("_SM_") describes.
#pragma once

#include "efi/smbios_tables.h"

// The structure table: [Next, End). Next moves on as structures are taken.
struct SmbiosCursor {
  const UINT8 *Next;
  const UINT8 *End;
};

// One structure: its formatted area [Start, Start + Length) and its string set [Strings, StringsEnd), which
// ends with the set's double NUL (StringsEnd points past it).
struct SmbiosStructure {
  const UINT8 *Start;
  UINT8 Type;
  UINT8 Length;
  const CHAR8 *Strings;
  const CHAR8 *StringsEnd;
};

// A cursor at the first structure of the table named by the SMBIOS_TABLE_GUID configuration table.
// EFI_NOT_FOUND without that table, without the "_SM_" anchor, or for an empty structure table.
EFI_STATUS SmbiosOpen(SmbiosCursor *cursor);
// The structure at the cursor, and the cursor moved past its string set. False at the table end, or when the
// structure's header, formatted area or string set would run past it (the walk stops there).
bool SmbiosNextStructure(SmbiosCursor *cursor, SmbiosStructure *structure);
// The index-th string (from 1) of the structure's set, or "BadIndex" when index is 0 or beyond the set.
const CHAR8 *SmbiosString(const SmbiosStructure *structure, UINT8 index);
