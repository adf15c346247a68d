// Which kernel-cache files are tried, in which order.
#include "kernel/kernel_cache.h"

#include "boot/boot_globals.h"
#include "boot/options.h"
#include "kernel/kernel_container.h"
#include "lib/device_path_utils.h"
#include "lib/format_unicode.h"

namespace {

constexpr CHAR16 kPrelinkedKernel[] = u"System\\Library\\PrelinkedKernels\\prelinkedkernel";
constexpr CHAR16 kKernelCache[] = u"System\\Library\\Caches\\com.orvel.kext.caches\\Startup\\kernelcache";
constexpr CHAR16 kNetworkKernelCache[] = u"x86_64\\kernelcache";
constexpr UINTN kPathUnits = 1024;

// What the attempts of one search have in common. Path is scratch space that each attempt
// overwrites.
struct Search {
  EFI_LOAD_FILE_PROTOCOL *LoadFile;
  EFI_FILE_PROTOCOL *Root;
  KernelImageInfo *Kernel;
  CHAR16 Path[kPathUnits];
};

// A format with a single %S leaves the suffix unused, which is why such callers pass null.
EFI_STATUS TryFormatted(Search *search, const CHAR16 *format, const CHAR16 *base, const CHAR16 *suffix) {
  UnicodeSPrint(search->Path, sizeof search->Path, format, base, suffix);
  return LoadKernelCacheFile(search->Path, search->LoadFile, search->Root, search->Kernel);
}

// Tries the two standard names in the format; stops at the first that loads.
EFI_STATUS TryBoth(Search *search, const CHAR16 *format, const CHAR16 *suffix) {
  EFI_STATUS status = TryFormatted(search, format, kPrelinkedKernel, suffix);
  // Any error leads to the second name, not just a missing file.
  if (EFI_ERROR(status)) status = TryFormatted(search, format, kKernelCache, suffix);
  return status;
}

// The "efi-boot-kernelcache-data" path, when it is whole inside the variable and, on a network boot, names a
// network device.
const EFI_DEVICE_PATH_PROTOCOL *ConfiguredDevicePath() {
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(gBootOptions.KernelCacheData);
  UINTN size = gBootOptions.KernelCacheDataSize;
  // The walk below has no bound of its own; it relies on this check that the path ends within the
  // variable's data.
  if (!path || !GetDevicePathSizeWithin(path, size)) return nullptr;
  if (!(gBoot.BootFlags & kBootNetwork)) return path;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !IsEndOfDevicePath(node);) {
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_MAC_ADDR_DP) return path;
    // The node length is two bytes, low byte first: 0x04, 0x01 gives 260.
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(node) +
                                                              (node->Length[0] | (node->Length[1] << 8)));
  }
  return nullptr;
}

}  // namespace

EFI_STATUS LoadKernelCache(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, KernelImageInfo *kernel) {
  if (!kernel) return EFI_INVALID_PARAMETER;
  // An explicit path is final: when it fails, no other name is tried.
  if (gBootOptions.KernelCachePath) return LoadKernelCacheFile(gBootOptions.KernelCachePath, load_file, root, kernel);

  if (const EFI_DEVICE_PATH_PROTOCOL *path = ConfiguredDevicePath()) {
    // A failure here is not reported; the search goes on with the built-in names.
    if (!EFI_ERROR(LoadKernelCacheDevicePath(path, load_file, root, kernel))) return EFI_SUCCESS;
  }
  if (gBoot.BootFlags & kBootNetwork) return LoadKernelCacheFile(kNetworkKernelCache, load_file, root, kernel);

  Search search = {load_file, root, kernel, {}};
  bool plain = (gBoot.BootFlags & kBootPlainKernelCache) != 0;
  // This starting error lets the later steps run when the plain names are not tried first.
  EFI_STATUS status = EFI_NOT_FOUND;
  // With suffix "debug" and the plain flag clear, the order is prelinkedkernel.debug,
  // kernelcache.debug, the two .development names, then the two bare names. With the flag set the
  // bare names move to the front and are not repeated at the end. When nothing loads, the caller
  // gets the status of the last attempt.
  if (plain) status = TryBoth(&search, u"%S", nullptr);
  if (EFI_ERROR(status) && gBoot.KernelCacheSuffix) status = TryBoth(&search, u"%S.%S", gBoot.KernelCacheSuffix);
  if (EFI_ERROR(status)) status = TryBoth(&search, u"%S.development", nullptr);
  if (EFI_ERROR(status) && !plain) status = TryBoth(&search, u"%S", nullptr);
  return status;
}
