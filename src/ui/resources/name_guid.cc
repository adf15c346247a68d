#include "ui/resources/name_guid.h"

#include "efi/hash.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"

EFI_STATUS MakeNameGuid(EFI_GUID *out, const CHAR8 *name, UINTN length) {
  if (!out || (!name && length)) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs) return EFI_NOT_READY;
  EFI_HASH_SERVICE_BINDING_PROTOCOL *binding = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&EFI_HASH_SERVICE_BINDING_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&binding));
  if (EFI_ERROR(status) || !binding) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  EFI_HANDLE child = nullptr;
  status = binding->CreateChild(binding, &child);
  if (EFI_ERROR(status)) return status;
  EFI_HASH_PROTOCOL *hash = nullptr;
  status = bs->HandleProtocol(child, &EFI_HASH_PROTOCOL_GUID, reinterpret_cast<VOID **>(&hash));
  EFI_SHA1_HASH digest = {};
  EFI_HASH_OUTPUT output;
  output.Sha1Hash = &digest;
  if (!EFI_ERROR(status)) {
    // The namespace is hashed as it lies in memory.
    status = hash->Hash(hash, &EFI_HASH_ALGORITHM_SHA1, false, reinterpret_cast<const UINT8 *>(&kOrvelNameGuidNamespace),
                        sizeof(EFI_GUID), &output);
  }
  if (!EFI_ERROR(status) && length)
    status = hash->Hash(hash, &EFI_HASH_ALGORITHM_SHA1, true, reinterpret_cast<const UINT8 *>(name), length, &output);
  binding->DestroyChild(binding, child);
  if (EFI_ERROR(status)) return status;
  digest[6] = static_cast<UINT8>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<UINT8>((digest[8] & 0x3F) | 0x80);
  __builtin_memcpy(out, digest, sizeof(EFI_GUID));
  return EFI_SUCCESS;
}
