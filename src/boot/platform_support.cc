#include "boot/platform_support.h"

#include "boot/boot_globals.h"
#include "boot/file_access.h"
#include "boot/options.h"
#include "lib/plist.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "measure/measured_boot.h"

namespace {

// Reads the list: beside the loader (by bare name when its place cannot be named), else from the system's
// CoreServices.
EFI_STATUS ReadPlatformList(UINTN *size, void **buffer) {
  CHAR16 *beside = BesideLoaderName(gBoot.LoadFile, kPlatformSupportFileName);
  const CHAR16 *name = beside ? beside : kPlatformSupportFileName;
  EFI_STATUS status = LoadFileNearLoader(gBoot.LoadFile, gBoot.RootDirectory, name, size, buffer);
  if (EFI_ERROR(status)) {
    name = kPlatformSupportSystemPath;
    status = LoadFileNearLoader(gBoot.LoadFile, gBoot.RootDirectory, name, size, buffer);
  }
  if (!EFI_ERROR(status)) MeasureLoadedFile(name, *buffer, *size);
  if (beside) FreeTrackedPool(beside);
  return status;
}

}  // namespace

EFI_STATUS CheckPlatformSupport(const CHAR8 *board_id) {
  // Only the first three characters are compared, so longer identifiers starting with "VMM" pass
  // too, without any file access.
  if (board_id && StringCompareN(board_id, "VMM", 3) == 0) return EFI_SUCCESS;

  UINTN size = 0;
  void *text = nullptr;
  if (EFI_ERROR(ReadPlatformList(&size, &text))) return EFI_SUCCESS;
  PlistNode *root = nullptr;
  EFI_STATUS status = text ? ParsePlist(static_cast<CHAR8 *>(text), size, &root) : EFI_NOT_FOUND;
  if (text) FreeTrackedPool(text);
  if (EFI_ERROR(status)) return status;

  const PlistNode *ids = PlistDictGetOfKind(root, "SupportedBoardIds", kPlistArray);
  // The result is preset for a search without a match. A null identifier skips the loop and so
  // keeps EFI_UNSUPPORTED when the array exists.
  status = ids ? EFI_UNSUPPORTED : EFI_NOT_FOUND;
  for (const PlistNode *id = ids && board_id ? ids->Child : nullptr; id; id = id->Sibling) {
    if (id->Kind == kPlistString && id->Text && StringCompare(id->Text, board_id) == 0) {
      status = EFI_SUCCESS;
      break;
    }
  }
  FreePlistNode(root);
  return status;
}
