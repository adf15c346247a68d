#include "unlock/recovery_boot.h"

#include "boot/boot_globals.h"
#include "boot/booter_directory.h"
#include "boot/command_line.h"
#include "boot/file_access.h"
#include "efi/block_io.h"
#include "graphics/boot_screen.h"
#include "lib/child_image.h"
#include "lib/device_path_utils.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/plist.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "platform/settings.h"
#include "unlock/partition_lookup.h"

namespace {

constexpr CHAR16 kRecoveryBootModeName[] = u"recovery-boot-mode";
constexpr CHAR16 kBootConfigPath[] = u"Library\\Preferences\\SystemConfiguration\\com.orvel.Boot.plist";
constexpr CHAR8 kLockedPrefix[] = "locked";
constexpr UINTN kRecoveryBootModeReadSize = 128;
constexpr UINT32 kNonVolatileAccess =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Must agree with the variable name "Boot0081", whose four hex digits are this number; "BootNext"
// holds the number, not the name.
constexpr UINT16 kRecoveryBootNumber = 0x0081;
constexpr UINT32 kLoadOptionActive = 1;
constexpr CHAR16 kRecoveryDescription[] = u"Recovery OS";
// Attributes 4 bytes, path length 2, then the description with its terminator: 12 characters of 2
// bytes make 24, so the device path starts at byte 30.
constexpr UINTN kLoadOptionHeaderSize = 4 + 2 + sizeof(kRecoveryDescription);
static_assert(kLoadOptionHeaderSize == 30);

bool gRecoveryArmed;

EFI_STATUS LoadRecoveryFrom(const EFI_DEVICE_PATH_PROTOCOL *device_path, EFI_HANDLE *image) {
  EFI_DEVICE_PATH_PROTOCOL *path = MakeFilePathNode(device_path, kRecoveryLoaderPath);
  if (!path) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = LoadChildImage(path, image);
  gFirmware.BootServices->FreePool(path);
  return status;
}

// Whether the volume's booter configuration names root_uuid as its "Root UUID".
EFI_STATUS CheckRootUuid(EFI_HANDLE handle, const CHAR8 *root_uuid) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  EFI_STATUS status = gFirmware.BootServices->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                             reinterpret_cast<void **>(&fs));
  if (EFI_ERROR(status)) return status;
  EFI_FILE_PROTOCOL *volume = nullptr;
  status = fs->OpenVolume(fs, &volume);
  if (EFI_ERROR(status)) return status;
  EFI_FILE_PROTOCOL *directory = nullptr;
  status = SelectBooterDirectory(volume, &directory);
  if (!EFI_ERROR(status)) {
    UINTN size = 0;
    void *text = nullptr;
    status = ReadWholeFile(nullptr, directory, kBootConfigPath, nullptr, &size, &text);
    if (!EFI_ERROR(status)) {
      PlistNode *config = nullptr;
      status = text ? ParsePlist(static_cast<CHAR8 *>(text), size, &config) : EFI_NOT_FOUND;
      if (!EFI_ERROR(status)) {
        const CHAR8 *uuid = PlistDictGetString(config, "Root UUID");
        status = uuid && StringCompare(uuid, root_uuid) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
        FreePlistNode(config);
      }
      if (text) FreeTrackedPool(text);
    }
    directory->Close(directory);
  }
  volume->Close(volume);
  return status;
}

// Every disk: the recovery loader whose booter configuration belongs to this boot's root.
EFI_STATUS SearchAllDisks(EFI_HANDLE *image) {
  ConnectGraphics(true, false);
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count,
                                                           &handles)) ||
      count == 0) {
    if (handles) gFirmware.BootServices->FreePool(handles);
    return EFI_NOT_FOUND;
  }
  const CHAR8 *root_uuid = PlistDictGetString(gConfigDictionary, "Root UUID");
  EFI_STATUS status = EFI_NOT_FOUND;
  for (UINTN i = 0; root_uuid && i < count; i++) {
    EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(handles[i]);
    if (!path) continue;
    EFI_HANDLE candidate = nullptr;
    status = LoadRecoveryFrom(path, &candidate);
    if (EFI_ERROR(status)) continue;
    status = CheckRootUuid(handles[i], root_uuid);
    if (!EFI_ERROR(status)) {
      *image = candidate;
      break;
    }
    gFirmware.BootServices->UnloadImage(candidate);
  }
  gFirmware.BootServices->FreePool(handles);
  return status;
}

}  // namespace

EFI_STATUS FindRecoveryLoader(EFI_HANDLE *image) {
  if (!image) return EFI_INVALID_PARAMETER;
  UINT32 number = 0;
  if (EFI_ERROR(GetGptPartitionNumber(gBoot.BootDevicePath, &number))) return EFI_NOT_FOUND;
  bool encrypted = (gBoot.BootFlags & kBootEncryptedRoot) != 0;
  EFI_HANDLE partition = nullptr;
  // With the boot partition numbered 2, an encrypted root looks on partition 2 itself and a plain
  // one on partition 3.
  if (EFI_ERROR(FindPartitionHandle(gBoot.BootDevicePath, encrypted ? number : number + 1, &partition)))
    return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL *partition_path = HandleDevicePath(partition);
  if (partition_path && !EFI_ERROR(LoadRecoveryFrom(partition_path, image))) return EFI_SUCCESS;
  if (!encrypted) return EFI_NOT_FOUND;
  return SearchAllDisks(image);
}

void SetRecoveryBootMode(const CHAR8 *value, UINTN length, UINT32 attributes) {
  UINT8 current[kRecoveryBootModeReadSize];
  ZeroMemory(current, sizeof(current));
  UINTN size = sizeof(current);
  UINT32 current_attributes = 0;
  EFI_STATUS status = gFirmware.RuntimeServices->GetVariable(kRecoveryBootModeName, &kOrvelBootVariableGuid,
                                                         &current_attributes, &size, current);
  if (!EFI_ERROR(status) && StringCompareN(reinterpret_cast<const CHAR8 *>(current), kLockedPrefix, sizeof(kLockedPrefix) - 1) == 0)
    return;
  status = gFirmware.RuntimeServices->SetVariable(kRecoveryBootModeName, &kOrvelBootVariableGuid, attributes, length,
                                              const_cast<CHAR8 *>(value));
  // Firmware keeps a variable's attributes: a volatile mode replaces a stored one only after a delete.
  if (status == EFI_INVALID_PARAMETER && length && !EFI_ERROR(gFirmware.RuntimeServices->SetVariable(
                                                        kRecoveryBootModeName, &kOrvelBootVariableGuid, 0, 0, nullptr)))
    gFirmware.RuntimeServices->SetVariable(kRecoveryBootModeName, &kOrvelBootVariableGuid, attributes, length,
                                       const_cast<CHAR8 *>(value));
}

EFI_STATUS ArmRecoveryBoot(LoginUI *, void *, UINTN, UINTN) {
  EFI_DEVICE_PATH_PROTOCOL *path = MakeFilePathNode(gBoot.BootDevicePath, kRecoveryLoaderPath);
  if (!path) return EFI_OUT_OF_RESOURCES;
  UINTN path_size = GetDevicePathSize(path);
  UINTN option_size = kLoadOptionHeaderSize + path_size;
  UINT8 *option = path_size && path_size <= 0xFFFF ? static_cast<UINT8 *>(AllocateTrackedPool(option_size)) : nullptr;
  if (!option) {
    gFirmware.BootServices->FreePool(path);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 attributes = kLoadOptionActive;
  UINT16 path_length = static_cast<UINT16>(path_size);
  __builtin_memcpy(option, &attributes, sizeof(attributes));
  __builtin_memcpy(option + 4, &path_length, sizeof(path_length));
  __builtin_memcpy(option + 6, kRecoveryDescription, sizeof(kRecoveryDescription));
  __builtin_memcpy(option + kLoadOptionHeaderSize, path, path_size);
  gFirmware.BootServices->FreePool(path);

  EFI_STATUS status = gFirmware.RuntimeServices->SetVariable(u"Boot0081", &EFI_GLOBAL_VARIABLE, kNonVolatileAccess,
                                                         option_size, option);
  FreeTrackedPool(option);
  if (EFI_ERROR(status)) return status;
  UINT16 next = kRecoveryBootNumber;
  status = gFirmware.RuntimeServices->SetVariable(u"BootNext", &EFI_GLOBAL_VARIABLE, kNonVolatileAccess, sizeof(next),
                                                  &next);
  if (EFI_ERROR(status)) return status;
  gRecoveryArmed = true;
  SetRecoveryBootMode("fde-recovery", 12, kNonVolatileAccess);
  return EFI_SUCCESS;
}

bool RecoveryBootArmed() { return gRecoveryArmed; }

void DisarmRecoveryBoot() {
  if (!gRecoveryArmed) return;
  if (!EFI_ERROR(gFirmware.RuntimeServices->SetVariable(u"BootNext", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr)))
    SetRecoveryBootMode(nullptr, 0, 0);
  gRecoveryArmed = false;
}

void ResetRecoveryBootState() { gRecoveryArmed = false; }
