#include "boot/booter_directory.h"

#include "lib/console.h"

namespace {

enum : UINTN { kR, kP, kS, kRingSize };

const CHAR16 *const kBooterDirectoryNames[kRingSize] = {u"com.orvel.boot.R", u"com.orvel.boot.P", u"com.orvel.boot.S"};

}  // namespace

EFI_STATUS SelectBooterDirectory(EFI_FILE_PROTOCOL *root, EFI_FILE_PROTOCOL **chosen) {
  if (!root || !chosen) return EFI_INVALID_PARAMETER;
  *chosen = nullptr;
  EFI_FILE_PROTOCOL *dirs[kRingSize] = {};
  UINTN present = 0;
  for (UINTN i = 0; i < kRingSize; i++) {
    if (EFI_ERROR(root->Open(root, &dirs[i], kBooterDirectoryNames[i], EFI_FILE_MODE_READ, 0))) dirs[i] = nullptr;
    if (dirs[i]) present++;
  }

  // The directory written last is the one after the other present one in the ring; with all three present
  // the ring gives no answer and R is taken.
  UINTN pick = kRingSize;
  if (present == 3) {
    ConsolePrint("WARNING: all of R,P,S exist: booting from 'R'\n");
    pick = kR;
  } else if (present == 2) {
    for (UINTN i = 0; i < kRingSize; i++)
      if (dirs[i] && dirs[(i + kRingSize - 1) % kRingSize]) pick = i;
  } else if (present == 1) {
    for (UINTN i = 0; i < kRingSize; i++)
      if (dirs[i]) pick = i;
  }

  for (UINTN i = 0; i < kRingSize; i++)
    if (dirs[i] && i != pick) dirs[i]->Close(dirs[i]);
  if (pick == kRingSize) return EFI_NOT_FOUND;
  *chosen = dirs[pick];
  return EFI_SUCCESS;
}
