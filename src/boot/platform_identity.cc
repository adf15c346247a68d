#include "boot/platform_identity.h"

#include "arch/arch.h"
#include "boot/boot_globals.h"
#include "boot/command_line.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/string_utils.h"
#include "platform/console_connect.h"
#include "platform/os_info.h"
#include "platform/settings.h"
#include "platform/ui_theme.h"

namespace {

// The array sizes are written out and must match the entries: removing a board without lowering
// the number still compiles, but leaves a null pointer at the end that InList would hand to
// StringCompare.
constexpr const CHAR8 *kEpidBoards[10] = {
    "Board-3F1A0C21", "Board-47B2D90E", "Board-5C03E6A8", "Board-61D48F17", "Board-72E5A0B3",
    "Board-8A16C44D", "Board-93275D6F", "Board-A4386E91", "Board-B5497FA2", "Board-C65A80B4",
};

constexpr const CHAR8 *kQuiesceBoards[18] = {
    "Board-0D1E2F30", "Board-1E2F3041", "Board-2F304152", "Board-30415263", "Board-41526374", "Board-52637485",
    "Board-63748596", "Board-748596A7", "Board-8596A7B8", "Board-96A7B8C9", "Board-A7B8C9DA", "Board-B8C9DAEB",
    "Board-C9DAEBFC", "Board-DAEBFC0D", "Board-EBFC0D1E", "Board-FC0D1E2F", "Board-0E1F2A3B", "Board-1F2A3B4C",
};

template <UINTN N>
bool InList(const CHAR8 *const (&list)[N], const CHAR8 *board_id) {
  if (!board_id) return false;
  for (const CHAR8 *entry : list)
    if (StringCompare(entry, board_id) == 0) return true;
  return false;
}

// The firmware ROM: the maker's signature, then the ROM identifier, then four board-serial slots.
constexpr UINT64 kRomSignatureAddress = 0xFFFFFF00;
// These six bytes lie inside the eight that the signature would occupy (0xFFFFFF00 to 0xFFFFFF07),
// so they are an identifier only on a ROM without the signature. RepairPlatformIdentity must
// therefore test the signature first.
constexpr UINT64 kRomIdentifierAddress = 0xFFFFFF01;
constexpr UINT64 kBoardSerialSlotsAddress = 0xFFFFFF08;
constexpr CHAR8 kRomSignature[8] = {'_', '_', 'O', 'R', 'V', 'L', '_', '_'};
constexpr UINTN kRomIdentifierSize = 6;
constexpr UINTN kBoardSerialSlotSize = 18;
constexpr UINTN kBoardSerialSlots = 4;
constexpr UINTN kMaxBoardSerialSize = 128;
constexpr UINT8 kEmptySlot = 0xFF;
// Boot-service and run-time access, not kept across a power cycle: the repair is redone on every start.
constexpr UINT32 kRepairAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void RepairRomIdentifier() {
  UINT8 rom[kRomIdentifierSize];
  UINTN size = sizeof rom;
  if (!EFI_ERROR(gFirmware.RuntimeServices->GetVariable(u"ROM", &kOrvelFirmwareVariableGuid, nullptr, &size, rom)))
    return;
  ArchReadFirmwareRom(kRomIdentifierAddress, rom, sizeof rom);
  gFirmware.RuntimeServices->SetVariable(u"ROM", &kOrvelFirmwareVariableGuid, kRepairAttributes, sizeof rom, rom);
}

void RepairBoardSerial() {
  UINT8 serial[kMaxBoardSerialSize];
  UINTN size = sizeof serial;
  if (!EFI_ERROR(gFirmware.RuntimeServices->GetVariable(u"MLB", &kOrvelFirmwareVariableGuid, nullptr, &size, serial)))
    return;
  UINT8 slots[kBoardSerialSlots][kBoardSerialSlotSize];
  FillMemory(slots, sizeof slots, kEmptySlot);
  ArchReadFirmwareRom(kBoardSerialSlotsAddress, slots, sizeof slots);
  // Slots fill up in order; the newest serial is the last one written.
  UINTN first_empty = kBoardSerialSlots;
  for (UINTN i = 0; i < kBoardSerialSlots; i++) {
    if (slots[i][0] == kEmptySlot) {
      first_empty = i;
      break;
    }
  }
  if (first_empty == 0) return;
  UINT8 *newest = slots[first_empty - 1];
  UINTN length = 0;
  while (length < kBoardSerialSlotSize && newest[length] != ' ') length++;
  if (length == 0) return;
  gFirmware.RuntimeServices->SetVariable(u"MLB", &kOrvelFirmwareVariableGuid, kRepairAttributes, length, newest);
}

}  // namespace

bool BoardNeedsEpidProvisioning(const CHAR8 *board_id) { return InList(kEpidBoards, board_id); }
bool BoardQuiescesDevices(const CHAR8 *board_id) { return InList(kQuiesceBoards, board_id); }

void ProvisionEpidIfNeeded(const CHAR8 *board_id) {
  if (!BoardNeedsEpidProvisioning(board_id)) return;
  UINT32 provisioned = 0;
  UINTN size = sizeof provisioned;
  if (!EFI_ERROR(gFirmware.RuntimeServices->GetVariable(u"epid_provisioned", &EFI_GLOBAL_VARIABLE, nullptr, &size,
                                                    &provisioned)))
    return;
  ORVEL_CONSOLE_CONNECT_PROTOCOL *connect = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(&gOrvelConsoleConnectProtocolGuid, nullptr,
                                                   reinterpret_cast<void **>(&connect))) ||
      !connect)
    return;
  connect->ConnectAll();
}

void AnnounceOperatingSystem() {
  ORVEL_OS_INFO_PROTOCOL *info = nullptr;
  if (EFI_ERROR(gFirmware.BootServices->LocateProtocol(&gOrvelOsInfoProtocolGuid, nullptr,
                                                   reinterpret_cast<void **>(&info))) ||
      !info)
    return;
  // Only the first 32 bits of the revision are defined.
  const UINT32 revision = static_cast<UINT32>(info->Revision);
  if (revision >= kOsInfoRevisionName) info->OSName("Velmar 10.10");
  if (revision >= kOsInfoRevisionVendor) info->OSVendor("Orvel Inc.");
}

void RepairPlatformIdentity() {
  CHAR8 signature[sizeof kRomSignature];
  ArchReadFirmwareRom(kRomSignatureAddress, signature, sizeof signature);
  if (CompareMemory(signature, kRomSignature, sizeof signature) == 0) return;
  RepairRomIdentifier();
  RepairBoardSerial();
}

void LoadBackgroundColor() {
  BootColor color = {0, 0, 0, 0};
  ORVEL_USER_INTERFACE_THEME_PROTOCOL *theme = nullptr;
  if (!EFI_ERROR(gFirmware.BootServices->LocateProtocol(&gOrvelUserInterfaceThemeProtocolGuid, nullptr,
                                                    reinterpret_cast<void **>(&theme))) &&
      theme) {
    UINT32 value = 0;
    UINT64 configured = 0;
    if (!EFI_ERROR(theme->GetBackgroundColor(&value))) {
      CopyMemory(&color, &value, sizeof color);
    } else if (!EFI_ERROR(GetConfigInteger("Background Color", &configured))) {
      color = {static_cast<UINT8>(configured), static_cast<UINT8>(configured >> 8), static_cast<UINT8>(configured >> 16), 0};
    } else {
      color = gBoot.BackgroundColor;
    }
  }
  if (color.Blue == 0 && color.Green == 0 && color.Red == 0) gBoot.BootFlags |= kBootBlackBackground;
  gBoot.BackgroundColor = color;
}
