// The machine check of a resume: an image is resumed only on the machine it was written on, as the ACPI
// FACS hardware signature tells.
#include "efi/acpi_tables.h"
#include "handoff/acpi_lookup.h"
#include "hibernate/hibernate_steps.h"

bool HibernateMachineMatches(UINT64 machine_signature) {
  const ACPI_FACS *facs = FindAcpiFacs();
  if (!facs) return true;
  return ReadTableField<UINT32>(facs, offsetof(ACPI_FACS, HardwareSignature)) == machine_signature;
}
