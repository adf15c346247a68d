#include "boot/options.h"

#include "boot/boot_globals.h"
#include "boot/command_line.h"
#include "boot/file_access.h"
#include "lib/console.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/number_parse.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "lib/utf.h"
#include "measure/measured_boot.h"
#include "platform/settings.h"

constinit BootOptionSettings gBootOptions = {};

namespace {

constexpr UINTN kRecoveryBootModeProbeSize = 10;
constexpr UINT32 kMaxSlideIndex = 255;
// A device path the firmware hands over is short; a longer walk means a malformed path.
constexpr UINTN kMaxDevicePathBytes = 0x10000;

constexpr CHAR8 kPlistSuffix[] = ".plist";
constexpr CHAR8 kReleaseSuffix[] = "release";

bool IsWideSpace(CHAR16 c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }
bool IsLetter(CHAR16 c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The load options without leading whitespace and without a first word that names the loader itself (it
// starts with a letter, "/" or "\" and holds no "="), as a new tracked 8-bit string.
CHAR8 *LoadOptionsText(const CHAR16 *options) {
  static constexpr CHAR16 kNone[] = u"";
  if (!options) options = kNone;
  while (IsWideSpace(*options)) options++;
  if (IsLetter(*options) || *options == u'/' || *options == u'\\') {
    const CHAR16 *end = options;
    bool has_equals = false;
    while (*end && !IsWideSpace(*end)) {
      if (*end == u'=') has_equals = true;
      end++;
    }
    if (!has_equals) options = end;
  }
  return DupUtf8FromUtf16(options);
}

// A variable read whole into a new tracked buffer of its size, plus `extra` zeroed bytes. Null when it is
// absent, unreadable or memory runs out (*out_of_memory tells the last apart).
UINT8 *ReadWholeVariable(const CHAR16 *name, const EFI_GUID *vendor, UINTN extra, UINTN *size, bool *out_of_memory) {
  *size = 0;
  *out_of_memory = false;
  UINTN wanted = 0;
  if (gFirmware.RuntimeServices->GetVariable(name, vendor, nullptr, &wanted, nullptr) != EFI_BUFFER_TOO_SMALL)
    return nullptr;
  if (wanted == 0 || wanted > ~static_cast<UINTN>(0) - extra) return nullptr;
  UINT8 *data = static_cast<UINT8 *>(AllocateTrackedPool(wanted + extra));
  if (!data) {
    *out_of_memory = true;
    return nullptr;
  }
  UINTN read = wanted;
  if (EFI_ERROR(gFirmware.RuntimeServices->GetVariable(name, vendor, nullptr, &read, data)) || read > wanted) {
    FreeTrackedPool(data);
    return nullptr;
  }
  ZeroMemory(data + read, wanted + extra - read);
  *size = read;
  return data;
}

bool VariableExists(const CHAR16 *name, const EFI_GUID *vendor, UINTN probe_size) {
  UINT8 probe[kRecoveryBootModeProbeSize];
  UINTN size = probe_size <= sizeof probe ? probe_size : sizeof probe;
  EFI_STATUS status = gFirmware.RuntimeServices->GetVariable(name, vendor, nullptr, &size, probe);
  return status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL;
}

// A value out of the command line (not NUL-terminated there) as a new tracked UTF-16 string, or null.
CHAR16 *ValueToWide(const CHAR8 *value, UINTN length) {
  if (length == ~static_cast<UINTN>(0)) return nullptr;
  CHAR8 *copy = static_cast<CHAR8 *>(AllocateTrackedPool(length + 1));
  if (!copy) return nullptr;
  CopyMemory(copy, value, length);
  copy[length] = '\0';
  CHAR16 *wide = DupUtf16FromUtf8(copy, length);
  FreeTrackedPool(copy);
  return wide;
}

// "config" from the load options: the value itself on a network boot or when it is absolute, else inside the
// preferences directory; either way with ".plist". Without it, the default name. New tracked, or null.
CHAR16 *ConfigFileNameFromOptions(const CHAR8 *options, bool network) {
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  if (EFI_ERROR(FindArgument(options, "config", &value, &length))) {
    CHAR16 *name = static_cast<CHAR16 *>(AllocateTrackedPool(sizeof kConfigDirectory + sizeof kConfigFileName));
    if (name) WideAppend(WideCopy(name, network ? u"" : kConfigDirectory), kConfigFileName);
    return name;
  }
  const bool as_is = network || (length > 0 && (value[0] == '/' || value[0] == '\\'));
  constexpr CHAR8 kDirectory[] = "Library\\Preferences\\SystemConfiguration\\";
  const UINTN prefix = as_is ? 0 : sizeof kDirectory - 1;
  if (length > ~static_cast<UINTN>(0) - prefix - sizeof kPlistSuffix) return nullptr;
  const UINTN total = prefix + length + sizeof kPlistSuffix - 1;
  CHAR8 *text = static_cast<CHAR8 *>(AllocateTrackedPool(total + 1));
  if (!text) return nullptr;
  CopyMemory(text, kDirectory, prefix);
  CopyMemory(text + prefix, value, length);
  CopyMemory(text + prefix + length, kPlistSuffix, sizeof kPlistSuffix);
  CHAR16 *name = ValueToWide(text, total);
  FreeTrackedPool(text);
  return name;
}

}  // namespace

CHAR16 *BesideLoaderName(EFI_LOAD_FILE_PROTOCOL *load_file, const CHAR16 *name) {
  if (!gBoot.LoadedImage || !name) return nullptr;
  if (load_file) {
    CHAR16 *copy = static_cast<CHAR16 *>(AllocateTrackedPool(WideSize(name)));
    return copy ? WideCopy(copy, name) : nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *sibling = BuildSiblingPath(gBoot.LoadedImage->FilePath, name, true);
  if (!sibling) return nullptr;
  CHAR16 *whole = FilePathToName(sibling, true);
  FreeTrackedPool(sibling);
  return whole;
}

namespace {

// The configuration file beside the loader, else the one the load options name (or the default).
void ReadConfiguration(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR8 *options,
                       const CHAR8 **kernel_flags) {
  EFI_STATUS status = EFI_NOT_FOUND;
  if (CHAR16 *name = BesideLoaderName(load_file, kConfigFileName)) {
    status = LoadConfigPlist(load_file, root, name, kernel_flags);
    FreeTrackedPool(name);
  }
  if (!EFI_ERROR(status)) return;
  CHAR16 *name = ConfigFileNameFromOptions(options, (gBoot.BootFlags & kBootNetwork) != 0);
  if (!name) return;
  LoadConfigPlist(load_file, root, name, kernel_flags);
  FreeTrackedPool(name);
}

// "Kernel Cache" and "RAM Disk".
void ReadPathOptions(const CHAR8 *line) {
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  if (!EFI_ERROR(GetArgumentValue(line, "Kernel Cache", &value, &length))) {
    gBootOptions.KernelCachePath = ValueToWide(value, length);
    for (CHAR16 *c = gBootOptions.KernelCachePath; c && *c; c++)
      if (*c == u'/') *c = u'\\';
  }
  if (!EFI_ERROR(GetArgumentValue(line, "RAM Disk", &value, &length))) {
    gBootOptions.RamDiskPath = ValueToWide(value, length);
    if (gBootOptions.RamDiskPath && (gBoot.BootFlags & kBootNetwork) && gBoot.LoadedImage)
      gBootOptions.RamDiskDevicePath = BuildSiblingPath(gBoot.LoadedImage->FilePath, gBootOptions.RamDiskPath, true);
  }
}

void ReadFlagOptions(const CHAR8 *line) {
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  auto present = [&](const CHAR8 *name) { return !EFI_ERROR(FindArgument(line, name, &value, &length)); };
  if (present("-v")) gBoot.BootFlags |= kBootVerbose;
  if (present("-x")) gBoot.BootFlags |= kBootSafeMode;
  if (present("-s")) gBoot.BootFlags |= kBootSingleUser;
  if (present("-no_compat_check")) gBoot.PlatformCheckEnabled = false;
  if (present("-no_panic_dialog")) gBoot.PanicLoopCheckEnabled = false;
  if (present("debug")) gBoot.BootFlags |= kBootDebug;
}

void ReadSlideOption(const CHAR8 *line) {
  if ((gBoot.BootFlags & kBootSafeMode) && (gBoot.BootFlags & kBootSlideEnabled)) {
    gBoot.SlideLocked = true;
    gBoot.BootFlags &= ~kBootSlideEnabled;
    return;
  }
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  if (gBoot.SlideLocked || EFI_ERROR(GetArgumentValue(line, "slide", &value, &length))) return;
  if (length == 0) {
    ChooseRandomSlide();
    gBoot.BootFlags |= kBootSlideEnabled;
    return;
  }
  // The value ends at a character that is no digit, so the number cannot run past it.
  const UINT32 n = ParseDecimal(value);
  if (n == 0) {
    gBoot.BootFlags &= ~kBootSlideEnabled;
  } else if (n <= kMaxSlideIndex) {
    gBoot.KernelSlide = SlideToBytes(n);
    gBoot.BootFlags |= kBootSlideEnabled;
  }
}

// Every prefix of the name selects it, the empty value included.
void ReadCpuSubtypeOption(const CHAR8 *line) {
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  if (EFI_ERROR(GetArgumentValue(line, "cpu_subtype", &value, &length))) return;
  if (StringCompareN(value, "x86_64", length) == 0) {
    gBoot.KernelCpuSubtype = kCpuSubtypeX86_64;
  } else if (StringCompareN(value, "x86_64h", length) == 0) {
    if (!EFI_ERROR(SupportsHaswellSubtype())) gBoot.KernelCpuSubtype = kCpuSubtypeX86_64H;
  }
}

void ReadKernelCacheSuffixOption(const CHAR8 *line) {
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  if (EFI_ERROR(GetArgumentValue(line, "kcsuffix", &value, &length))) return;
  if (length == 0) {
    gBoot.BootFlags |= kBootPlainKernelCache;
    return;
  }
  gBoot.KernelCacheSuffix = ValueToWide(value, length);
  const bool release = length == sizeof kReleaseSuffix - 1 && StringCompareN(value, kReleaseSuffix, length) == 0;
  if (!gBoot.KernelCacheSuffix || release) gBoot.BootFlags |= kBootPlainKernelCache;
}

}  // namespace

bool IsNetworkBootPath(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (!path) return false;
  const UINT8 *at = reinterpret_cast<const UINT8 *>(path);
  for (UINTN offset = 0; offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= kMaxDevicePathBytes;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(at + offset);
    if (node->Type == END_DEVICE_PATH_TYPE) return false;
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_MAC_ADDR_DP) return true;
    const UINTN length = static_cast<UINTN>(node->Length[0] | (node->Length[1] << 8));
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    offset += length;
  }
  return false;
}

EFI_STATUS LoadConfigPlist(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *name,
                           const CHAR8 **kernel_flags) {
  if (!name || !kernel_flags) return EFI_INVALID_PARAMETER;
  *kernel_flags = nullptr;
  if (gConfigDictionary) {
    FreePlistNode(gConfigDictionary);
    gConfigDictionary = nullptr;
  }
  UINTN size = 0;
  void *text = nullptr;
  EFI_STATUS status = LoadFileNearLoader(load_file, root, name, &size, &text);
  if (EFI_ERROR(status)) return status;
  if (!text) return EFI_NOT_FOUND;
  MeasureLoadedFile(name, text, size);
  status = ParsePlist(static_cast<CHAR8 *>(text), size, &gConfigDictionary);
  // Keys and strings are interned: the text is not needed once parsed.
  FreeTrackedPool(text);
  if (EFI_ERROR(status)) {
    gConfigDictionary = nullptr;
    return status;
  }
  if (!(gBoot.BootFlags & kBootSafeMode)) *kernel_flags = PlistDictGetString(gConfigDictionary, "Kernel Flags");
  return EFI_SUCCESS;
}

EFI_STATUS ProcessOptions(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *load_options) {
  // Anything held from an earlier run is forgotten, not freed: the failure exit may have given it back.
  gConfigDictionary = nullptr;
  gBootOptions.KernelCachePath = nullptr;
  gBootOptions.RamDiskPath = nullptr;
  gBootOptions.RamDiskDevicePath = nullptr;
  gBootOptions.KernelCacheData = nullptr;
  gBootOptions.KernelCacheDataSize = 0;

  CHAR8 *options = LoadOptionsText(load_options);
  if (!options) return EFI_OUT_OF_RESOURCES;
  const CHAR8 *value = nullptr;
  UINTN length = 0;
  if (!EFI_ERROR(FindArgument(options, "-x", &value, &length))) gBoot.BootFlags |= kBootSafeMode;
  if (IsNetworkBootPath(gBoot.BootDevicePath)) gBoot.BootFlags |= kBootNetwork;
  if (!(gBoot.BootFlags & (kBootNetwork | kBootHibernateResume)) &&
      VariableExists(u"recovery-boot-mode", &kOrvelBootVariableGuid, kRecoveryBootModeProbeSize)) {
    gBoot.BootFlags &= ~kBootSingleUser;
    gBoot.BootFlags |= kBootRecoveryRequested;
  }

  CHAR8 *boot_args = nullptr;
  UINTN size = 0;
  bool out_of_memory = false;
  if (!(gBoot.BootFlags & kBootSafeMode)) {
    boot_args = reinterpret_cast<CHAR8 *>(ReadWholeVariable(u"boot-args", &kOrvelBootVariableGuid, 1, &size, &out_of_memory));
    if (out_of_memory) {
      FreeTrackedPool(options);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  gBootOptions.KernelCacheData =
      ReadWholeVariable(u"efi-boot-kernelcache-data", &kOrvelBootVariableGuid, 0, &gBootOptions.KernelCacheDataSize,
                        &out_of_memory);

  const CHAR8 *kernel_flags = nullptr;
  ReadConfiguration(load_file, root, options, &kernel_flags);

  CHAR8 *line = BuildKernelCommandLine(gBoot.BootFlags, options, boot_args, kernel_flags);
  if (boot_args) FreeTrackedPool(boot_args);
  FreeTrackedPool(options);
  if (!line) return EFI_OUT_OF_RESOURCES;
  gBoot.KernelCommandLine = line;
  // The effective line, once, for whoever reads the boot log: which source won is otherwise invisible.
  ConsolePrint("Kernel command line: %s\n", line);

  ReadPathOptions(line);
  ReadFlagOptions(line);
  ReadSlideOption(line);
  ReadCpuSubtypeOption(line);
  if (gBoot.BootFlags & (kBootSafeMode | kBootNetwork | kBootRecoverySystem)) gBoot.BootFlags |= kBootPlainKernelCache;
  ReadKernelCacheSuffixOption(line);
  if (gBoot.BootFlags & kBootSingleUser) gBoot.BootFlags |= kBootVerbose;
  return EFI_SUCCESS;
}
