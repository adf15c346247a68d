#include "handoff/platform_uuid.h"

#include "arch/arch.h"
#include "handoff/device_tree.h"
#include "handoff/platform_model.h"
#include "handoff/platform_nodes.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/string_utils.h"
#include "platform/settings.h"

namespace {

constexpr UINTN kUuidSize = 16;
constexpr UINT64 kRomIdentityAddress = 0xFFFFFF00;
constexpr UINT8 kRomIdentityMarker = 0xEA;
constexpr UINTN kRomSerialBytes = 6;
constexpr UINT32 kPlatformUuidAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Early boards whose SMBIOS uuid is not unique; theirs is made from the ROM's serial bytes.
constexpr const CHAR8 *kRomUuidModels[] = {"Velbook1,1", "Velmini1,1"};

bool IsRomUuidModel(const CHAR8 *model) {
  for (const CHAR8 *candidate : kRomUuidModels)
    if (StringCompare(model, candidate) == 0) return true;
  return false;
}

bool RomUuid(UINT8 uuid[kUuidSize]) {
  UINT8 rom[1 + kRomSerialBytes];
  ArchReadFirmwareRom(kRomIdentityAddress, rom, sizeof rom);
  if (rom[0] != kRomIdentityMarker) return false;
  __builtin_memcpy(uuid, kPlatformUuidTemplate, kUuidSize);
  // The serial replaces the template's last six bytes, 10 to 15.
  __builtin_memcpy(uuid + kUuidSize - kRomSerialBytes, rom + 1, kRomSerialBytes);
  return true;
}

bool PlatformUuidVariableAbsent() {
  EFI_RUNTIME_SERVICES *rt = gFirmware.RuntimeServices;
  if (!rt) return false;
  UINT8 existing[kUuidSize];
  UINTN size = sizeof existing;
  return rt->GetVariable(u"platform-uuid", &kOrvelBootVariableGuid, nullptr, &size, existing) == EFI_NOT_FOUND;
}

}  // namespace

void StorePlatformUuid() {
  DTNode *platform = DTLookup("/efi/platform", false);
  if ((!platform || !DTFindProperty(platform, "system-id")) && PlatformUuidVariableAbsent()) {
    const CHAR8 *model = PlatformModelName();
    UINT8 uuid[kUuidSize];
    bool have = false;
    if (IsRomUuidModel(model)) {
      have = RomUuid(uuid);
    } else if (gPlatformMemoryConfig.SystemUuidValid) {
      __builtin_memcpy(uuid, gPlatformMemoryConfig.SystemUuid, kUuidSize);
      have = true;
    }
    if (have)
      gFirmware.RuntimeServices->SetVariable(u"platform-uuid", &kOrvelBootVariableGuid, kPlatformUuidAttributes,
                                             kUuidSize, uuid);
  }
  gPlatformMemoryConfig.SystemUuidValid = false;
  ZeroMemory(gPlatformMemoryConfig.SystemUuid, sizeof gPlatformMemoryConfig.SystemUuid);
}
