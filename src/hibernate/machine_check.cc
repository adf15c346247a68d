// The machine check of a resume: an image is resumed only on the machine it was written on, as the ACPI
// FACS hardware signature tells.
#include "efi/acpi_tables.h"
#include "handoff/acpi_lookup.h"
#include "hibernate/hibernate_steps.h"

namespace {
constexpr UINT8 kFacpRevisionWithWideFacs = 3;
}

bool HibernateMachineMatches(UINT64 machine_signature) {
  const ACPI_SDT_HEADER *facp = FindAcpiTable(ACPI_FADT_SIGNATURE);
  if (!facp) return true;
  const UINT32 length = ReadTableField<UINT32>(facp, offsetof(ACPI_SDT_HEADER, Length));
  const UINT8 revision = ReadTableField<UINT8>(facp, offsetof(ACPI_SDT_HEADER, Revision));
  UINT64 facs = 0;
  if (revision >= kFacpRevisionWithWideFacs && length >= offsetof(ACPI_FADT, XFirmwareCtrl) + sizeof(UINT64))
    facs = ReadTableField<UINT64>(facp, offsetof(ACPI_FADT, XFirmwareCtrl));
  if (!facs && length >= offsetof(ACPI_FADT, FirmwareCtrl) + sizeof(UINT32))
    facs = ReadTableField<UINT32>(facp, offsetof(ACPI_FADT, FirmwareCtrl));
  if (!facs) return true;
  const UINT32 signature =
      ReadTableField<UINT32>(reinterpret_cast<const void *>(static_cast<UINTN>(facs)), offsetof(ACPI_FACS, HardwareSignature));
  return signature == machine_signature;
}
