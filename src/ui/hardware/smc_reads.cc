#include "ui/hardware/smc_reads.h"

#include "lib/firmware_services.h"
#include "lib/ui_error_log.h"

EFI_STATUS LWSmcValueForKey(SMC_KEY key, UINT32 size, VOID *buffer) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs) return EFI_NOT_READY;
  ORVEL_SMC_IO_PROTOCOL *smc = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&gOrvelSmcIoProtocolGuid, nullptr, reinterpret_cast<VOID **>(&smc));
  if (EFI_ERROR(status) || !smc) {
    UI_ERROR_LOG("gBS->LocateProtocol for gOrvelSmcIoProtocolGuid failed: %d", status);
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  return smc->SmcReadValue(key, size, buffer);
}

UINTN LWSmcUINT8ForKey(SMC_KEY key, UINT8 *out) {
  if (!out) return UI_ERROR_LOG("out is NULL");
  if (EFI_ERROR(LWSmcValueForKey(key, 1, out)))
    return UI_ERROR_LOG("smcProtocol->SmcReadValue failed for key '%c%c%c%c'", SmcKeyChar(key, 0), SmcKeyChar(key, 1),
                        SmcKeyChar(key, 2), SmcKeyChar(key, 3));
  return 0;
}

UINT8 LWIsBatteryPowered() {
  UINT8 value = 0;
  if (LWSmcUINT8ForKey(SmcKey("BATP"), &value) != 0) {
    UI_ERROR_LOG("Failure to get SMC Key: BATP");
    return 0;
  }
  return value;
}
