#include "loginwindow/firmware_pictures.h"

#include "lib/firmware_services.h"
#include "lib/format_ascii.h"
#include "lib/memory_utils.h"
#include "lib/pool.h"
#include "lib/string_utils.h"
#include "lib/utf.h"
#include "ui/drawing/screen.h"
#include "ui/resources/firmware_file.h"
#include "ui/resources/image_decode.h"
#include "ui/resources/name_guid.h"

namespace {

// Read once and kept for the rest of the boot.
UINT8 *gGuidList;
// In bytes, not entries; set and cleared together with gGuidList.
UINTN gGuidListLength;

EFI_STATUS ReadGuidList() {
  // Only success is remembered: after a failure the pointer is still null and the next lookup
  // tries the file again.
  if (gGuidList) return EFI_SUCCESS;
  static const CHAR8 kName[] = "GuidList";
  EFI_GUID file;
  // The GUID is made from the 8 characters alone, without the NUL.
  EFI_STATUS status = MakeNameGuid(&file, kName, sizeof(kName) - 1);
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;
  VOID *data = nullptr;
  UINTN length = 0;
  if (EFI_ERROR(DUReadFirmwareFile(&file, &data, &length)) || !data) return EFI_NOT_FOUND;
  gGuidList = static_cast<UINT8 *>(data);
  gGuidListLength = length;
  return EFI_SUCCESS;
}

EFI_STATUS DecodeFile(const EFI_GUID *file, BOOLEAN scaleUp, DUPixel **pixels, UINTN *pixelBytes, DUSize *imageSize) {
  VOID *data = nullptr;
  UINTN length = 0;
  EFI_STATUS status = DUReadFirmwareFile(file, &data, &length);
  if (EFI_ERROR(status)) return status;
  status = DUDecodeImage(data, length, pixels, pixelBytes, imageSize, scaleUp);
  gFirmware.BootServices->FreePool(data);
  return status;
}

// The variant for the scale factor: "<name>_<factor>x".
EFI_STATUS LoadDenseVariant(const EFI_GUID *guid, UINT32 factor, DUPixel **pixels, UINTN *pixelBytes, DUSize *imageSize) {
  CHAR16 name[kGuidListNameUnits + 1];
  EFI_STATUS status = LookupGuidListName(name, kGuidListNameUnits + 1, guid);
  if (EFI_ERROR(status)) return status;
  // A unit takes up to 3 bytes, so 32 units need 96 and the NUL makes 97.
  CHAR8 name8[3 * kGuidListNameUnits + 1];
  Utf16ToUtf8(name, WideLength(name), name8, sizeof(name8), 0);
  // The 16 extra bytes hold the underscore, the digits of the factor and the x, so the longest
  // name still fits.
  CHAR8 variant[sizeof(name8) + 16];
  UINTN length = FormatToBufferSized(variant, sizeof(variant), "%s_%dx", name8, factor);
  EFI_GUID file;
  status = MakeNameGuid(&file, variant, length);
  if (EFI_ERROR(status)) return status;
  return DecodeFile(&file, false, pixels, pixelBytes, imageSize);
}

}  // namespace

void ForgetGuidList() {
  // Firmware pool of a machine that may be gone already: only forgotten.
  gGuidList = nullptr;
  gGuidListLength = 0;
}

EFI_STATUS LookupGuidListName(CHAR16 *name, UINTN size, const EFI_GUID *guid) {
  if (!name || !guid || size < 3) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(ReadGuidList())) return EFI_NOT_FOUND;
  // Only whole entries are read: with 200 bytes the offsets 0 and 80 qualify, while 160 + 80 is
  // past the end.
  for (UINTN at = 0; at + kGuidListEntrySize <= gGuidListLength; at += kGuidListEntrySize) {
    const UINT8 *entry = gGuidList + at;
    // An entry is 16 bytes of GUID followed by 32 two-byte units, low byte first, 80 bytes in all.
    const UINT8 *units = entry + sizeof(EFI_GUID);
    // Units are read byte-wise: the file gives no alignment.
    auto unit = [units](UINTN i) { return static_cast<CHAR16>(units[2 * i] | (units[2 * i + 1] << 8)); };
    // An empty name ends the table, even if that entry's GUID would match.
    if (unit(0) == 0) break;
    if (CompareMemory(entry, guid, sizeof(EFI_GUID)) != 0) continue;
    UINTN n = 0;
    // The second condition keeps one unit for the NUL. A name that does not fit is cut and still
    // reported as found; one that fills all 32 units has no NUL in the table and stops at the
    // first condition.
    while (n < kGuidListNameUnits && n + 1 < size && unit(n) != 0) {
      name[n] = unit(n);
      n++;
    }
    name[n] = 0;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS LoadFirmwareImageByGuid(const EFI_GUID *guid, DUPixel **pixels, UINTN *pixelBytes, DUSize *imageSize) {
  if (!guid || !pixels || !pixelBytes || !imageSize) return EFI_INVALID_PARAMETER;
  UINT32 factor = DUGetImageScaleFactor();
  // A factor of 1 skips the table altogether. Whatever goes wrong with the variant is dropped
  // here, so the caller sees only the status of the base picture.
  if (factor >= 2 && !EFI_ERROR(LoadDenseVariant(guid, factor, pixels, pixelBytes, imageSize))) return EFI_SUCCESS;
  return DecodeFile(guid, true, pixels, pixelBytes, imageSize);
}
