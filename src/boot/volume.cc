#include "boot/volume.h"

#include "handoff/device_tree.h"

#include "boot/boot_globals.h"
#include "boot/booter_directory.h"
#include "diag/performance_records.h"
#include "lib/console.h"
#include "lib/device_path_text.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/tracked_memory.h"

namespace {

const CHAR16 kKernelAtRoot[] = u"System\\Library\\Kernels\\kernel";
const CHAR16 kWipeKeyFile[] = u"EncryptedRoot.plist.wipekey";

bool IsSeparator(CHAR16 c) { return c == u'/' || c == u'\\'; }

// The load options without their leading tabs and blanks, in a new buffer with room for a NUL. The firmware's
// size need not be even; the NUL goes at the last even offset within the copied bytes.
CHAR16 *CopyLoadOptions(const EFI_LOADED_IMAGE_PROTOCOL *image) {
  const UINT8 *options = static_cast<const UINT8 *>(image->LoadOptions);
  UINTN size = options ? image->LoadOptionsSize : 0;
  UINTN skip = 0;
  while (skip + 2 <= size) {
    UINT16 unit = static_cast<UINT16>(options[skip] | (options[skip + 1] << 8));
    if (unit != u'\t' && unit != u' ') break;
    skip += 2;
  }
  UINTN remaining = size - skip;
  UINT8 *copy = static_cast<UINT8 *>(AllocateTrackedPool(remaining + sizeof(CHAR16)));
  if (!copy) FatalError("Could not get boot args\n");
  if (remaining) __builtin_memcpy(copy, options + skip, remaining);
  UINTN end = remaining & ~UINTN(1);
  copy[end] = 0;
  copy[end + 1] = 0;
  return reinterpret_cast<CHAR16 *>(copy);
}

// With neither a kernel at the volume root nor a booter directory, an encrypted root announces itself by its key
// file in the loader's own directory, which then acts as the root. A loader at the volume root has the volume
// itself for its directory: cutting "\quarn.efi" at its separator leaves an empty name, which the FAT driver
// refuses.
void ProbeLoaderDirectory(EFI_FILE_PROTOCOL *volume) {
  CHAR16 *text = DevicePathToText(gBoot.LoadedImage->FilePath);
  if (!text) return;
  if (IsSeparator(text[0])) {
    UINTN cut = 0;
    for (UINTN i = 0; text[i]; i++) {
      if (IsSeparator(text[i])) cut = i;
      // The text form joins file-path nodes with "/"; the volume only knows "\".
      if (text[i] == u'/') text[i] = u'\\';
    }
    EFI_FILE_PROTOCOL *directory = volume;
    if (cut > 0) {
      text[cut] = 0;
      if (EFI_ERROR(volume->Open(volume, &directory, text, EFI_FILE_MODE_READ, 0))) directory = nullptr;
    }
    if (directory) {
      EFI_FILE_PROTOCOL *key = nullptr;
      bool found = !EFI_ERROR(directory->Open(directory, &key, kWipeKeyFile, EFI_FILE_MODE_READ, 0)) && key;
      if (found) {
        key->Close(key);
        gBoot.BootFlags |= kBootEncryptedRoot;
      }
      if (directory != volume) {
        if (found) {
          gBoot.RootDirectory = directory;
          volume->Close(volume);
        } else {
          directory->Close(directory);
        }
      }
    }
  }
  gFirmware.BootServices->FreePool(text);
}

void OpenFileSystemRoot(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system) {
  EFI_FILE_PROTOCOL *volume = nullptr;
  if (EFI_ERROR(file_system->OpenVolume(file_system, &volume)) || !volume)
    FatalError("Can't open booter's root volume\n");
  gBoot.RootDirectory = volume;
  gBoot.LoadFile = nullptr;

  EFI_FILE_PROTOCOL *kernel = nullptr;
  if (!EFI_ERROR(volume->Open(volume, &kernel, kKernelAtRoot, EFI_FILE_MODE_READ, 0)) && kernel) {
    kernel->Close(kernel);
    return;
  }
  EFI_FILE_PROTOCOL *booter = nullptr;
  if (!EFI_ERROR(SelectBooterDirectory(volume, &booter))) {
    gBoot.RootDirectory = booter;
    volume->Close(volume);
    MarkBootRootActive();
    gBoot.BootFlags |= kBootEncryptedRoot;
    return;
  }
  ProbeLoaderDirectory(volume);
}

}  // namespace

// The kernel learns from "/chosen" that it boots from a booter directory.
void MarkBootRootActive() {
  DTNode *chosen = DTLookup("/chosen", true);
  if (chosen) DTAddProperty(chosen, "bootroot-active", 0, nullptr, false);
}

void OpenVolume() {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(gFirmware.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                   reinterpret_cast<void **>(&image))) ||
      !image)
    FatalError("Can not retrieve a LoadedImageProtocol handle for ImageHandle\n");
  gBoot.LoadedImage = image;

  EFI_DEVICE_PATH_PROTOCOL *device_path = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(image->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                   reinterpret_cast<void **>(&device_path))) ||
      !device_path)
    FatalError("Can not find a DevicePath handle for LoadedImage->DeviceHandle\n");
  gBoot.BootDevicePath = device_path;
  ConsolePrint("efiboot loaded from device: %D\n", device_path);
  ConsolePrint("boot file path: %D\n", image->FilePath);

  gBoot.LoadOptions = CopyLoadOptions(image);

  PerfMark("Start OpenVolume");
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system = nullptr;
  EFI_LOAD_FILE_PROTOCOL *load_file = nullptr;
  if (!EFI_ERROR(bs->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                    reinterpret_cast<void **>(&file_system))) &&
      file_system) {
    OpenFileSystemRoot(file_system);
  } else if (!EFI_ERROR(bs->HandleProtocol(image->DeviceHandle, &EFI_LOAD_FILE_PROTOCOL_GUID,
                                           reinterpret_cast<void **>(&load_file))) &&
             load_file) {
    gBoot.LoadFile = load_file;
    gBoot.RootDirectory = nullptr;
  } else {
    FatalError("Can't get a FileSystem or LoadFile handle for boot volume\n");
  }
  PerfMark("End OpenVolume");
}
