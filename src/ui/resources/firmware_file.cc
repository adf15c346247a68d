#include "ui/resources/firmware_file.h"

#include "efi/firmware_volume.h"
#include "lib/firmware_services.h"

EFI_STATUS DUReadFirmwareFile(const EFI_GUID *fileGuid, VOID **data, UINTN *length) {
  if (!fileGuid || !data || !length) return EFI_INVALID_PARAMETER;
  *data = nullptr;
  *length = 0;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs) return EFI_NOT_READY;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;
  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count && status == EFI_NOT_FOUND; i++) {
    VOID *fv = nullptr, *dispatch = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME_DISPATCH_PROTOCOL_GUID, &dispatch))) continue;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &fv)) || !fv) continue;
    EFI_FIRMWARE_VOLUME_PROTOCOL *volume = static_cast<EFI_FIRMWARE_VOLUME_PROTOCOL *>(fv);
    VOID *buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    status = volume->ReadSection(volume, fileGuid, EFI_SECTION_RAW, 0, &buffer, &size, &authentication);
    if (!EFI_ERROR(status)) {
      *data = buffer;
      *length = size;
    }
  }
  bs->FreePool(handles);
  return status;
}
