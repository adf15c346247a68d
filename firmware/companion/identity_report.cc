#include "companion/identity_report.h"

#include "lib/console.h"
#include "platform/settings.h"

namespace {

void ReportVariable(const EFI_SYSTEM_TABLE *st, const CHAR16 *name, const char *label) {
  UINT8 value[64];
  UINTN size = sizeof value;
  if (EFI_ERROR(st->RuntimeServices->GetVariable(name, &kOrvelFirmwareVariableGuid, nullptr, &size, value))) {
    ConsolePrint("companion: no firmware variable %s\n", label);
    return;
  }
  constexpr char kDigits[] = "0123456789abcdef";
  char hex[2 * sizeof value + 1];
  for (UINTN i = 0; i < size; i++) {
    hex[2 * i] = kDigits[value[i] >> 4];
    hex[2 * i + 1] = kDigits[value[i] & 0xF];
  }
  hex[2 * size] = '\0';
  ConsolePrint("companion: firmware variable %s (%ld bytes): %s\n", label, size, hex);
}

}  // namespace

void ReportPlatformIdentity(const EFI_SYSTEM_TABLE *st) {
  ReportVariable(st, u"ROM", "ROM");
  ReportVariable(st, u"MLB", "MLB");
}
