/*
 * Publishes a handle that acts as a network boot device but takes its bytes from a directory on
 * the ESP. InstallNetworkDevice opens that directory, builds the device path, installs the two
 * protocols and then passes the stored replies to InstallNetBootInfo. A later load request enters
 * NetworkLoadFile, which turns the request's device path into a relative name, opens it under the
 * directory and either reports the size or reads the whole file. The device path and reply buffers
 * are file-level statics, so they serve one installed device at a time.
 */
#include "companion/network_device.h"

#include "common/platform_data_protocols.h"

namespace {

// Bounds the walk over a caller's path: one without an end node is given up after 64 KiB instead
// of being followed through memory.
constexpr UINTN kMaxRequestPathBytes = 0x10000;
// The 0x02 in the first byte marks a locally administered unicast address, so it cannot equal a
// manufacturer-assigned one.
constexpr UINT8 kMac[6] = {0x02, 0x00, 0x00, 0x56, 0x4C, 0x4D};
constexpr UINT8 kIfTypeEthernet = 1;

struct NetworkDevicePath {
  ACPI_HID_DEVICE_PATH Root;
  PCI_DEVICE_PATH Pci;
  MAC_ADDR_DEVICE_PATH Mac;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// A reader finds the next node by adding the current node's length, so padding between members
// would break the path.
static_assert(__builtin_offsetof(NetworkDevicePath, End) ==
              sizeof(ACPI_HID_DEVICE_PATH) + sizeof(PCI_DEVICE_PATH) + sizeof(MAC_ADDR_DEVICE_PATH));
// Static because the installed protocol is a pointer to it, which must stay valid after
// InstallNetworkDevice returns.
NetworkDevicePath gPath;

void SetNode(EFI_DEVICE_PATH_PROTOCOL *node, UINT8 type, UINT8 subtype, UINTN length) {
  node->Type = type;
  node->SubType = subtype;
  SetDevicePathNodeLength(node, length);
}

bool IsSeparator(CHAR16 c) { return c == u'\\' || c == u'/'; }

// Nodes may lie at odd addresses: units are read byte by byte.
CHAR16 NodeUnit(const UINT8 *node, UINTN i) {
  // Units follow the 4-byte node header, low byte first: unit 3 is bytes 10 and 11 of the node.
  const UINT8 *p = node + sizeof(EFI_DEVICE_PATH_PROTOCOL) + 2 * i;
  return static_cast<CHAR16>(p[0] | (p[1] << 8));
}

// Appends one piece of a name, dropping "." and refusing "..". `at` is the name's length so far.
bool AppendPiece(CHAR16 *name, UINTN *at, const CHAR16 *piece, UINTN length) {
  // Doubled or leading separators yield empty pieces, so "//a/./b" contributes just "a" and "b".
  if (length == 0 || (length == 1 && piece[0] == u'.')) return true;
  if (length == 2 && piece[0] == u'.' && piece[1] == u'.') return false;
  // One more unit for the separator, except before the first piece: a name of 5 units plus a piece
  // of 3 becomes 9. The limit is checked before anything is written and leaves the last array unit
  // for the NUL.
  UINTN need = length + (*at ? 1 : 0);
  if (*at + need > kNetworkMaxNameUnits) return false;
  if (*at) name[(*at)++] = u'\\';
  for (UINTN i = 0; i < length; i++) name[(*at)++] = piece[i];
  return true;
}

// On success the caller owns the open file and must close it; on failure nothing stays open.
EFI_STATUS OpenRequest(NetworkDevice *device, EFI_DEVICE_PATH_PROTOCOL *path, EFI_FILE_PROTOCOL **file, UINT64 *size) {
  CHAR16 name[kNetworkMaxNameUnits + 1];
  if (!NetworkRequestName(path, name)) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *dir = device->Directory;
  if (EFI_ERROR(dir->Open(dir, file, name, EFI_FILE_MODE_READ, 0)) || !*file) return EFI_NOT_FOUND;
  // The record ends in the file's name, so the buffer extends past the fixed part by the longest
  // accepted name and its NUL. The struct member gives the bytes their alignment.
  union {
    EFI_FILE_INFO info;
    UINT8 bytes[SIZE_OF_EFI_FILE_INFO + 2 * (kNetworkMaxNameUnits + 1)];
  } info;
  UINTN info_size = sizeof info;
  EFI_STATUS status = (*file)->GetInfo(*file, &EFI_FILE_INFO_ID, &info_size, &info);
  // A shorter answer would leave Attribute and FileSize, read next, without values.
  if (!EFI_ERROR(status) && info_size < SIZE_OF_EFI_FILE_INFO) status = EFI_DEVICE_ERROR;
  if (!EFI_ERROR(status) && (info.info.Attribute & EFI_FILE_DIRECTORY)) status = EFI_NOT_FOUND;
  // The size is later narrowed to UINTN, which would cut it where UINTN has 32 bits.
  if (!EFI_ERROR(status) && info.info.FileSize > ~UINTN(0)) status = EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(status)) {
    (*file)->Close(*file);
    *file = nullptr;
    return status;
  }
  *size = info.info.FileSize;
  return EFI_SUCCESS;
}

// A file comes in pieces, as over a real network: between two reads the firmware's timer events run (the file
// system holds a raised task priority for the length of one read), so the loader's network animation moves.
constexpr UINTN kNetworkPieceBytes = 1 << 20;

// A 2.5 MiB file takes reads of 1, 1 and 0.5 MiB; a short read is accepted and the loop asks for
// the rest.
EFI_STATUS ReadAll(EFI_FILE_PROTOCOL *file, UINTN size, UINT8 *buffer) {
  UINTN done = 0;
  while (done < size) {
    UINTN chunk = size - done < kNetworkPieceBytes ? size - done : kNetworkPieceBytes;
    EFI_STATUS status = file->Read(file, &chunk, buffer + done);
    if (EFI_ERROR(status)) return status;
    // No bytes before the expected end means the file is shorter than its reported size; without
    // this test the loop would never finish.
    if (chunk == 0 || chunk > size - done) return EFI_DEVICE_ERROR;
    done += chunk;
  }
  return EFI_SUCCESS;
}

// The device answers by the path's file-path nodes, whatever BootPolicy says: it has no boot file of its own.
EFI_STATUS EFIAPI NetworkLoadFile(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN,
                                  UINTN *buffer_size, VOID *buffer) {
  if (!self || !buffer_size) return EFI_INVALID_PARAMETER;
  if (!path) return EFI_NOT_FOUND;
  NetworkDevice *device = reinterpret_cast<NetworkDevice *>(self);
  EFI_FILE_PROTOCOL *file = nullptr;
  UINT64 size = 0;
  EFI_STATUS status = OpenRequest(device, path, &file, &size);
  if (EFI_ERROR(status)) return status;
  // Callers usually ask twice: first with no buffer to learn the size, then with one that is large
  // enough. Each call opens the file afresh, so nothing is remembered between them.
  if (!buffer || *buffer_size < size) {
    *buffer_size = static_cast<UINTN>(size);
    file->Close(file);
    return EFI_BUFFER_TOO_SMALL;
  }
  status = ReadAll(file, static_cast<UINTN>(size), static_cast<UINT8 *>(buffer));
  file->Close(file);
  if (EFI_ERROR(status)) return status;
  *buffer_size = static_cast<UINTN>(size);
  return EFI_SUCCESS;
}

// A reply file into `buffer` (kNetBootReplyMaxSize bytes); 0 when it is missing, unreadable or too large.
UINTN ReadReply(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, UINT8 *buffer) {
  EFI_FILE_PROTOCOL *file = nullptr;
  if (EFI_ERROR(dir->Open(dir, &file, name, EFI_FILE_MODE_READ, 0)) || !file) return 0;
  UINTN size = kNetBootReplyMaxSize;
  EFI_STATUS status = file->Read(file, &size, buffer);
  // A full buffer alone cannot tell an exact fit from a longer file, so one more byte is
  // requested: `extra` comes back 0 at the end of the file and 1 when more follows.
  UINT8 more = 0;
  UINTN extra = 1;
  // A reply longer than a packet is refused rather than cut short.
  if (!EFI_ERROR(status) && size == kNetBootReplyMaxSize && !EFI_ERROR(file->Read(file, &extra, &more)) && extra)
    status = EFI_BAD_BUFFER_SIZE;
  file->Close(file);
  return EFI_ERROR(status) || size > kNetBootReplyMaxSize ? 0 : size;
}

UINT8 gDhcpReply[kNetBootReplyMaxSize], gBsdpReply[kNetBootReplyMaxSize];

}  // namespace

// Collects units into `piece` and joins each finished piece to `name`; nodes "/EFI/" and
// "boot.efi" give EFI, a backslash, then boot.efi. When it returns false, `name` may hold an
// unterminated part and must not be used.
bool NetworkRequestName(const EFI_DEVICE_PATH_PROTOCOL *path, CHAR16 *name) {
  if (!path || !name) return false;
  const UINT8 *at = reinterpret_cast<const UINT8 *>(path);
  UINTN length = 0;
  bool any_file_node = false;
  CHAR16 piece[kNetworkMaxNameUnits + 1];
  UINTN piece_length = 0;
  for (UINTN offset = 0;;) {
    if (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) > kMaxRequestPathBytes) return false;
    const UINT8 *node = at + offset;
    const UINTN node_length = static_cast<UINTN>(node[2] | (node[3] << 8));
    // A length below the header size is malformed, and zero would keep the walk on the same node
    // forever.
    if (node_length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || offset + node_length > kMaxRequestPathBytes) return false;
    // The subtype is not examined, so an end-of-instance node stops the walk too and only the
    // first instance counts.
    if (node[0] == END_DEVICE_PATH_TYPE) break;
    if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_FILEPATH_DP) {
      any_file_node = true;
      // The division drops an odd trailing byte: 7 bytes of text give 3 units.
      const UINTN units = (node_length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / 2;
      for (UINTN i = 0; i < units; i++) {
        const CHAR16 c = NodeUnit(node, i);
        // Text ends at a NUL or at the node's length, whichever comes first.
        if (!c) break;
        if (IsSeparator(c)) {
          if (!AppendPiece(name, &length, piece, piece_length)) return false;
          piece_length = 0;
        } else if (piece_length == kNetworkMaxNameUnits) {
          return false;
        } else {
          piece[piece_length++] = c;
        }
      }
      // A node ends a piece, as a separator would.
      if (!AppendPiece(name, &length, piece, piece_length)) return false;
      piece_length = 0;
    }
    offset += node_length;
  }
  name[length] = 0;
  // File-path nodes holding just separators or dots name nothing, so they fail as well.
  return any_file_node && length > 0;
}

EFI_STATUS InstallNetworkDevice(EFI_SYSTEM_TABLE *st, EFI_HANDLE esp, NetworkDevice *device) {
  if (!st || !esp || !device) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = st->BootServices;
  *device = {};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  EFI_STATUS status = bs->HandleProtocol(esp, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&fs));
  if (EFI_ERROR(status)) return status;
  EFI_FILE_PROTOCOL *root = nullptr;
  status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) return status;
  status = root->Open(root, &device->Directory, kNetworkServedDirectory, EFI_FILE_MODE_READ, 0);
  // The directory handle does not depend on the root handle, so the root is closed whether or not
  // the open worked.
  root->Close(root);
  if (EFI_ERROR(status)) return status;

  gPath = {};
  SetNode(&gPath.Root.Header, ACPI_DEVICE_PATH, ACPI_DP, sizeof gPath.Root);
  gPath.Root.HID = EISA_PNP_ID(0x0A03);
  SetNode(&gPath.Pci.Header, HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof gPath.Pci);
  gPath.Pci.Device = 0x19;
  SetNode(&gPath.Mac.Header, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof gPath.Mac);
  __builtin_memcpy(gPath.Mac.MacAddress, kMac, sizeof kMac);
  gPath.Mac.IfType = kIfTypeEthernet;
  SetNode(&gPath.End, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof gPath.End);
  device->DevicePath = &gPath.Root.Header;
  device->LoadFile.LoadFile = NetworkLoadFile;

  // The handle is null after the reset above, so this call creates it and the next one adds
  // load-file to the same handle.
  status = bs->InstallProtocolInterface(&device->Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                        device->DevicePath);
  if (!EFI_ERROR(status))
    status = bs->InstallProtocolInterface(&device->Handle, &EFI_LOAD_FILE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                          &device->LoadFile);
  if (EFI_ERROR(status)) return status;
  // A reply that cannot be used has size 0 and does not stop the installation.
  const UINTN dhcp = ReadReply(device->Directory, kNetworkDhcpReplyFile, gDhcpReply);
  const UINTN bsdp = ReadReply(device->Directory, kNetworkBsdpReplyFile, gBsdpReply);
  return InstallNetBootInfo(bs, device->Handle, gDhcpReply, dhcp, gBsdpReply, bsdp);
}
