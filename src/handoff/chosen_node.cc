#include "handoff/chosen_node.h"

#include "boot/boot_globals.h"
#include "diag/entropy_seed.h"
#include "diag/performance_records.h"
#include "handoff/acpi_lookup.h"
#include "kernel/kernel_container.h"
#include "lib/device_path_utils.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/secure_zero.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "lib/utf.h"
#include "platform/netboot_info.h"

namespace {

constexpr UINTN kFacsSignatureOffset = offsetof(ACPI_FACS, HardwareSignature);

UINT8 gRandomSeed[kRandomSeedSize];

ORVEL_NETBOOT_INFO_PROTOCOL *FindNetBootInfo() {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  if (!bs) return nullptr;
  void *protocol = nullptr;
  EFI_HANDLE device = gBoot.LoadedImage ? gBoot.LoadedImage->DeviceHandle : nullptr;
  if (device && !EFI_ERROR(bs->HandleProtocol(device, &gOrvelNetBootInfoProtocolGuid, &protocol)) && protocol)
    return static_cast<ORVEL_NETBOOT_INFO_PROTOCOL *>(protocol);
  protocol = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&gOrvelNetBootInfoProtocolGuid, nullptr, &protocol)) && protocol)
    return static_cast<ORVEL_NETBOOT_INFO_PROTOCOL *>(protocol);
  return nullptr;
}

// One signature for both reply getters, so AddReply can serve DHCP and BSDP alike.
typedef EFI_STATUS(EFIAPI *GetReply)(ORVEL_NETBOOT_INFO_PROTOCOL *, UINTN *, VOID *);

// Asks for the size, then for the reply; the reply's buffer stays with the tree until it is flattened.
bool AddReply(DTNode *chosen, ORVEL_NETBOOT_INFO_PROTOCOL *info, GetReply get, const CHAR8 *name) {
  UINTN size = 0;
  // Only "buffer too small" with a non-zero size means there is a reply to fetch. The upper limit
  // is there because a property's length has 32 bits.
  if (get(info, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size == 0 || size > 0xFFFFFFFFu) return false;
  void *buffer = AllocateTrackedPool(size);
  if (!buffer) return false;
  // The second call may overwrite size, so the allocated amount is kept to refuse a reported
  // length that runs past the buffer.
  UINTN capacity = size;
  if (EFI_ERROR(get(info, &size, buffer)) || size > capacity ||
      !DTAddProperty(chosen, name, static_cast<UINT32>(size), buffer, false)) {
    // No property refers to the buffer on this path, so it can be released here.
    FreeTrackedPool(buffer);
    return false;
  }
  return true;
}

}  // namespace

void AddBootFileProperties(DTNode *chosen, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  CHAR8 *boot_file = gKernelCachePath ? DupUtf8FromUtf16(gKernelCachePath) : nullptr;
  // Copied into the tree, which is why the string can be freed right after. A missing path, a
  // failed conversion and a refused property all end in the same fatal error.
  if (!boot_file || !DTAddProperty(chosen, "boot-file", static_cast<UINT32>(StringSize(boot_file)), boot_file, true))
    FatalError("could not determine boot-file property or out of memory\n");
  FreeTrackedPool(boot_file);
  if (gBoot.BootDevicePath)
    DTAddProperty(chosen, "boot-device-path", static_cast<UINT32>(GetDevicePathSize(gBoot.BootDevicePath)),
                  gBoot.BootDevicePath, false);
  if (loaded_image && loaded_image->FilePath)
    DTAddProperty(chosen, "boot-file-path", static_cast<UINT32>(GetDevicePathSize(loaded_image->FilePath)),
                  loaded_image->FilePath, false);
  // kernelCacheChecksum is a pointer, null when there is no checksum; the tree refers to the four
  // bytes it points to.
  if (kernelCacheChecksum) DTAddProperty(chosen, "boot-kernelcache-adler32", sizeof(UINT32), kernelCacheChecksum, false);
}

void AddNetworkReplies() {
  DTNode *chosen = DTLookup("/chosen", true);
  if (!chosen) FatalError("Could not create chosen node\n");
  ORVEL_NETBOOT_INFO_PROTOCOL *info = FindNetBootInfo();
  if (!info) return;
  // The BSDP reply is only asked for once the DHCP reply has been added.
  if (AddReply(chosen, info, info->GetDhcpResponse, "dhcp-response"))
    AddReply(chosen, info, info->GetBsdpResponse, "bsdp-response");
}

void AddCommandLineAndSeed(DTNode *chosen, const CHAR8 *command_line) {
  if (command_line) DTAddProperty(chosen, "boot-args", static_cast<UINT32>(StringSize(command_line)), command_line, false);
  PerfMark("Start RandomSeed");
  FillEntropySeed(gRandomSeed, sizeof gRandomSeed);
  PerfMark("End RandomSeed");
  // The property refers to gRandomSeed itself, so the array must stay untouched until the tree is
  // flattened.
  DTAddProperty(chosen, "random-seed", sizeof gRandomSeed, gRandomSeed, false);
}

void AddMachineSignature(DTNode *chosen) {
  const ACPI_FACS *facs = FindAcpiFacs();
  if (!facs) return;
  // Points straight into the firmware's FACS. FindAcpiFacs has already checked that its length
  // covers these four bytes.
  DTAddProperty(chosen, "machine-signature", sizeof(UINT32), reinterpret_cast<const UINT8 *>(facs) + kFacsSignatureOffset,
                false);
}

void WipeRandomSeed() { SecureZeroMemory(gRandomSeed, sizeof gRandomSeed); }
