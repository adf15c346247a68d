// A stand-in for the maker's firmware recovery application: the companion serves it from its firmware volume,
// and all it does is say on the console that it was started, and from where, then return to the loader.
#include "efi/device_path.h"
#include "efi/loaded_image.h"
#include "efi/simple_text_out.h"
#include "efi/system_table.h"

extern "C" EFI_STATUS EFIAPI RecoveryAppMain(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  const bool from_volume =
      !EFI_ERROR(st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded))) &&
      loaded->FilePath && loaded->FilePath->Type == MEDIA_DEVICE_PATH && loaded->FilePath->SubType == MEDIA_PIWG_FW_FILE_DP;
  st->ConOut->OutputString(st->ConOut, from_volume ? u"firmware recovery application: started from its volume file\r\n"
                                                   : u"firmware recovery application: started\r\n");
  return EFI_SUCCESS;
}
