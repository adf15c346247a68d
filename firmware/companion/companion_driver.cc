// The companion as a firmware driver (companion-driver.efi, a boot-service driver): started by the firmware's
// boot manager from "Driver0000" on every start after the one that wrote it (driver_option.h), before any boot
// option. It sets the machine up as the companion application does but boots nothing and stays resident, so that
// a loader the firmware starts itself (a "BootNext" into the recovery system) finds the maker's protocols.
#include "companion/firmware_tables_report.h"
#include "companion/machine_setup.h"
#include "companion/serial_port.h"
#include "lib/driver_lib.h"

namespace {

EFI_EVENT gTablesEvent;

// The list the loader was handed is complete only when it leaves the firmware.
VOID EFIAPI ReportTablesAtExit(EFI_EVENT, VOID *context) {
  ReportFirmwareTables(static_cast<const EFI_SYSTEM_TABLE *>(context));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CompanionDriverMain(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *st) {
  EfiInitializeDriverLib(image_handle, st);
  // Driver options run before the firmware connects its consoles: this line goes to the UART itself.
  SerialPortLine("companion: starting as a firmware driver");
  MachineBoot boot = {};
  SetUpMachine(image_handle, st, nullptr, &boot, true);
  st->BootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, ReportTablesAtExit, st, &gTablesEvent);
  return EFI_SUCCESS;
}
