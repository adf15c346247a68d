#include "companion/machine_description.h"

#include "common/console_control.h"
#include "common/image_conversion_service.h"
#include "common/maker_protocols.h"
#include "common/memory_firmware_volume.h"
#include "common/sha1_hash_service.h"
#include "companion/display_protocols.h"
#include "companion/driver_option.h"
#include "companion/machine_changes.h"
#include "companion/network_device.h"
#include "companion/text_routing.h"
#include "companion/variable_report.h"
#include "efi/loaded_image.h"
#include "efi/simple_file_system.h"
#include "lib/console.h"
#include "lib/plist.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"
#include "lib/utf.h"
#include "platform/settings.h"

namespace {

constexpr UINTN kMaxDescriptionSize = 1 << 20;
constexpr CHAR8 kMachineDescriptionServerPath[] = "EFI/velmar/machine.plist";
constexpr UINT32 kDefaultVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

ConsoleControlState gConsoleControl;

bool Is(const CHAR8 *a, const CHAR8 *b) { return StringCompare(a, b) == 0; }

// The description's bytes, NUL-terminated, in a tracked buffer.
EFI_STATUS ReadDescription(EFI_HANDLE companion_image, EFI_SYSTEM_TABLE *st, NetworkDevice *network, CHAR8 **text,
                           UINTN *size) {
  if (network) {
    EFI_STATUS status = NetworkReadFile(network, kMachineDescriptionServerPath, text, size);
    if (!EFI_ERROR(status) && *size > kMaxDescriptionSize) {
      FreeTrackedPool(*text);
      status = EFI_BAD_BUFFER_SIZE;
    }
    return status;
  }
  EFI_BOOT_SERVICES *bs = st->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  EFI_STATUS status = bs->HandleProtocol(companion_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&self));
  if (EFI_ERROR(status)) return status;
  status = bs->HandleProtocol(self->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&fs));
  if (EFI_ERROR(status)) return status;
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) return status;
  status = root->Open(root, &file, kMachineDescriptionPath, EFI_FILE_MODE_READ, 0);
  root->Close(root);
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;

  union {
    EFI_FILE_INFO info;
    UINT8 bytes[SIZE_OF_EFI_FILE_INFO + 512];
  } info;
  UINTN info_size = sizeof(info);
  status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &info);
  if (!EFI_ERROR(status) && info.info.FileSize > kMaxDescriptionSize) status = EFI_BAD_BUFFER_SIZE;
  CHAR8 *buffer = nullptr;
  UINTN length = EFI_ERROR(status) ? 0 : info.info.FileSize;
  if (!EFI_ERROR(status)) {
    buffer = static_cast<CHAR8 *>(AllocateTrackedPool(length + 1));
    if (!buffer) status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(status)) {
    UINTN got = length;
    status = file->Read(file, &got, buffer);
    if (!EFI_ERROR(status) && got != length) status = EFI_END_OF_FILE;
  }
  file->Close(file);
  if (EFI_ERROR(status)) {
    if (buffer) FreeTrackedPool(buffer);
    return status;
  }
  buffer[length] = 0;
  *text = buffer;
  *size = length;
  return EFI_SUCCESS;
}

bool ParseGuid(const CHAR8 *text, EFI_GUID *guid) {
  UINT8 b[16];
  if (!ParseUuidText(text, b)) return false;
  guid->Data1 = (UINT32(b[0]) << 24) | (UINT32(b[1]) << 16) | (UINT32(b[2]) << 8) | b[3];
  guid->Data2 = static_cast<UINT16>((b[4] << 8) | b[5]);
  guid->Data3 = static_cast<UINT16>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; i++) guid->Data4[i] = b[8 + i];
  return true;
}

bool NamespaceGuid(const CHAR8 *name, EFI_GUID *guid) {
  if (!name || Is(name, "global")) {
    *guid = EFI_GLOBAL_VARIABLE;
  } else if (Is(name, "firmware")) {
    *guid = kOrvelFirmwareVariableGuid;
  } else if (Is(name, "boot")) {
    *guid = kOrvelBootVariableGuid;
  } else if (Is(name, "unlock")) {
    *guid = kOrvelUnlockVariableGuid;
  } else {
    return ParseGuid(name, guid);
  }
  return true;
}

void ApplyVariable(EFI_SYSTEM_TABLE *st, const PlistNode *entry) {
  const CHAR8 *name = PlistDictGetString(entry, "Name");
  EFI_GUID guid;
  if (!name || !NamespaceGuid(PlistDictGetString(entry, "Namespace"), &guid)) {
    ConsolePrint("companion: a variable without a name or with an unknown namespace is skipped\n");
    return;
  }
  const PlistNode *attributes = PlistDictGetOfKind(entry, "Attributes", kPlistInteger);
  UINT32 attr = attributes ? static_cast<UINT32>(attributes->Integer) : kDefaultVariableAttributes;
  const void *data = nullptr;
  UINTN size = 0;
  if (const PlistNode *bytes = PlistDictGetOfKind(entry, "Data", kPlistData)) {
    data = bytes->Data;
    size = bytes->DataLength;
  } else if (const CHAR8 *text = PlistDictGetString(entry, "String")) {
    data = text;
    size = StringLength(text);
  } else if (!PlistDictGetOfKind(entry, "Delete", kPlistTrue)) {
    ConsolePrint("companion: variable %s has no Data, String or Delete\n", name);
    return;
  }
  CHAR16 *wide = DupUtf16FromUtf8(name, StringLength(name));
  if (!wide) return;
  EFI_STATUS status = st->RuntimeServices->SetVariable(wide, &guid, size ? attr : 0, size, data);
  if (EFI_ERROR(status) && !(size == 0 && status == EFI_NOT_FOUND))
    ConsolePrint("companion: setting variable %s failed (0x%lx)\n", name, status);
  FreeTrackedPool(wide);
}

// Each {Namespace, Name} of a report list: what the store holds at once (at the companion's start, before the
// scenario's own variables), or at ExitBootServices.
void ReadReportedVariables(EFI_SYSTEM_TABLE *st, const PlistNode *list, bool at_exit) {
  for (UINTN i = 0; i < PlistArrayCount(list); i++) {
    const PlistNode *entry = PlistArrayGet(list, i);
    const CHAR8 *name = entry->Kind == kPlistDict ? PlistDictGetString(entry, "Name") : nullptr;
    const CHAR8 *space = name ? PlistDictGetString(entry, "Namespace") : nullptr;
    EFI_GUID guid;
    if (!name || !NamespaceGuid(space, &guid)) {
      ConsolePrint("companion: variable report entry %ld has no name or an unknown namespace\n", i);
    } else if (!at_exit) {
      ReportVariableAtStart(st, &guid, name, space ? space : "global");
    } else if (EFI_ERROR(ReportVariableAtExit(st, &guid, name))) {
      ConsolePrint("companion: ReportAtExit entry %ld not kept (too many, or the name too long)\n", i);
    }
  }
}

void ApplySmc(const PlistNode *smc) {
  for (const PlistNode *key = smc->Child; key; key = key->Sibling) {
    if (key->Kind != kPlistKey || !key->Child || key->Child->Kind != kPlistData || StringLength(key->Text) != 4) {
      ConsolePrint("companion: SMC entries are four-character keys with data values\n");
      continue;
    }
    const CHAR8 *t = key->Text;
    SMC_KEY smc_key = (UINT32(UINT8(t[0])) << 24) | (UINT32(UINT8(t[1])) << 16) | (UINT32(UINT8(t[2])) << 8) | UINT8(t[3]);
    if (EFI_ERROR(SmcStorePut(smc_key, key->Child->Data, key->Child->DataLength)))
      ConsolePrint("companion: SMC value %s is too large\n", t);
  }
}

void ApplyHeldKeys(EFI_BOOT_SERVICES *bs, const PlistNode *held) {
  const PlistNode *modifiers = PlistDictGetOfKind(held, "Modifiers", kPlistInteger);
  const PlistNode *usages = PlistDictGetOfKind(held, "Usages", kPlistArray);
  UINT16 keys[kMaxHeldKeys];
  UINTN count = 0;
  for (UINTN i = 0; i < PlistArrayCount(usages) && count < kMaxHeldKeys; i++) {
    const PlistNode *usage = PlistArrayGet(usages, i);
    if (usage->Kind == kPlistInteger) keys[count++] = KeyUsage(static_cast<UINT8>(usage->Integer));
  }
  InstallKeyState(bs, modifiers ? static_cast<UINT16>(modifiers->Integer) : 0, keys, count);
}

// Firmware files for the loader's pictures: each {Guid, Data}, copied out of the description, which is freed.
void ApplyFirmwareFiles(const PlistNode *files) {
  for (UINTN i = 0; i < PlistArrayCount(files); i++) {
    const PlistNode *entry = PlistArrayGet(files, i);
    EFI_GUID guid;
    const PlistNode *data = PlistDictGetOfKind(entry, "Data", kPlistData);
    const CHAR8 *text = PlistDictGetString(entry, "Guid");
    if (!data || !text || !ParseGuid(text, &guid)) {
      ConsolePrint("companion: FirmwareFiles entry %ld needs a Guid and Data\n", i);
      continue;
    }
    UINT8 *copy = static_cast<UINT8 *>(AllocateTrackedPool(data->DataLength ? data->DataLength : 1));
    if (!copy) continue;
    if (data->DataLength) __builtin_memcpy(copy, data->Data, data->DataLength);
    if (EFI_ERROR(MemoryVolumeAddFile(&guid, copy, data->DataLength))) ConsolePrint("companion: too many firmware files\n");
  }
}

void ReadBoot(const PlistNode *boot_dict, NetworkDevice *network, MachineBoot *boot) {
  const PlistNode *holds = PlistDictGetOfKind(boot_dict, "NetworkHolds", kPlistArray);
  // A name holds before its transfer; {During: name} inside it.
  for (UINTN i = 0; i < PlistArrayCount(holds); i++) {
    const PlistNode *name = PlistArrayGet(holds, i);
    const CHAR8 *during = name->Kind == kPlistDict ? PlistDictGetString(name, "During") : nullptr;
    const CHAR8 *text = during ? during : name->Kind == kPlistString ? name->Text : nullptr;
    if (!network || !text || EFI_ERROR(NetworkAddHold(network, text, during != nullptr)))
      ConsolePrint("companion: network hold %ld not kept (no network boot, not a name, or too many)\n", i);
  }
  if (const PlistNode *partition = PlistDictGetOfKind(boot_dict, "Partition", kPlistInteger))
    boot->Partition = static_cast<UINT32>(partition->Integer);
  if (PlistDictGetOfKind(boot_dict, "Network", kPlistTrue)) boot->Network = true;
  if (PlistDictGetOfKind(boot_dict, "Network", kPlistFalse)) boot->Network = false;
  if (const CHAR8 *path = PlistDictGetString(boot_dict, "Path")) boot->Path = DupUtf16FromUtf8(path, StringLength(path));
  if (const CHAR8 *options = PlistDictGetString(boot_dict, "Options")) {
    boot->Options = DupUtf16FromUtf8(options, StringLength(options));
    if (boot->Options) boot->OptionsSize = static_cast<UINT32>(WideSize(boot->Options));
  }
}

}  // namespace

EFI_STATUS ApplyMachineDescription(EFI_HANDLE companion_image, EFI_SYSTEM_TABLE *st, NetworkDevice *network,
                                   MachineBoot *boot, bool as_driver) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  *boot = {};
  // Fetched over the network, the companion boots from there unless the description says otherwise.
  boot->Network = network != nullptr;
  CHAR8 *text = nullptr;
  UINTN size = 0;
  PlistNode *root = nullptr;
  EFI_STATUS status = ReadDescription(companion_image, st, network, &text, &size);
  if (!EFI_ERROR(status)) {
    status = ParsePlist(text, size, &root);
    if (EFI_ERROR(status)) {
      ConsolePrint("companion: %s is not a property list\n", "machine.plist");
      status = EFI_VOLUME_CORRUPTED;
    }
  }

  // Console mode, held keys and the OS-information receiver exist on every machine; the rest only when described.
  const PlistNode *mode = PlistDictGetOfKind(root, "ConsoleMode", kPlistInteger);
  EFI_CONSOLE_CONTROL_SCREEN_MODE screen = (mode && mode->Integer == 2) ? EfiConsoleControlScreenText : EfiConsoleControlScreenGraphics;
  EFI_HANDLE handle = nullptr;
  InstallConsoleControl(bs, &gConsoleControl, screen, &handle);
  if (EFI_ERROR(RouteTextToSerialInGraphicsMode(st, &gConsoleControl)))
    ConsolePrint("companion: no serial terminal; text stays on every console\n");
  InstallOsInfo(bs);
  if (const PlistNode *held = PlistDictGetOfKind(root, "HeldKeys", kPlistDict)) {
    ApplyHeldKeys(bs, held);
  } else {
    InstallKeyState(bs, 0, nullptr, 0);
  }
  InstallSmcIo(bs);
  // Standard firmware decodes no PNG and offers no hash service; the loader's pictures need both.
  InstallPngImageConversion(bs);
  InstallDisplayProtocols(st);
  EFI_HANDLE hash = nullptr;
  InstallSha1HashService(bs, &hash);
  InstallCompanionAudio(bs);
  if (!root) return status;

  for (const PlistNode *key = root->Child; key; key = key->Sibling) {
    if (key->Kind != kPlistKey) continue;
    const CHAR8 *name = key->Text;
    const PlistNode *value = key->Child;
    if (Is(name, "Variables") || Is(name, "InstallAsDriver")) {
      // Set once, by the companion's first start: the store keeps them, and a later start as the firmware
      // driver finds the machine as the boots before left it.
      if (as_driver) continue;
    }
    if (Is(name, "Variables") && value && value->Kind == kPlistArray) {
      for (UINTN i = 0; i < PlistArrayCount(value); i++)
        if (PlistArrayGet(value, i)->Kind == kPlistDict) ApplyVariable(st, PlistArrayGet(value, i));
    } else if (Is(name, "ReportVariablesAtStart") && value && value->Kind == kPlistArray) {
      ReadReportedVariables(st, value, false);
    } else if (Is(name, "SMC") && value && value->Kind == kPlistDict) {
      ApplySmc(value);
    } else if (Is(name, "SMCSchedule") && value && value->Kind == kPlistArray) {
      ApplySmcSchedule(bs, value);
    } else if (Is(name, "BackgroundColor") && value && value->Kind == kPlistInteger) {
      InstallUiTheme(bs, static_cast<UINT32>(value->Integer));
    } else if (Is(name, "RecoveryPolicy") && value && value->Kind == kPlistInteger) {
      InstallRecoveryPolicy(bs, static_cast<UINT64>(value->Integer));
    } else if (Is(name, "EventProtocolRevision") && value && value->Kind == kPlistInteger) {
      boot->EventProtocolRevision = static_cast<UINT64>(value->Integer);
    } else if (Is(name, "Boot") && value && value->Kind == kPlistDict) {
      ReadBoot(value, network, boot);
    } else if (Is(name, "GammaHolds") && value && value->Kind == kPlistArray) {
      for (UINTN i = 0; i < PlistArrayCount(value); i++) {
        const PlistNode *call = PlistArrayGet(value, i);
        if (call->Kind != kPlistInteger || EFI_ERROR(HoldAtGammaCall(static_cast<UINT32>(call->Integer))))
          ConsolePrint("companion: gamma hold %ld not kept (not a call number, or too many)\n", i);
      }
    } else if (Is(name, "Board") && value && value->Kind == kPlistString) {
      // The maker's firmware names its board in "HW_BID"; the loader reads that before SMBIOS.
      st->RuntimeServices->SetVariable(u"HW_BID", &kOrvelFirmwareVariableGuid,
                                       EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                       StringLength(value->Text), value->Text);
    } else if (Is(name, "ReportAtExit") && value && value->Kind == kPlistArray) {
      ReadReportedVariables(st, value, true);
    } else if (Is(name, "InstallAsDriver") && value && value->Kind == kPlistString) {
      EFI_STATUS installed = InstallDriverOption(companion_image, st, value->Text);
      if (EFI_ERROR(installed)) ConsolePrint("companion: driver option not written (0x%lx)\n", installed);
      else ConsolePrint("companion: Driver0000 starts %s on every later start\n", value->Text);
    } else if (Is(name, "FirmwareFiles") && value && value->Kind == kPlistArray) {
      ApplyFirmwareFiles(value);
    } else if (!Is(name, "ConsoleMode") && !Is(name, "HeldKeys")) {
      ConsolePrint("companion: unknown machine key %s ignored\n", name);
    }
  }
  FreePlistNode(root);
  FreeTrackedPool(text);
  InstallMemoryFirmwareVolume(bs);
  return EFI_SUCCESS;
}
