#include "handoff/firmware_features.h"

#include "lib/firmware_services.h"
#include "platform/settings.h"

namespace {

EFI_STATUS ReadWord(const CHAR16 *name, UINT32 *value) {
  EFI_RUNTIME_SERVICES *rt = gFirmware.RuntimeServices;
  if (!rt) return EFI_NOT_FOUND;
  UINTN size = sizeof(*value);
  UINT32 attributes = 0;
  EFI_STATUS status = rt->GetVariable(name, &kOrvelFirmwareVariableGuid,
                                      &attributes, &size, value);
  if (EFI_ERROR(status)) return status;
  return size == sizeof(*value) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS ReadFirmwareFeatures(UINT32 *features) {
  if (!features) return EFI_INVALID_PARAMETER;
  *features = 0;
  UINT32 value = 0, mask = 0;
  if (EFI_ERROR(ReadWord(u"FirmwareFeatures", &value)) || EFI_ERROR(ReadWord(u"FirmwareFeaturesMask", &mask)))
    return EFI_NOT_FOUND;
  *features = value & mask;
  return EFI_SUCCESS;
}

bool FirmwareFeatureSet(UINT32 bit) {
  UINT32 features = 0;
  return !EFI_ERROR(ReadFirmwareFeatures(&features)) && (features & bit) != 0;
}
