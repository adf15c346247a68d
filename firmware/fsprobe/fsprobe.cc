// The file-system probe on real firmware: runs every row of the probe table on the volume it was loaded from
// and writes each answer to the debug console at port 0xE9, one line per row, then returns.
#include <stdarg.h>

#include "arch/arch.h"
#include "efi/loaded_image.h"
#include "efi/system_table.h"
#include "fsprobe/file_probe.h"
#include "fsprobe/probe_report.h"
#include "lib/format_ascii.h"

namespace {

constexpr UINT16 kDebugPort = 0xE9;

void DebugLog(const CHAR8 *format, ...) {
  CHAR8 line[200];
  va_list args;
  va_start(args, format);
  FormatToBufferN(line, sizeof(line), format, args);
  va_end(args);
  for (const CHAR8 *p = line; *p; p++) ArchOut8(kDebugPort, static_cast<UINT8>(*p));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FsProbeMain(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
  EFI_STATUS status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded));
  if (!EFI_ERROR(status))
    status = bs->HandleProtocol(loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                reinterpret_cast<void **>(&volume));
  if (EFI_ERROR(status)) {
    DebugLog("fsprobe: no volume to probe (0x%lx)\n", status);
    return status;
  }
  for (UINTN i = 0; i < kFileProbeRowCount; i++) {
    FileProbeResult result = RunFileProbeRow(volume, kFileProbeRows[i]);
    DebugLog(kProbeRowFormat, i, result.Status, result.Detail, kFileProbeRows[i].What);
  }
  DebugLog(kProbeEndFormat, kFileProbeRowCount);
  return EFI_SUCCESS;
}
