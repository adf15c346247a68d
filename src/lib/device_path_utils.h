// Device-path utilities: sizes, bounded node walking, copies, joins, file-path nodes and the aligned copy the
// text form reads from.
//
// Walks stop at the end-of-entire node, type 0x7F (bit 7, the aligned copy's marker, is ignored) and subtype
// 0xFF; end-of-instance nodes are passed over. A node is whole when its 4-byte header fits, its length covers
// the header and the length stays within the bytes that remain. The plain forms trust the path to end with its
// end node (paths from firmware protocols); a path from outside input goes through the ...Within forms with
// the size of its buffer.
#pragma once

#include "efi/device_path.h"

// The limit of the plain forms: no buffer size is known.
constexpr UINTN kDevicePathNoLimit = ~static_cast<UINTN>(0);

// Set in every node's type by AlignDevicePathCopy.
constexpr UINT8 kDevicePathCopyMarker = 0x80;

// The end-of-entire and end-of-instance tests, bit 7 of the type ignored.
bool IsEndOfDevicePath(const EFI_DEVICE_PATH_PROTOCOL *node);
bool IsEndOfDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *node);

// True when the node is whole within `remaining` bytes from its start.
bool DevicePathNodeWithin(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN remaining);

// Bytes up to and including the end-of-entire node; 0 for none, and 0 when a node is not whole or no end node
// comes within the limit.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path);
UINTN GetDevicePathSizeWithin(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN limit);

// A plain pool copy of GetDevicePathSize bytes; none for none, a malformed path or no memory.
EFI_DEVICE_PATH_PROTOCOL *CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path);

// A plain pool copy in which every node's length is rounded up to a multiple of 4 (the added bytes zero) and
// kDevicePathCopyMarker is set in every type, so that each node's fields can be read at their natural
// alignment. A node that is not whole, or too long to round within 16 bits, ends the copy: the nodes before it
// are copied and closed with an end node. None for none or no memory. `size` (optional) gets the copy's bytes.
EFI_DEVICE_PATH_PROTOCOL *AlignDevicePathCopy(const EFI_DEVICE_PATH_PROTOCOL *path);
EFI_DEVICE_PATH_PROTOCOL *AlignDevicePathCopyWithin(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN limit, UINTN *size);

// The handle's device-path protocol instance, or none (no handle, no such protocol, no boot services).
EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE handle);

// A new path: the first without its end node followed by the whole second (instance ends stay); a copy of
// whichever is present when only one is; none when neither is, when a given path is malformed, or no memory.
EFI_DEVICE_PATH_PROTOCOL *JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL *first, const EFI_DEVICE_PATH_PROTOCOL *second);

// JoinDevicePaths of the path and a temporary path of the node and an end node. No node: a copy of the path;
// a node shorter than its header: none.
EFI_DEVICE_PATH_PROTOCOL *AddDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *node);

// A media file-path node for the name (length 4 + the name's size with its NUL) and an end node, joined to the
// path when one is given. None without a name, for a name too long for one node, or without memory.
EFI_DEVICE_PATH_PROTOCOL *MakeFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR16 *name);

// A new zero-filled plain pool block of the new size holding the smaller of the two sizes copied from the old
// block. The old block is freed in every case, also when the new size is 0 or the allocation fails; both give
// none.
void *ResizePool(void *block, UINTN old_size, UINTN new_size);
