// A simulated network boot device for standard firmware: a handle whose device path is a network controller's
// (PciRoot(0x0)/Pci(0x19,0x0)/MAC(...)) with the load-file protocol serving the files of a directory on the
// companion's ESP, the way a boot server would, plus the network-boot information its DHCP/BSDP exchange left.
#pragma once

#include "efi/device_path.h"
#include "efi/load_file.h"
#include "efi/simple_file_system.h"
#include "efi/system_table.h"

// The served directory on the ESP, and the replies kept beside the files (each at most kNetBootReplyMaxSize
// bytes; a missing one is answered EFI_NOT_FOUND).
inline constexpr const CHAR16 *kNetworkServedDirectory = u"\\EFI\\velmar\\net";
inline constexpr const CHAR16 *kNetworkDhcpReplyFile = u"dhcp-response.bin";
inline constexpr const CHAR16 *kNetworkBsdpReplyFile = u"bsdp-response.bin";

// The longest served name, in UTF-16 units, joined from a path's file-path nodes.
constexpr UINTN kNetworkMaxNameUnits = 512;

struct NetworkDevice {
  EFI_LOAD_FILE_PROTOCOL LoadFile;  // first: LoadFile's This is the device
  EFI_FILE_PROTOCOL *Directory;     // the served directory, open for the machine's life
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // ends with the end node
};

// The file name a load-file request names: the text of its file-path nodes joined with "\" (other nodes, such
// as the device's own, are skipped), separators made "\", with no leading separator, "." or empty pieces.
// False for a path without a file-path node, one that leaves the root (".."), a malformed node, or a name of
// more than kNetworkMaxNameUnits units. `name` holds kNetworkMaxNameUnits + 1 units.
bool NetworkRequestName(const EFI_DEVICE_PATH_PROTOCOL *path, CHAR16 *name);

// Opens the served directory on `esp` and installs the device (device path, load-file and network-boot
// information) on a new handle; device properties are not part of it. The device must outlive the machine.
EFI_STATUS InstallNetworkDevice(EFI_SYSTEM_TABLE *st, EFI_HANDLE esp, NetworkDevice *device);
