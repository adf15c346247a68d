// Finding ACPI tables through the root pointer the firmware publishes in its configuration table.
#pragma once

#include "efi/acpi_tables.h"

// The RSDP: the ACPI 2.0 configuration table as soon as it is seen, else the last ACPI 1.0 one; null for none.
const ACPI_RSDP *FindAcpiRootPointer();

// The first table with the signature ("FACP" is AcpiSignature32('F','A','C','P')). An RSDP of revision 0 is
// walked through its RSDT, revision 2 and later through the XSDT; revision 1 finds nothing. Null when absent,
// or when the root table is missing, has the wrong signature or an implausible length. A table whose Length
// does not cover its 36-byte header is passed over: none of its fields can be trusted.
const ACPI_SDT_HEADER *FindAcpiTable(UINT32 signature);

// The FACS the FACP names (its 64-bit field from revision 3 on when filled, else the 32-bit one), when its
// own Length covers the hardware signature; null otherwise.
const ACPI_FACS *FindAcpiFacs();

// Reads a little-endian field of a firmware table, which need not be aligned.
template <class T>
inline T ReadTableField(const void *base, UINTN offset) {
  T value;
  __builtin_memcpy(&value, static_cast<const UINT8 *>(base) + offset, sizeof(value));
  return value;
}
