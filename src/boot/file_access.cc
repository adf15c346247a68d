#include "boot/file_access.h"

#include "boot/boot_globals.h"
#include "lib/console.h"
#include "lib/device_path_utils.h"
#include "lib/fatal_error.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"

namespace {

// Only a starting size; GetFileInfo asks again with the size the driver reports when this is too
// small.
constexpr UINTN kFileInfoFirstGuess = 208;
// Slack behind a fetched network file.
constexpr UINTN kFetchSlack = 4096;
// The length field of a device path node has 16 bits.
constexpr UINTN kMaxNodeLength = 0xFFFF;

// Type, subtype and the node's own length, 4, in little-endian order.
constexpr UINT8 kEndNode[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

bool IsFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP;
}
bool IsSeparator(CHAR16 c) { return c == u'/' || c == u'\\'; }

// A node's payload read as UTF-16: unit i, and the units before the first zero unit or the node's end (an odd
// trailing byte is no unit). Nodes may lie at odd addresses, so units are read byte by byte.
CHAR16 NodeUnit(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN i) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL) + 2 * i;
  return static_cast<CHAR16>(p[0] | (p[1] << 8));
}
UINTN NodeTextLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  // The node length must be at least the 4 header bytes or the subtraction wraps, hence the need
  // for a measured path. A node of 11 bytes gives (11 - 4) / 2 = 3 units, and its last byte is
  // ignored.
  UINTN units = (DevicePathNodeLength(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / 2;
  UINTN n = 0;
  while (n < units && NodeUnit(node, n)) n++;
  return n;
}

// The joined text of the consecutive file-path nodes starting at `first` in a new tracked string: one "\\" goes
// between two pieces, whether neither brings one or both do (a second separator right after the root would end
// the FAT driver's walk there). The path must have passed GetDevicePathSize.
CHAR16 *JoinFilePathNodes(const EFI_DEVICE_PATH_PROTOCOL *first) {
  UINTN units = 0;
  CHAR16 last = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = first; IsFilePathNode(node); node = NextDevicePathNode(node)) {
    UINTN n = NodeTextLength(node);
    if (!n) continue;
    bool leads = IsSeparator(NodeUnit(node, 0));
    if (last && !IsSeparator(last) && !leads) units++;
    units += n - (last && IsSeparator(last) && leads ? 1 : 0);
    last = NodeUnit(node, n - 1);
  }
  CHAR16 *text = static_cast<CHAR16 *>(AllocateTrackedPool((units + 1) * sizeof(CHAR16)));
  if (!text) return nullptr;
  UINTN at = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = first; IsFilePathNode(node); node = NextDevicePathNode(node)) {
    UINTN n = NodeTextLength(node);
    if (!n) continue;
    UINTN i = 0;
    bool leads = IsSeparator(NodeUnit(node, 0));
    if (at && !IsSeparator(text[at - 1]) && !leads) text[at++] = u'\\';
    if (at && IsSeparator(text[at - 1]) && leads) i = 1;
    for (; i < n; i++) text[at++] = NodeUnit(node, i);
  }
  text[at] = 0;
  return text;
}

// A tracked path of one file-path node holding `name`, then the end node.
EFI_DEVICE_PATH_PROTOCOL *NewFilePath(const CHAR16 *name) {
  UINTN node_length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + WideSize(name);
  // Refused before allocating, because a longer node could not state its own length.
  if (node_length > kMaxNodeLength) return nullptr;
  UINT8 *path = static_cast<UINT8 *>(AllocateTrackedPool(node_length + sizeof kEndNode));
  if (!path) return nullptr;
  auto *node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  node->Type = MEDIA_DEVICE_PATH;
  node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(node, node_length);
  __builtin_memcpy(path + sizeof(EFI_DEVICE_PATH_PROTOCOL), name, WideSize(name));
  __builtin_memcpy(path + node_length, kEndNode, sizeof kEndNode);
  return node;
}

// Null stands for both an unusable path and a lack of memory; ReadWholeFile measures the path
// again to tell them apart.
EFI_DEVICE_PATH_PROTOCOL *CopyPath(const EFI_DEVICE_PATH_PROTOCOL *path) {
  UINTN bytes = GetDevicePathSize(path);
  if (!bytes) return nullptr;
  void *copy = AllocateTrackedPool(bytes);
  if (copy) __builtin_memcpy(copy, path, bytes);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
}

void FreeIfAny(void *block) {
  if (block) FreeTrackedPool(block);
}

// Hands out up to *count bytes of the whole-file buffer from the position.
EFI_STATUS CopyFromBuffer(FileHandle *handle, UINTN *count, void *destination) {
  // A position past the end counts as nothing left instead of wrapping. With size 100, position 90
  // and a request for 30, 10 bytes are handed out; the next call yields 0 bytes and still
  // succeeds.
  UINT64 left = handle->Size > handle->Position ? handle->Size - handle->Position : 0;
  UINTN n = *count < left ? *count : static_cast<UINTN>(left);
  if (n) {
    // A null destination is refused only when there is something to copy.
    if (!destination) {
      *count = 0;
      return EFI_INVALID_PARAMETER;
    }
    __builtin_memcpy(destination, handle->Buffer + handle->Position, n);
  }
  handle->Position += n;
  *count = n;
  return EFI_SUCCESS;
}

// A request for exactly the whole file from position 0 goes straight into the caller's memory. Any
// other request first fetches the whole file into handle->Buffer, because the load-file protocol
// takes no offset, and is then served from there.
EFI_STATUS ReadNetworkFile(FileHandle *handle, UINTN *count, void *destination) {
  // The request is kept aside and the count zeroed, so the early returns below report no bytes.
  UINTN wanted = *count;
  *count = 0;
  UINT64 size = 0;
  EFI_STATUS status = GetFileSize(handle, &size);
  if (EFI_ERROR(status)) return status;

  if (!handle->Buffer && handle->Position == 0 && wanted == size) {
    UINTN got = wanted;
    status = handle->LoadFile->LoadFile(handle->LoadFile, handle->DevicePath, false, &got, destination);
    if (EFI_ERROR(status)) return status;
    // The device may only fill what it was given; anything else is a source we cannot trust.
    if (got != size) FatalError("Network file size mismatch\n");
    // Nothing is buffered after a direct read; the position at the end makes a following read
    // return 0 bytes without another fetch.
    handle->Position = got;
    *count = got;
    return status;
  }

  if (wanted == 0 || handle->Position >= size) return EFI_SUCCESS;
  if (!handle->Buffer) {
    // Keeps the size plus the slack from wrapping round to a small allocation.
    if (size > ~UINTN(0) - kFetchSlack) return EFI_OUT_OF_RESOURCES;
    UINT8 *buffer = static_cast<UINT8 *>(AllocateTrackedPool(static_cast<UINTN>(size) + kFetchSlack));
    if (!buffer) return EFI_OUT_OF_RESOURCES;
    UINTN got = static_cast<UINTN>(size);
    status = handle->LoadFile->LoadFile(handle->LoadFile, handle->DevicePath, false, &got, buffer);
    if (got != size) FatalError("Network file size mismatch\n");
    if (EFI_ERROR(status)) {
      FreeTrackedPool(buffer);
      return status;
    }
    // Set only after a successful fetch, so a failed one leaves the handle unbuffered and a later
    // read can try again.
    handle->Buffer = buffer;
  }
  *count = wanted;
  return CopyFromBuffer(handle, count, destination);
}

// A short read does not end the loop; it goes on until the request is filled, the driver returns 0
// bytes, or an error occurs. Success can therefore come with a smaller count than was asked for,
// and callers must look at both.
EFI_STATUS ReadVolumeFile(FileHandle *handle, UINTN *count, void *destination) {
  EFI_FILE_PROTOCOL *file = handle->File;
  UINT8 *at = static_cast<UINT8 *>(destination);
  UINTN remaining = *count, total = 0;
  EFI_STATUS status = EFI_SUCCESS;
  while (remaining) {
    UINTN asked = remaining < kFileReadChunk ? remaining : kFileReadChunk;
    UINTN chunk = asked;
    ConsolePrint(".");
    status = file->Read(file, &chunk, at);
    // A driver that claims more than it was given is not believed beyond the chunk.
    if (chunk > asked) {
      chunk = asked;
      if (!EFI_ERROR(status)) status = EFI_DEVICE_ERROR;
    }
    total += chunk;
    if (EFI_ERROR(status)) {
      ConsolePrint("Read error 0x%x\n", static_cast<UINT32>(status));
      break;
    }
    // Success with 0 bytes means the end of the file; without this test the loop would never
    // finish.
    if (chunk == 0) break;
    at += chunk;
    remaining -= chunk;
  }
  *count = total;
  return status;
}

}  // namespace

// A load-file device takes precedence over the root. In that case the device is not contacted yet,
// so a missing file shows up only when the size or the data is requested.
EFI_STATUS OpenFile(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *name, FileHandle *handle) {
  if (!handle) return EFI_INVALID_PARAMETER;
  // The other functions tell the handle's kind and state from which fields are non-zero.
  __builtin_memset(handle, 0, sizeof *handle);
  if (load_file) {
    handle->LoadFile = load_file;
    if (name) {
      // Tested here as well because NewFilePath returns null both for a long name and for lack of
      // memory, and the two need different statuses.
      if (sizeof(EFI_DEVICE_PATH_PROTOCOL) + WideSize(name) > kMaxNodeLength) return EFI_INVALID_PARAMETER;
      handle->DevicePath = NewFilePath(name);
      if (!handle->DevicePath) return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
  }
  if (!root || !name) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = root->Open(root, &handle->File, name, EFI_FILE_MODE_READ, 0);
  // Keeps CloseFile from closing a handle that was never opened.
  if (EFI_ERROR(status)) handle->File = nullptr;
  return status;
}

EFI_STATUS GetFileInfo(EFI_FILE_PROTOCOL *file, EFI_FILE_INFO **info) {
  if (!file || !info) return EFI_INVALID_PARAMETER;
  *info = nullptr;
  UINTN size = kFileInfoFirstGuess;
  void *buffer = AllocateTrackedPool(size);
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer);
  // The driver has put the needed size into `size`, so the second call gets a block that fits. It
  // is tried only once more.
  if (status == EFI_BUFFER_TOO_SMALL) {
    FreeTrackedPool(buffer);
    buffer = AllocateTrackedPool(size);
    if (!buffer) return EFI_OUT_OF_RESOURCES;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer);
  }
  // A record too short for its fixed fields would be read past its end.
  if (!EFI_ERROR(status) && size < SIZE_OF_EFI_FILE_INFO) status = EFI_VOLUME_CORRUPTED;
  if (EFI_ERROR(status)) {
    ConsolePrint("Couldn't get file info.\n");
    FreeTrackedPool(buffer);
    return status;
  }
  *info = static_cast<EFI_FILE_INFO *>(buffer);
  return EFI_SUCCESS;
}

// Besides reporting the size it stores it in the handle, where ReadNetworkFile and CopyFromBuffer
// rely on it.
EFI_STATUS GetFileSize(FileHandle *handle, UINT64 *size) {
  if (!handle || !size) return EFI_INVALID_PARAMETER;
  if (handle->LoadFile) {
    // 0 means not asked yet, so the device is queried once and later calls reuse the answer.
    if (handle->Size == 0) {
      UINTN reported = 0;
      // Offering no buffer makes the device answer EFI_BUFFER_TOO_SMALL with the size needed.
      // Another status is passed on with size 0, even if it is a success.
      EFI_STATUS status = handle->LoadFile->LoadFile(handle->LoadFile, handle->DevicePath, false, &reported, nullptr);
      if (status != EFI_BUFFER_TOO_SMALL) {
        *size = 0;
        return status;
      }
      handle->Size = reported;
    }
    *size = handle->Size;
    return EFI_SUCCESS;
  }
  if (handle->Buffer) {
    *size = handle->Size;
    return EFI_SUCCESS;
  }
  if (!handle->File) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO *info = nullptr;
  EFI_STATUS status = GetFileInfo(handle->File, &info);
  if (EFI_ERROR(status)) return status;
  handle->Size = info->FileSize;
  *size = handle->Size;
  FreeTrackedPool(info);
  return EFI_SUCCESS;
}

EFI_STATUS ReadFile(FileHandle *handle, UINTN *count, void *destination) {
  if (!handle || !count) return EFI_INVALID_PARAMETER;
  // Tested before the buffer, because a network handle may own a buffer too and still needs the
  // checks in ReadNetworkFile.
  if (handle->LoadFile) return ReadNetworkFile(handle, count, destination);
  if (handle->Buffer) return CopyFromBuffer(handle, count, destination);
  if (!handle->File) {
    *count = 0;
    return EFI_INVALID_PARAMETER;
  }
  return ReadVolumeFile(handle, count, destination);
}

// A network handle gives up its path and its fetched buffer, a volume handle its open file. A
// handle that has only a buffer matches neither branch and keeps it. The volume root stays open
// for the caller.
void CloseFile(FileHandle *handle) {
  if (!handle) return;
  handle->Position = 0;
  handle->Size = 0;
  if (handle->DevicePath || handle->LoadFile) {
    FreeIfAny(handle->DevicePath);
    FreeIfAny(handle->Buffer);
    handle->DevicePath = nullptr;
    handle->Buffer = nullptr;
  } else if (!handle->Buffer && handle->File) {
    handle->File->Close(handle->File);
    handle->File = nullptr;
  }
}

EFI_STATUS ReadWholeFile(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *name,
                         const EFI_DEVICE_PATH_PROTOCOL *path, UINTN *size, void **buffer) {
  if (!size || !buffer) return EFI_INVALID_PARAMETER;
  *size = 0;
  *buffer = nullptr;

  FileHandle handle = {};
  EFI_STATUS status;
  if (load_file && path) {
    handle.LoadFile = load_file;
    handle.DevicePath = CopyPath(path);
    if (!handle.DevicePath) return GetDevicePathSize(path) ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
  } else if (!path) {
    status = OpenFile(load_file, root, name, &handle);
    if (EFI_ERROR(status)) {
      CloseFile(&handle);
      return status;
    }
  } else {
    if (!root) return EFI_UNSUPPORTED;
    if (!GetDevicePathSize(path)) return EFI_INVALID_PARAMETER;
    // The name is in the file-path nodes, with the volume's separators; media nodes before them (a hard drive's,
    // say) name no file, and an empty name is one the volume refuses.
    const EFI_DEVICE_PATH_PROTOCOL *node = path;
    while (!IsEndOfDevicePath(node) && !IsFilePathNode(node)) node = NextDevicePathNode(node);
    if (IsEndOfDevicePath(node)) return EFI_UNSUPPORTED;
    CHAR16 *name = FilePathToName(node, true);
    if (!name) return EFI_OUT_OF_RESOURCES;
    status = OpenFile(nullptr, root, name, &handle);
    FreeTrackedPool(name);
    if (EFI_ERROR(status)) return status;
  }

  UINT64 file_size = 0;
  status = GetFileSize(&handle, &file_size);
  if (EFI_ERROR(status) || file_size == 0) {
    CloseFile(&handle);
    return EFI_ERROR(status) ? status : EFI_SUCCESS;
  }
  void *data = file_size <= ~UINTN(0) ? AllocateTrackedPool(static_cast<UINTN>(file_size)) : nullptr;
  if (!data) {
    CloseFile(&handle);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN read = static_cast<UINTN>(file_size);
  status = ReadFile(&handle, &read, data);
  CloseFile(&handle);
  if (EFI_ERROR(status)) {
    FreeTrackedPool(data);
    return status;
  }
  *size = read;
  *buffer = data;
  return status;
}

EFI_STATUS LoadFileNearLoader(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *name,
                              UINTN *size, void **buffer) {
  if (!name || !size || !buffer) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  EFI_DEVICE_PATH_PROTOCOL *sibling = nullptr;
  // For a load-file device the name is taken relative to the loader: with the loader at
  // "boot/loader.efi", "a.bin" becomes "boot/a.bin". If no such path can be built, the name is
  // used as given.
  if (load_file && gBoot.LoadedImage) sibling = BuildSiblingPath(gBoot.LoadedImage->FilePath, name, true);
  if (sibling) {
    status = ReadWholeFile(load_file, root, nullptr, sibling, size, buffer);
    FreeTrackedPool(sibling);
  } else {
    status = ReadWholeFile(load_file, root, name, nullptr, size, buffer);
  }
  // EFI_ERROR is false for warnings; a warning that still delivered data is turned into plain
  // success, so callers may compare with EFI_SUCCESS.
  if (!EFI_ERROR(status) && status != EFI_SUCCESS && *buffer) status = EFI_SUCCESS;
  return status;
}

// Works on a copy, so the caller's path is untouched. With replace_last the text after the last
// separator gives way to the name; without it the name is joined directly to the old text, and a
// separator between them has to be part of the name.
EFI_DEVICE_PATH_PROTOCOL *BuildSiblingPath(const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR16 *name, bool replace_last) {
  UINTN path_bytes = GetDevicePathSize(path);
  if (!path_bytes || !name) return nullptr;
  UINTN name_bytes = WideLength(name) * sizeof(CHAR16);
  UINT8 *copy = static_cast<UINT8 *>(AllocateTrackedPool(path_bytes + name_bytes + sizeof(CHAR16)));
  if (!copy) return nullptr;
  __builtin_memcpy(copy, path, path_bytes);

  EFI_DEVICE_PATH_PROTOCOL *found = nullptr;
  for (auto *node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy); !IsEndOfDevicePath(node);
       node = NextDevicePathNode(node)) {
    // The last matching node wins. Nodes behind it are dropped when the new end node is written.
    if (IsFilePathNode(node) || (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_IPv4_DP)) found = node;
  }
  if (!found) {
    FreeTrackedPool(copy);
    return nullptr;
  }

  // The text stays where it is; only its end moves. It never reaches past the old node, so the copy's room
  // (the old end node included) holds the cut text, the name, its NUL and a new end node.
  UINTN kept = NodeTextLength(found);
  if (replace_last) {
    while (kept && !IsSeparator(NodeUnit(found, kept - 1))) kept--;
  }
  // For "\boot\loader.efi" with replace_last, 6 units are kept; the name "a.bin" then gives 4 + 12
  // + 10 + 2 = 28 bytes.
  UINTN node_length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + kept * sizeof(CHAR16) + name_bytes + sizeof(CHAR16);
  if (node_length > kMaxNodeLength) {
    FreeTrackedPool(copy);
    return nullptr;
  }
  UINT8 *text = reinterpret_cast<UINT8 *>(found) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  __builtin_memcpy(text + kept * sizeof(CHAR16), name, name_bytes);
  // The NUL is written as two single bytes, since the text may lie at an odd address.
  text[kept * sizeof(CHAR16) + name_bytes] = 0;
  text[kept * sizeof(CHAR16) + name_bytes + 1] = 0;
  found->Type = MEDIA_DEVICE_PATH;
  found->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(found, node_length);
  __builtin_memcpy(reinterpret_cast<UINT8 *>(found) + node_length, kEndNode, sizeof kEndNode);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
}

// Starts at the first file-path node. The whole path comes back with "/" turned into "\";
// otherwise only the part after the last separator is returned, "b.efi" for "\a\b.efi" and an
// empty string for text that ends in a separator.
CHAR16 *FilePathToName(const EFI_DEVICE_PATH_PROTOCOL *path, bool whole_path) {
  if (!GetDevicePathSize(path)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *node = path;
  while (!IsEndOfDevicePath(node) && !IsFilePathNode(node)) node = NextDevicePathNode(node);
  if (IsEndOfDevicePath(node)) return nullptr;
  CHAR16 *text = JoinFilePathNodes(node);
  if (!text) return nullptr;
  if (whole_path) {
    for (CHAR16 *c = text; *c; c++)
      if (*c == u'/') *c = u'\\';
    return text;
  }
  const CHAR16 *last = text;
  for (const CHAR16 *c = text; *c; c++)
    if (IsSeparator(*c)) last = c + 1;
  // Without a separator the joined text is already the name and is returned as it is.
  if (last == text) return text;
  UINTN bytes = WideSize(last);
  CHAR16 *name = static_cast<CHAR16 *>(AllocateTrackedPool(bytes));
  // If this allocation fails, the joined text is still freed below and the result is null.
  if (name) __builtin_memcpy(name, last, bytes);
  FreeTrackedPool(text);
  return name;
}
