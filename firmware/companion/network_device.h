// The network boot device on standard firmware. When the firmware's own PXE boot fetched the companion, the
// firmware's network stack is up: the companion puts the maker's network load-file protocol on the NIC's handle
// (the one whose device path ends with its MAC node), serving every file by TFTP through the firmware's PXE base
// code from the server the DHCP reply names, and the network-boot information protocol with the DHCP ACK (and
// the boot server's reply when there was one).
//
// Each transfer is logged on the console ("companion: tftp size NAME: N bytes", "companion: tftp read NAME: N
// bytes", or the failure). A hold stops the first data read of a named file until the server offers a release
// file ("companion: tftp holding before NAME until EFI/velmar/release-N is on the server"): the harness acts on
// the machine meanwhile (screenshots of the transfer, the file taken away) and then puts the release file there.
// A hold inside a transfer stops it once its first data block is in ("companion: tftp holding inside NAME until a
// key is pressed"), through the base code's packet callback: the server cannot be asked for a release file in the
// middle of a transfer, so the harness ends it with a key on the console.
#pragma once

#include "efi/device_path.h"
#include "efi/load_file.h"
#include "efi/pxe_base_code.h"
#include "efi/simple_text_in.h"
#include "efi/system_table.h"

// The longest TFTP name served, in bytes, joined from a path's file-path nodes.
constexpr UINTN kNetworkMaxNameBytes = 255;
constexpr UINTN kNetworkMaxHolds = 4;

struct NetworkHold {
  CHAR8 Name[kNetworkMaxNameBytes + 1];  // the TFTP name whose first read waits
  bool During;                           // inside the transfer, not before it
  bool Done;
};

struct NetworkDevice {
  EFI_LOAD_FILE_PROTOCOL LoadFile;  // first: LoadFile's This is the device
  EFI_BOOT_SERVICES *BootServices;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_PXE_BASE_CODE_PROTOCOL *Pxe;
  EFI_HANDLE PxeHandle;
  EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL Callback;
  const CHAR8 *Reading;  // the name of the read under way, or null
  UINTN Received;        // packets of it so far
  EFI_IP_ADDRESS Server;
  EFI_HANDLE Handle;                     // the NIC's
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // the NIC's, ending after its MAC node
  NetworkHold Holds[kNetworkMaxHolds];
  UINTN HoldCount;
};

// The TFTP name a load-file request names: the text of its file-path nodes joined with "/" (other nodes, such as
// the device's own, are skipped), with no leading separator, "." or empty pieces. False for a path without a
// file-path node, one that leaves the root (".."), a malformed node, a character outside printable ASCII, or a
// name of more than kNetworkMaxNameBytes bytes. `name` holds kNetworkMaxNameBytes + 1 bytes.
bool NetworkRequestName(const EFI_DEVICE_PATH_PROTOCOL *path, CHAR8 *name);

// The length of the DHCP packet the base code keeps in `packet` (`room` bytes): the BOOTP header, the magic
// cookie and the options up to the end option; 0 when it is no such packet.
UINTN DhcpPacketLength(const UINT8 *packet, UINTN room);

// The boot server a DHCP packet names: its server address field, else its server-identifier option.
bool DhcpBootServer(const UINT8 *packet, UINTN length, UINT8 server[4]);

// Finds the PXE base code on the handle the companion was loaded from, the boot server its DHCP reply names and
// the NIC's handle. EFI_UNSUPPORTED when the companion did not come over the network.
EFI_STATUS OpenNetworkDevice(EFI_SYSTEM_TABLE *st, EFI_HANDLE companion_image, NetworkDevice *device);

// A whole file from the server into a tracked buffer, with a NUL after it.
EFI_STATUS NetworkReadFile(NetworkDevice *device, const CHAR8 *name, CHAR8 **text, UINTN *size);

// Makes the first data read of `name` wait for the harness, before it or (`during`) inside it (see above).
// EFI_OUT_OF_RESOURCES when there are kNetworkMaxHolds already, EFI_INVALID_PARAMETER for a name that is too long.
EFI_STATUS NetworkAddHold(NetworkDevice *device, const CHAR8 *name, bool during = false);

// Installs the load-file protocol and the network-boot information on the NIC's handle.
EFI_STATUS InstallNetworkDevice(EFI_SYSTEM_TABLE *st, NetworkDevice *device);
