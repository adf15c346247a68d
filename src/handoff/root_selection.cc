/*
 * Tells the kernel what to mount as root by trying sources in a fixed order and stopping at the
 * first that applies: a command-line argument, the configuration, a network boot path, then the
 * boot volume's own identifiers. The result goes into the device tree as either a matching
 * dictionary or a UUID, never both. For a network boot the dictionary is made by setting the MAC
 * address from the device path, in hex, between two fixed pieces of XML.
 */
#include "handoff/root_selection.h"

#include "boot/boot_globals.h"
#include "boot/command_line.h"
#include "boot/volume_uuid.h"
#include "lib/console.h"
#include "lib/device_path_utils.h"
#include "lib/plist.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"

namespace {

constexpr const CHAR8 kNetworkMatchHead[] =
    "<dict><key>IOProviderClass</key><string>IONetworkInterface</string><key>IOParentMatch</key><dict>"
    "<key>IOPropertyMatch</key><dict><key>IOMACAddress</key><data format=\"hex\">";
constexpr const CHAR8 kNetworkMatchTail[] = "</data></dict></dict></dict>";
constexpr UINTN kShortMacLength = 6;
constexpr UINTN kFullMacLength = 32;
constexpr UINT8 kIfTypeWithFullAddress = 2;
constexpr UINTN kRootUuidTextSize = 65;  // at most 64 characters

// The property takes a copy of the text, so callers may free the XML as soon as this returns.
void PublishMatching(DTNode *chosen, const CHAR8 *text) {
  ConsolePrint("\nroot matching dictionary is:\n%s\n", text);
  DTAddProperty(chosen, "root-matching", static_cast<UINT32>(StringSize(text)), text, true);
}

void PublishUuid(DTNode *chosen, const CHAR8 *text) {
  ConsolePrint("\nroot device uuid is '%s'\n", text);
  DTAddProperty(chosen, "boot-uuid", static_cast<UINT32>(StringSize(text)), text, true);
}

bool SelectFromConfiguration(DTNode *chosen) {
  // An entry of another kind, or one that yields no XML, does not end the selection: "Root UUID"
  // is tried next.
  if (PlistDictGetOfKind(gConfigDictionary, "Root Match", kPlistDict)) {
    CHAR8 *xml = PlistDictGetSerialized(gConfigDictionary, "Root Match");
    if (xml) {
      PublishMatching(chosen, xml);
      FreeTrackedPool(xml);
      return true;
    }
  }
  const CHAR8 *uuid = PlistDictGetString(gConfigDictionary, "Root UUID");
  if (!uuid) return false;
  PublishUuid(chosen, uuid);
  return true;
}

void SelectBootVolumeUuid(DTNode *chosen) {
  EFI_HANDLE device = gBoot.LoadedImage ? gBoot.LoadedImage->DeviceHandle : nullptr;
  CHAR8 text[kRootUuidTextSize] = {};
  static_assert(kVolumeUuidTextSize <= kRootUuidTextSize);
  // The partition UUID is looked up only when the file-system UUID cannot be had; both use the
  // same buffer.
  if (device && (!EFI_ERROR(GetHfsVolumeUuid(device, text)) || !EFI_ERROR(GetPartitionUuid(device, text)))) {
    text[kRootUuidTextSize - 1] = 0;
    PublishUuid(chosen, text);
    return;
  }
  ConsolePrint("(no root UUID found for boot device)\n");
}

}  // namespace

const MAC_ADDR_DEVICE_PATH *FindMacAddressNode(const EFI_DEVICE_PATH_PROTOCOL *path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; node && !IsEndOfDevicePath(node);) {
    const UINT16 length = static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
    // A length below the node header cannot be stepped over, and 0 would loop for ever.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_MAC_ADDR_DP)
      return reinterpret_cast<const MAC_ADDR_DEVICE_PATH *>(node);
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(node) + length);
  }
  return nullptr;
}

CHAR8 *BuildNetworkMatchingDictionary(const MAC_ADDR_DEVICE_PATH *node) {
  if (!node) return nullptr;
  const UINT16 length = static_cast<UINT16>(node->Header.Length[0] | (node->Header.Length[1] << 8));
  const UINTN address_at = offsetof(MAC_ADDR_DEVICE_PATH, MacAddress);
  if (length < address_at + kShortMacLength) return nullptr;
  UINTN count = kShortMacLength;
  // The interface type lies behind the 32-byte address field, so the node's length is tested
  // before it is read. A shorter node that still holds 6 address bytes uses the short form.
  if (length >= sizeof(MAC_ADDR_DEVICE_PATH) && node->IfType >= kIfTypeWithFullAddress) count = kFullMacLength;
  // Each address byte becomes two digits, so 6 bytes need 12 characters and 32 need 64. Both
  // sizeof terms include a NUL, which leaves one byte to spare.
  CHAR8 *text = static_cast<CHAR8 *>(AllocateTrackedPool(sizeof kNetworkMatchHead + count * 2 + sizeof kNetworkMatchTail));
  if (!text) return nullptr;
  // Stepping back by one puts p on the head's NUL, so the first digit overwrites it and the text
  // stays in one piece.
  CHAR8 *p = StringCopyEnd(text, kNetworkMatchHead) - 1;
  static constexpr CHAR8 kHex[] = "0123456789abcdef";
  for (UINTN i = 0; i < count; i++) {
    *p++ = kHex[node->MacAddress[i] >> 4];
    *p++ = kHex[node->MacAddress[i] & 0xF];
  }
  StringCopy(p, kNetworkMatchTail);
  return text;
}

void SelectRootDevice(DTNode *root, DTNode *chosen, const CHAR8 *command_line) {
  if (!root || !chosen) return;
  const CHAR8 *value = nullptr;
  UINTN value_length = 0;
  // Only the presence of "rd" counts here; its value is not looked at.
  if (!EFI_ERROR(FindArgument(command_line, "rd", &value, &value_length))) return;
  if (SelectFromConfiguration(chosen)) return;
  const MAC_ADDR_DEVICE_PATH *mac = FindMacAddressNode(gBoot.BootDevicePath);
  if (mac) {
    CHAR8 *xml = BuildNetworkMatchingDictionary(mac);
    if (xml) {
      PublishMatching(chosen, xml);
      FreeTrackedPool(xml);
    }
    // The empty property speaks by its presence. It is set even when no dictionary could be built,
    // and the boot volume's UUID is not tried in that case.
    DTAddProperty(root, "net-boot", 0, nullptr, false);
    return;
  }
  SelectBootVolumeUuid(chosen);
}
