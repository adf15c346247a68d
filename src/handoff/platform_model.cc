/*
 * Works out the machine's model name once and keeps it in a static buffer that callers get a
 * pointer to. A device-tree property is tried first, then the DSDT reached through the FADT, then
 * a fixed word. The tree has to be filled before the first call, because a fallback name is cached
 * like any other.
 */
#include "handoff/platform_model.h"

#include "handoff/acpi_lookup.h"
#include "handoff/device_tree.h"
#include "lib/format_ascii.h"
#include "lib/memory_utils.h"
#include "lib/string_utils.h"
#include "lib/utf.h"

namespace {

constexpr UINT8 kFacpRevisionWithWideDsdt = 3;
constexpr UINTN kOemTableIdLength = 8;

CHAR8 gModelName[kPlatformModelNameSize];
bool gModelNameKnown;

bool ModelFromPlatformNode() {
  DTNode *platform = DTLookup("/efi/platform", false);
  DTProperty *model = platform ? DTFindProperty(platform, "Model") : nullptr;
  if (!model || !model->Value || model->Length < sizeof(CHAR16)) return false;
  // Copied out so that the units are aligned and a missing NUL cannot run past the value.
  CHAR16 wide[kPlatformModelNameSize];
  UINTN units = model->Length / sizeof(CHAR16);
  if (units > kPlatformModelNameSize) units = kPlatformModelNameSize;
  __builtin_memcpy(wide, model->Value, units * sizeof(CHAR16));
  UINTN count = 0;
  while (count < units && wide[count]) count++;
  Utf16ToUtf8(wide, count, gModelName, sizeof gModelName, 0);
  // An empty name counts as none, which lets the caller go on to the DSDT.
  return gModelName[0] != 0;
}

bool ModelFromDsdt() {
  const ACPI_SDT_HEADER *facp = FindAcpiTable(ACPI_FADT_SIGNATURE);
  if (!facp) return false;
  const UINT32 length = ReadTableField<UINT32>(facp, offsetof(ACPI_SDT_HEADER, Length));
  const UINT8 revision = ReadTableField<UINT8>(facp, offsetof(ACPI_SDT_HEADER, Revision));
  UINT64 dsdt = 0;
  // Older tables give a 32-bit DSDT address. From revision 3 on only the 64-bit field is read, and
  // a zero there is not replaced by the narrow one.
  if (revision < kFacpRevisionWithWideDsdt) {
    if (length >= offsetof(ACPI_FADT, Dsdt) + sizeof(UINT32)) dsdt = ReadTableField<UINT32>(facp, offsetof(ACPI_FADT, Dsdt));
  } else if (length >= offsetof(ACPI_FADT, XDsdt) + sizeof(UINT64)) {
    dsdt = ReadTableField<UINT64>(facp, offsetof(ACPI_FADT, XDsdt));
  }
  if (!dsdt) return false;
  const void *table = reinterpret_cast<const void *>(static_cast<UINTN>(dsdt));
  // The name comes from the header: a DSDT too short to hold one names nothing.
  if (ReadTableField<UINT32>(table, offsetof(ACPI_SDT_HEADER, Length)) < sizeof(ACPI_SDT_HEADER)) return false;
  CHAR8 id[kOemTableIdLength + 1] = {};
  __builtin_memcpy(id, static_cast<const UINT8 *>(table) + offsetof(ACPI_SDT_HEADER, OemTableId), kOemTableIdLength);
  // The formatting below stops at the first NUL, so "AB CD   " contributes just "AB".
  for (UINTN i = 0; i < kOemTableIdLength; i++)
    if (id[i] == ' ') id[i] = 0;
  const UINT32 oem_revision = ReadTableField<UINT32>(table, offsetof(ACPI_SDT_HEADER, OemRevision));
  // An OEM revision of 0x00020001 adds "2,1".
  FormatToBufferSized(gModelName, sizeof gModelName, "%s%d,%d", id, oem_revision >> 16, oem_revision & 0xFFFF);
  return true;
}

}  // namespace

const CHAR8 *PlatformModelName() {
  if (gModelNameKnown) return gModelName;
  ZeroMemory(gModelName, sizeof gModelName);
  if (!ModelFromPlatformNode() && !ModelFromDsdt()) StringCopy(gModelName, "ACPI");
  gModelNameKnown = true;
  return gModelName;
}

// Only the flag is cleared: the old text stays readable until the next PlatformModelName call
// rewrites the same buffer.
void ForgetPlatformModelName() { gModelNameKnown = false; }
