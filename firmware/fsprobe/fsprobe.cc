// The file-system probe on real firmware: runs every row of the probe table on the volume it was loaded from
// and writes each answer to the debug console at port 0xE9, one line per row, then returns.
#include "common/debug_console.h"
#include "efi/loaded_image.h"
#include "efi/system_table.h"
#include "fsprobe/file_probe.h"
#include "fsprobe/probe_report.h"

extern "C" EFI_STATUS EFIAPI FsProbeMain(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
  EFI_STATUS status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded));
  if (!EFI_ERROR(status))
    status = bs->HandleProtocol(loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                reinterpret_cast<void **>(&volume));
  if (EFI_ERROR(status)) {
    DebugConsolePrint("fsprobe: no volume to probe (0x%lx)\n", status);
    return status;
  }
  for (UINTN i = 0; i < kFileProbeRowCount; i++) {
    FileProbeResult result = RunFileProbeRow(volume, kFileProbeRows[i]);
    DebugConsolePrint(kProbeRowFormat, i, result.Status, result.Detail, kFileProbeRows[i].What);
  }
  DebugConsolePrint(kProbeEndFormat, kFileProbeRowCount);
  return EFI_SUCCESS;
}
