#include "companion/network_device.h"

#include "common/platform_data_protocols.h"
#include "efi/loaded_image.h"
#include "efi/status_names.h"
#include "lib/console.h"
#include "lib/format_ascii.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"

namespace {

constexpr UINTN kMaxRequestPathBytes = 0x10000;
// Blocks as large as an Ethernet frame carries; a server without the option answers in 512-byte blocks.
constexpr UINTN kTftpBlockSize = 1428;
constexpr UINTN kHoldPollMicroseconds = 100 * 1000;
constexpr UINTN kBootpHeaderBytes = 236;
constexpr UINT8 kDhcpMagicCookie[4] = {99, 130, 83, 99};
constexpr UINT8 kDhcpOptionPad = 0, kDhcpOptionEnd = 255, kDhcpOptionServerId = 54;

bool IsSeparator(CHAR16 c) { return c == u'\\' || c == u'/'; }

// Nodes may lie at odd addresses: units are read byte by byte.
CHAR16 NodeUnit(const UINT8 *node, UINTN i) {
  // Units follow the 4-byte node header, low byte first: unit 3 is bytes 10 and 11 of the node.
  const UINT8 *p = node + sizeof(EFI_DEVICE_PATH_PROTOCOL) + 2 * i;
  return static_cast<CHAR16>(p[0] | (p[1] << 8));
}

// Appends one piece of a name, dropping "." and refusing "..". `at` is the name's length so far.
bool AppendPiece(CHAR8 *name, UINTN *at, const CHAR8 *piece, UINTN length) {
  if (length == 0 || (length == 1 && piece[0] == '.')) return true;
  if (length == 2 && piece[0] == '.' && piece[1] == '.') return false;
  UINTN need = length + (*at ? 1 : 0);
  if (*at + need > kNetworkMaxNameBytes) return false;
  if (*at) name[(*at)++] = '/';
  for (UINTN i = 0; i < length; i++) name[(*at)++] = piece[i];
  return true;
}

void PrintFailure(NetworkDevice *device, const char *what, const CHAR8 *name, EFI_STATUS status) {
  const char *text = EfiStatusNameOf(status);
  EFI_PXE_BASE_CODE_MODE *mode = device->Pxe->Mode;
  if (status == EFI_TFTP_ERROR && mode && mode->TftpErrorReceived) {
    CHAR8 message[sizeof mode->TftpError.ErrorString + 1];
    __builtin_memcpy(message, mode->TftpError.ErrorString, sizeof mode->TftpError.ErrorString);
    message[sizeof mode->TftpError.ErrorString] = 0;
    for (CHAR8 *c = message; *c; c++)
      if (*c < 0x20 || *c > 0x7E) *c = '?';
    ConsolePrint("companion: tftp %s %s: %s (server: error %d, %s)\n", what, name, text ? text : "error",
                 mode->TftpError.ErrorCode, message);
  } else {
    ConsolePrint("companion: tftp %s %s: %s (0x%lx)\n", what, name, text ? text : "error", status);
  }
}

EFI_STATUS TftpSize(NetworkDevice *device, const CHAR8 *name, UINT64 *size, bool quiet = false) {
  *size = 0;
  EFI_STATUS status = device->Pxe->Mtftp(device->Pxe, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, false, size,
                                         nullptr, &device->Server, reinterpret_cast<UINT8 *>(const_cast<CHAR8 *>(name)),
                                         nullptr, false);
  if (quiet) return status;
  if (EFI_ERROR(status)) {
    PrintFailure(device, "size", name, status);
  } else {
    ConsolePrint("companion: tftp size %s: %ld bytes\n", name, *size);
  }
  return status;
}

// The first data read of a held name waits until the harness puts the hold's release file on the server.
void WaitIfHeld(NetworkDevice *device, const CHAR8 *name) {
  for (UINTN i = 0; i < device->HoldCount; i++) {
    NetworkHold &hold = device->Holds[i];
    if (hold.Done || hold.During || StringCompare(hold.Name, name) != 0) continue;
    hold.Done = true;
    CHAR8 release[32];
    FormatToBufferSized(release, sizeof release, "EFI/velmar/release-%ld", i + 1);
    ConsolePrint("companion: tftp holding before %s until %s is on the server\n", name, release);
    UINT64 size = 0;
    while (EFI_ERROR(TftpSize(device, release, &size, true))) device->BootServices->Stall(kHoldPollMicroseconds);
    ConsolePrint("companion: tftp hold on %s released\n", name);
  }
}

// The device whose reads the packet callback watches (there is one NIC the companion came from).
NetworkDevice *gWatched;

// Inside a held transfer, once its first data block is in (the server's option acknowledgement may come first),
// the transfer waits for a key.
EFI_PXE_BASE_CODE_CALLBACK_STATUS EFIAPI PacketCallback(EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL *, EFI_PXE_BASE_CODE_FUNCTION,
                                                        BOOLEAN received, UINT32, EFI_PXE_BASE_CODE_PACKET *) {
  // Every packet received while one of our reads is under way is the transfer's: the function the base code
  // names is not to be trusted (OVMF's still says DHCP, the last one it set itself).
  NetworkDevice *device = gWatched;
  if (!device || !device->Reading || !received) return EFI_PXE_BASE_CODE_CALLBACK_STATUS_CONTINUE;
  device->Received++;
  for (UINTN i = 0; i < device->HoldCount; i++) {
    NetworkHold &hold = device->Holds[i];
    if (hold.Done || !hold.During || device->Received < 2 || StringCompare(hold.Name, device->Reading) != 0) continue;
    hold.Done = true;
    ConsolePrint("companion: tftp holding inside %s until a key is pressed\n", hold.Name);
    EFI_INPUT_KEY key;
    while (device->ConIn && EFI_ERROR(device->ConIn->ReadKeyStroke(device->ConIn, &key)))
      device->BootServices->Stall(kHoldPollMicroseconds / 10);
    ConsolePrint("companion: tftp hold inside %s released\n", hold.Name);
  }
  return EFI_PXE_BASE_CODE_CALLBACK_STATUS_CONTINUE;
}

EFI_STATUS TftpRead(NetworkDevice *device, const CHAR8 *name, void *buffer, UINT64 *size) {
  WaitIfHeld(device, name);
  device->Reading = name;
  device->Received = 0;
  UINTN block = kTftpBlockSize;
  EFI_STATUS status = device->Pxe->Mtftp(device->Pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, buffer, false, size, &block,
                                         &device->Server, reinterpret_cast<UINT8 *>(const_cast<CHAR8 *>(name)),
                                         nullptr, false);
  device->Reading = nullptr;
  if (EFI_ERROR(status)) {
    if (status != EFI_BUFFER_TOO_SMALL) PrintFailure(device, "read", name, status);
  } else {
    ConsolePrint("companion: tftp read %s: %ld bytes\n", name, *size);
  }
  return status;
}

// The device answers by the path's file-path nodes, whatever BootPolicy says: the firmware has fetched the boot
// file already. A caller with a buffer gets the read straight away; the size is asked only when it must be. A
// name that is no served file's is EFI_NOT_FOUND; the server's refusals come back as the base code's status.
EFI_STATUS EFIAPI NetworkLoadFile(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN,
                                  UINTN *buffer_size, VOID *buffer) {
  if (!self || !buffer_size) return EFI_INVALID_PARAMETER;
  if (!path) return EFI_NOT_FOUND;
  NetworkDevice *device = reinterpret_cast<NetworkDevice *>(self);
  CHAR8 name[kNetworkMaxNameBytes + 1];
  if (!NetworkRequestName(path, name)) return EFI_NOT_FOUND;
  UINT64 size = *buffer_size;
  EFI_STATUS status = EFI_BUFFER_TOO_SMALL;
  if (buffer && size) status = TftpRead(device, name, buffer, &size);
  if (status == EFI_BUFFER_TOO_SMALL) {
    status = TftpSize(device, name, &size);
    if (!EFI_ERROR(status)) status = EFI_BUFFER_TOO_SMALL;
  }
  if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) return status;
  if (size > ~UINTN(0)) return EFI_OUT_OF_RESOURCES;
  *buffer_size = static_cast<UINTN>(size);
  return status;
}

// The handle whose device path is `path` up to and including its MAC node: the NIC the base code runs on.
EFI_STATUS FindNic(EFI_BOOT_SERVICES *bs, EFI_HANDLE child, EFI_HANDLE *nic, EFI_DEVICE_PATH_PROTOCOL **nic_path) {
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  EFI_STATUS status = bs->HandleProtocol(child, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&path));
  if (EFI_ERROR(status)) return status;
  UINTN bytes = 0;
  bool mac = false;
  for (const UINT8 *at = reinterpret_cast<const UINT8 *>(path);; ) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(at);
    const UINTN length = DevicePathNodeLength(node);
    if (IsDevicePathEndType(node) || length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || bytes + length > kMaxRequestPathBytes)
      break;
    bytes += length;
    at += length;
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_MAC_ADDR_DP) {
      mac = true;
      break;
    }
  }
  if (!mac) return EFI_NOT_FOUND;
  auto *copy = static_cast<UINT8 *>(AllocateTrackedPool(bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (!copy) return EFI_OUT_OF_RESOURCES;
  __builtin_memcpy(copy, path, bytes);
  auto *end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy + bytes);
  end->Type = END_DEVICE_PATH_TYPE;
  end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(end, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  EFI_DEVICE_PATH_PROTOCOL *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
  status = bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, nic);
  if (!EFI_ERROR(status) && !IsDevicePathEndType(rest)) status = EFI_NOT_FOUND;
  if (EFI_ERROR(status)) {
    FreeTrackedPool(copy);
    return status;
  }
  *nic_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
  return EFI_SUCCESS;
}

}  // namespace

bool NetworkRequestName(const EFI_DEVICE_PATH_PROTOCOL *path, CHAR8 *name) {
  if (!path || !name) return false;
  const UINT8 *at = reinterpret_cast<const UINT8 *>(path);
  UINTN length = 0;
  bool any_file_node = false;
  CHAR8 piece[kNetworkMaxNameBytes + 1];
  UINTN piece_length = 0;
  for (UINTN offset = 0;;) {
    if (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) > kMaxRequestPathBytes) return false;
    const UINT8 *node = at + offset;
    const UINTN node_length = static_cast<UINTN>(node[2] | (node[3] << 8));
    if (node_length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || offset + node_length > kMaxRequestPathBytes) return false;
    if (node[0] == END_DEVICE_PATH_TYPE) break;
    if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_FILEPATH_DP) {
      any_file_node = true;
      const UINTN units = (node_length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / 2;
      for (UINTN i = 0; i < units; i++) {
        const CHAR16 c = NodeUnit(node, i);
        if (!c) break;
        if (IsSeparator(c)) {
          if (!AppendPiece(name, &length, piece, piece_length)) return false;
          piece_length = 0;
        } else if (c < 0x20 || c > 0x7E || piece_length == kNetworkMaxNameBytes) {
          return false;
        } else {
          piece[piece_length++] = static_cast<CHAR8>(c);
        }
      }
      // A node ends a piece, as a separator would.
      if (!AppendPiece(name, &length, piece, piece_length)) return false;
      piece_length = 0;
    }
    offset += node_length;
  }
  name[length] = 0;
  return any_file_node && length > 0;
}

UINTN DhcpPacketLength(const UINT8 *packet, UINTN room) {
  if (!packet || room < kBootpHeaderBytes + sizeof kDhcpMagicCookie) return 0;
  if (__builtin_memcmp(packet + kBootpHeaderBytes, kDhcpMagicCookie, sizeof kDhcpMagicCookie) != 0) return 0;
  for (UINTN at = kBootpHeaderBytes + sizeof kDhcpMagicCookie; at < room;) {
    if (packet[at] == kDhcpOptionEnd) return at + 1;
    if (packet[at] == kDhcpOptionPad) {
      at++;
      continue;
    }
    if (at + 2 > room) return 0;
    at += 2 + packet[at + 1];
  }
  return 0;
}

bool DhcpBootServer(const UINT8 *packet, UINTN length, UINT8 server[4]) {
  if (!packet || length < kBootpHeaderBytes) return false;
  constexpr UINTN kServerAddress = 20;  // siaddr
  if (packet[kServerAddress] | packet[kServerAddress + 1] | packet[kServerAddress + 2] | packet[kServerAddress + 3]) {
    __builtin_memcpy(server, packet + kServerAddress, 4);
    return true;
  }
  for (UINTN at = kBootpHeaderBytes + sizeof kDhcpMagicCookie; at + 2 <= length && packet[at] != kDhcpOptionEnd;) {
    if (packet[at] == kDhcpOptionPad) {
      at++;
      continue;
    }
    if (packet[at] == kDhcpOptionServerId && packet[at + 1] == 4 && at + 6 <= length) {
      __builtin_memcpy(server, packet + at + 2, 4);
      return true;
    }
    at += 2 + packet[at + 1];
  }
  return false;
}

EFI_STATUS OpenNetworkDevice(EFI_SYSTEM_TABLE *st, EFI_HANDLE companion_image, NetworkDevice *device) {
  if (!st || !device) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = st->BootServices;
  *device = {};
  device->BootServices = bs;
  device->ConIn = st->ConIn;
  EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
  EFI_STATUS status = bs->HandleProtocol(companion_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&self));
  if (EFI_ERROR(status)) return status;
  if (EFI_ERROR(bs->HandleProtocol(self->DeviceHandle, &EFI_PXE_BASE_CODE_PROTOCOL_GUID,
                                   reinterpret_cast<void **>(&device->Pxe))))
    return EFI_UNSUPPORTED;
  device->PxeHandle = self->DeviceHandle;
  EFI_PXE_BASE_CODE_MODE *mode = device->Pxe->Mode;
  if (!mode || !mode->Started || !mode->DhcpAckReceived || mode->UsingIpv6) return EFI_NOT_READY;
  const UINTN ack = DhcpPacketLength(mode->DhcpAck.Raw, sizeof mode->DhcpAck.Raw);
  if (!DhcpBootServer(mode->DhcpAck.Raw, ack ? ack : kBootpHeaderBytes, device->Server.v4)) return EFI_NOT_FOUND;
  status = FindNic(bs, self->DeviceHandle, &device->Handle, &device->DevicePath);
  if (EFI_ERROR(status)) return status;
  const UINT8 *a = mode->StationIp.v4, *s = device->Server.v4;
  ConsolePrint("companion: network boot: this machine %d.%d.%d.%d, server %d.%d.%d.%d\n", a[0], a[1], a[2], a[3], s[0],
               s[1], s[2], s[3]);
  return EFI_SUCCESS;
}

EFI_STATUS NetworkReadFile(NetworkDevice *device, const CHAR8 *name, CHAR8 **text, UINTN *size) {
  if (!device || !device->Pxe || !name || !text || !size) return EFI_INVALID_PARAMETER;
  UINT64 length = 0;
  EFI_STATUS status = TftpSize(device, name, &length);
  if (EFI_ERROR(status)) return status;
  if (length >= ~UINTN(0)) return EFI_OUT_OF_RESOURCES;
  CHAR8 *buffer = static_cast<CHAR8 *>(AllocateTrackedPool(static_cast<UINTN>(length) + 1));
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  UINT64 got = length;
  status = length ? TftpRead(device, name, buffer, &got) : EFI_SUCCESS;
  if (!EFI_ERROR(status) && got != length) status = EFI_END_OF_FILE;
  if (EFI_ERROR(status)) {
    FreeTrackedPool(buffer);
    return status;
  }
  buffer[length] = 0;
  *text = buffer;
  *size = static_cast<UINTN>(length);
  return EFI_SUCCESS;
}

EFI_STATUS NetworkAddHold(NetworkDevice *device, const CHAR8 *name, bool during) {
  if (!device || !name || StringLength(name) > kNetworkMaxNameBytes) return EFI_INVALID_PARAMETER;
  if (device->HoldCount == kNetworkMaxHolds) return EFI_OUT_OF_RESOURCES;
  NetworkHold &hold = device->Holds[device->HoldCount++];
  StringCopy(hold.Name, name);
  hold.During = during;
  hold.Done = false;
  return EFI_SUCCESS;
}

EFI_STATUS InstallNetworkDevice(EFI_SYSTEM_TABLE *st, NetworkDevice *device) {
  if (!st || !device || !device->Pxe || !device->Handle) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = st->BootServices;
  device->LoadFile.LoadFile = NetworkLoadFile;
  EFI_STATUS status = bs->InstallProtocolInterface(&device->Handle, &EFI_LOAD_FILE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                   &device->LoadFile);
  if (EFI_ERROR(status)) return status;
  // The packet callback only when a hold needs it: otherwise the base code runs as the firmware left it.
  bool during = false;
  for (UINTN i = 0; i < device->HoldCount; i++) during = during || device->Holds[i].During;
  if (during) {
    device->Callback = {EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL_REVISION, PacketCallback};
    gWatched = device;
    BOOLEAN on = true;
    status = bs->InstallProtocolInterface(&device->PxeHandle, &EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL_GUID,
                                          EFI_NATIVE_INTERFACE, &device->Callback);
    if (!EFI_ERROR(status)) status = device->Pxe->SetParameters(device->Pxe, nullptr, nullptr, nullptr, nullptr, &on);
    if (EFI_ERROR(status)) ConsolePrint("companion: no packet callback for the holds inside transfers (0x%lx)\n", status);
  }
  // The replies as the firmware's own exchange left them: the DHCP ACK, and the boot server's reply when one
  // answered (a proxy offer otherwise).
  EFI_PXE_BASE_CODE_MODE *mode = device->Pxe->Mode;
  const UINTN dhcp = DhcpPacketLength(mode->DhcpAck.Raw, sizeof mode->DhcpAck.Raw);
  const EFI_PXE_BASE_CODE_PACKET *binl = mode->PxeReplyReceived ? &mode->PxeReply
                                         : mode->ProxyOfferReceived ? &mode->ProxyOffer : nullptr;
  const UINTN binl_size = binl ? DhcpPacketLength(binl->Raw, sizeof binl->Raw) : 0;
  ConsolePrint("companion: network replies: DHCP ACK %ld bytes, boot server reply %ld bytes\n", dhcp, binl_size);
  return InstallNetBootInfo(bs, device->Handle, mode->DhcpAck.Raw, dhcp, binl ? binl->Raw : nullptr, binl_size);
}
