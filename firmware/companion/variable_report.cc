// Each line: "companion: at exit, variable NAME (attributes 0xA, N bytes): HEX", followed by ' "TEXT"' when
// every byte is printable; "companion: at exit, no variable NAME (EFI_NOT_FOUND)"; or, for one larger than 512
// bytes or unreadable, "companion: at exit, variable NAME not read (STATUS)".
#include "companion/variable_report.h"

#include "companion/serial_port.h"
#include "efi/status_names.h"
#include "lib/console.h"
#include "lib/format_ascii.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "lib/utf.h"

namespace {

constexpr UINTN kMaxReported = 8;
constexpr UINTN kMaxName = 64;
constexpr UINTN kMaxValue = 512;

struct Reported {
  EFI_GUID Guid;
  CHAR8 Name[kMaxName];
  CHAR16 WideName[kMaxName];
};

Reported gReported[kMaxReported];
UINTN gReportedCount;
EFI_RUNTIME_SERVICES *gRuntime;
EFI_EVENT gExitEvent;
UINT8 gValue[kMaxValue];  // not on the stack: the notification may run on a small one
CHAR8 gHex[2 * kMaxValue + 1];

bool Printable(const UINT8 *bytes, UINTN size) {
  for (UINTN i = 0; i < size; i++)
    if (bytes[i] < 0x20 || bytes[i] > 0x7E || bytes[i] == '"') return false;
  return size > 0;
}

VOID EFIAPI ReportAtExit(EFI_EVENT, VOID *) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (UINTN i = 0; i < gReportedCount; i++) {
    const Reported &r = gReported[i];
    UINT32 attributes = 0;
    UINTN size = sizeof gValue;
    EFI_STATUS status = gRuntime->GetVariable(r.WideName, &r.Guid, &attributes, &size, gValue);
    if (EFI_ERROR(status)) {
      const char *name = EfiStatusNameOf(status);
      SerialPortLine(status == EFI_NOT_FOUND ? "companion: at exit, no variable %s (%s)"
                                             : "companion: at exit, variable %s not read (%s)",
                     r.Name, name ? name : "error");
      continue;
    }
    for (UINTN b = 0; b < size; b++) {
      gHex[2 * b] = kDigits[gValue[b] >> 4];
      gHex[2 * b + 1] = kDigits[gValue[b] & 0xF];
    }
    gHex[2 * size] = '\0';
    CHAR8 head[128];
    FormatToBufferSized(head, sizeof head, "companion: at exit, variable %s (attributes 0x%x, %ld bytes): ", r.Name,
                        attributes, size);
    SerialPortWrite(head);
    SerialPortWrite(gHex);
    if (Printable(gValue, size)) {
      gValue[size < sizeof gValue ? size : sizeof gValue - 1] = 0;
      SerialPortWrite(" \"");
      SerialPortWrite(reinterpret_cast<const CHAR8 *>(gValue));
      SerialPortWrite("\"");
    }
    SerialPortWrite("\r\n");
  }
}

}  // namespace

EFI_STATUS ReportVariableAtExit(EFI_SYSTEM_TABLE *st, const EFI_GUID *guid, const CHAR8 *name) {
  UINTN length = StringLength(name);
  if (gReportedCount == kMaxReported || length >= kMaxName) return EFI_OUT_OF_RESOURCES;
  Reported &r = gReported[gReportedCount];
  r.Guid = *guid;
  for (UINTN i = 0; i <= length; i++) {
    r.Name[i] = name[i];
    r.WideName[i] = static_cast<UINT8>(name[i]);
  }
  if (!gExitEvent) {
    EFI_STATUS status = st->BootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, ReportAtExit, nullptr,
                                                      &gExitEvent);
    if (EFI_ERROR(status)) return status;
    gRuntime = st->RuntimeServices;
  }
  gReportedCount++;
  return EFI_SUCCESS;
}

void ReportVariableAtStart(EFI_SYSTEM_TABLE *st, const EFI_GUID *guid, const CHAR8 *name, const CHAR8 *space) {
  CHAR16 *wide = DupUtf16FromUtf8(name, StringLength(name));
  if (!wide) return;
  UINTN size = 0;
  EFI_STATUS status = st->RuntimeServices->GetVariable(wide, guid, nullptr, &size, nullptr);
  FreeTrackedPool(wide);
  if (status == EFI_BUFFER_TOO_SMALL)
    ConsolePrint("companion: at start, variable %s in %s: %ld bytes\n", name, space, size);
  else
    ConsolePrint("companion: at start, no variable %s in %s\n", name, space);
}
