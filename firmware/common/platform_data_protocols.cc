/*
 * Serves device properties and network-boot replies out of static arrays, through two protocol
 * tables filled in at install time. A property is looked up by its device-path bytes and name
 * together: SetProperty replaces or appends, RemoveProperty closes the gap, and GetPropertyBuffer
 * packs the whole store into one blob grouped by device. The network-boot side copies both replies
 * once during installation, and its getters hand out further copies. Nothing here takes a lock, so
 * calls must not overlap.
 */
#include "common/platform_data_protocols.h"

namespace {

// simfw builds this file too, without the loader's runtime library.
bool SameBytes(const void *a, const void *b, UINTN n) {
  const UINT8 *x = static_cast<const UINT8 *>(a), *y = static_cast<const UINT8 *>(b);
  for (UINTN i = 0; i < n; i++)
    if (x[i] != y[i]) return false;
  return true;
}

struct StoredProperty {
  UINT8 Path[kDevicePropertyMaxPath];
  UINTN PathSize;
  CHAR16 Name[kDevicePropertyMaxName + 1];
  UINT8 Value[kDevicePropertyMaxValue];
  UINT32 ValueSize;
};

// Entries below gPropertyCount are live and stand in the order they were first set. No two share
// both path and name, because SetProperty searches before it appends.
StoredProperty gProperties[kDevicePropertyMaxCount];
UINTN gPropertyCount;
ORVEL_DEVICE_PROPERTIES_PROTOCOL gDeviceProperties;

UINT8 gDhcp[kNetBootReplyMaxSize], gBsdp[kNetBootReplyMaxSize];
UINTN gDhcpSize, gBsdpSize;
ORVEL_NETBOOT_INFO_PROTOCOL gNetBootInfo;

// Bytes up to and including the end node; 0 for a path longer than the store takes or a malformed one.
UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(path);
  UINTN size = 0;
  // The walk needs room for a whole four-byte node header within the limit, so a path without an
  // end node stops here too. A node shorter than its own header is refused, since a length of 0
  // would loop forever.
  while (size + 4 <= kDevicePropertyMaxPath) {
    const UINT16 length = static_cast<UINT16>(p[size + 2] | (p[size + 3] << 8));
    if (length < 4) return 0;
    const bool end = p[size] == END_DEVICE_PATH_TYPE && p[size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    size += length;
    if (end) return size <= kDevicePropertyMaxPath ? size : 0;
  }
  return 0;
}

// Stops counting at kDevicePropertyMaxName + 1, so an over-long name gives 33 without being read
// to its end, and SetProperty can refuse it.
UINTN NameLength(const CHAR16 *name) {
  UINTN n = 0;
  while (n <= kDevicePropertyMaxName && name[n]) n++;
  return n;
}

bool NamesEqual(const CHAR16 *a, const CHAR16 *b) {
  for (UINTN i = 0;; i++) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
}

// The sizes are compared first, so SameBytes runs only over paths of equal length. The pointer
// returned stays right only until RemoveProperty shifts the entries.
StoredProperty *Find(const EFI_DEVICE_PATH_PROTOCOL *device, UINTN path_size, const CHAR16 *name) {
  for (UINTN i = 0; i < gPropertyCount; i++)
    if (gProperties[i].PathSize == path_size && SameBytes(gProperties[i].Path, device, path_size) &&
        NamesEqual(gProperties[i].Name, name))
      return &gProperties[i];
  return nullptr;
}

// Copies bytes instead of storing through a pointer, because values of odd length leave later
// fields unaligned.
void Put32(UINT8 *buffer, UINTN at, UINT32 value) { __builtin_memcpy(buffer + at, &value, sizeof value); }

// Writes the blob when buffer is given (it must hold the size); returns the size.
UINTN WriteBlob(UINT8 *buffer) {
  // The first 12 bytes are the blob's header, filled in last. With one property, a 4-byte path, a
  // one-letter name and a 1-byte value, the device starts at 12, its path at 20 and the property
  // at 24. The property takes 8 + 4 + 1 bytes, so the total is 37 and the device's size field is
  // 25.
  UINTN at = 12;
  UINT32 devices = 0;
  bool done[kDevicePropertyMaxCount] = {};
  for (UINTN i = 0; i < gPropertyCount; i++) {
    if (done[i]) continue;
    devices++;
    const UINTN device_at = at;
    at += 8;
    if (buffer) __builtin_memcpy(buffer + at, gProperties[i].Path, gProperties[i].PathSize);
    at += gProperties[i].PathSize;
    UINT32 count = 0;
    // Starting at i is enough: an earlier entry with the same path would already have marked this
    // one done.
    for (UINTN j = i; j < gPropertyCount; j++) {
      const StoredProperty &p = gProperties[j];
      if (done[j] || p.PathSize != gProperties[i].PathSize || !SameBytes(p.Path, gProperties[i].Path, p.PathSize))
        continue;
      done[j] = true;
      count++;
      const UINTN name_bytes = (NameLength(p.Name) + 1) * sizeof(CHAR16);
      if (buffer) {
        Put32(buffer, at, static_cast<UINT32>(4 + name_bytes));
        __builtin_memcpy(buffer + at + 4, p.Name, name_bytes);
        Put32(buffer, at + 4 + name_bytes, 4 + p.ValueSize);
        __builtin_memcpy(buffer + at + 8 + name_bytes, p.Value, p.ValueSize);
      }
      at += 8 + name_bytes + p.ValueSize;
    }
    if (buffer) {
      Put32(buffer, device_at, static_cast<UINT32>(at - device_at));
      Put32(buffer, device_at + 4, count);
    }
  }
  if (buffer) {
    Put32(buffer, 0, static_cast<UINT32>(at));
    Put32(buffer, 4, 1);
    Put32(buffer, 8, devices);
  }
  return at;
}

EFI_STATUS EFIAPI GetProperty(ORVEL_DEVICE_PROPERTIES_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *device,
                              const CHAR16 *name, VOID *value, UINT32 *size) {
  if (!device || !name || !size) return EFI_INVALID_PARAMETER;
  const UINTN path_size = PathSize(device);
  StoredProperty *p = path_size ? Find(device, path_size, name) : nullptr;
  if (!p) return EFI_NOT_FOUND;
  // The caller's capacity must be read before *size is overwritten with the needed size, which is
  // reported even when the buffer is too small.
  const UINT32 capacity = *size;
  *size = p->ValueSize;
  if (capacity < p->ValueSize || !value) return EFI_BUFFER_TOO_SMALL;
  __builtin_memcpy(value, p->Value, p->ValueSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetProperty(ORVEL_DEVICE_PROPERTIES_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *device,
                              const CHAR16 *name, const VOID *value, UINT32 size) {
  if (!device || !name || (!value && size)) return EFI_INVALID_PARAMETER;
  const UINTN path_size = PathSize(device);
  const UINTN name_length = NameLength(name);
  if (!path_size || name_length == 0 || name_length > kDevicePropertyMaxName || size > kDevicePropertyMaxValue)
    return EFI_OUT_OF_RESOURCES;
  // An existing property keeps its place and only its value changes, so replacing works even when
  // the store is full.
  StoredProperty *p = Find(device, path_size, name);
  if (!p) {
    if (gPropertyCount == kDevicePropertyMaxCount) return EFI_OUT_OF_RESOURCES;
    p = &gProperties[gPropertyCount++];
    __builtin_memcpy(p->Path, device, path_size);
    p->PathSize = path_size;
    __builtin_memcpy(p->Name, name, (name_length + 1) * sizeof(CHAR16));
  }
  if (size) __builtin_memcpy(p->Value, value, size);
  p->ValueSize = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemoveProperty(ORVEL_DEVICE_PROPERTIES_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *device,
                                 const CHAR16 *name) {
  if (!device || !name) return EFI_INVALID_PARAMETER;
  const UINTN path_size = PathSize(device);
  StoredProperty *p = path_size ? Find(device, path_size, name) : nullptr;
  if (!p) return EFI_NOT_FOUND;
  // Later entries move down by one, which keeps the live entries contiguous and in order for Find
  // and WriteBlob.
  const UINTN index = static_cast<UINTN>(p - gProperties);
  for (UINTN i = index; i + 1 < gPropertyCount; i++) gProperties[i] = gProperties[i + 1];
  gPropertyCount--;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPropertyBuffer(ORVEL_DEVICE_PROPERTIES_PROTOCOL *, VOID *buffer, UINT32 *size) {
  if (!size) return EFI_INVALID_PARAMETER;
  // The first pass only measures. The second writes exactly as much, provided the store does not
  // change in between.
  const UINTN needed = WriteBlob(nullptr);
  const UINT32 capacity = *size;
  *size = static_cast<UINT32>(needed);
  if (capacity < needed || !buffer) return EFI_BUFFER_TOO_SMALL;
  WriteBlob(static_cast<UINT8 *>(buffer));
  return EFI_SUCCESS;
}

// Shared by both getters. A caller can pass a null buffer to learn the size, then call again with
// enough room.
EFI_STATUS Answer(const UINT8 *reply, UINTN reply_size, UINTN *size, VOID *buffer) {
  if (!size) return EFI_INVALID_PARAMETER;
  if (reply_size == 0) return EFI_NOT_FOUND;
  const UINTN capacity = *size;
  *size = reply_size;
  if (capacity < reply_size || !buffer) return EFI_BUFFER_TOO_SMALL;
  __builtin_memcpy(buffer, reply, reply_size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetDhcpResponse(ORVEL_NETBOOT_INFO_PROTOCOL *, UINTN *size, VOID *buffer) {
  return Answer(gDhcp, gDhcpSize, size, buffer);
}
EFI_STATUS EFIAPI GetBsdpResponse(ORVEL_NETBOOT_INFO_PROTOCOL *, UINTN *size, VOID *buffer) {
  return Answer(gBsdp, gBsdpSize, size, buffer);
}

}  // namespace

EFI_STATUS InstallDeviceProperties(EFI_BOOT_SERVICES *bs) {
  if (!bs) return EFI_INVALID_PARAMETER;
  gPropertyCount = 0;
  gDeviceProperties = {1, GetProperty, SetProperty, RemoveProperty, GetPropertyBuffer};
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &gOrvelDevicePropertiesProtocolGuid, EFI_NATIVE_INTERFACE, &gDeviceProperties);
}

EFI_STATUS InstallNetBootInfo(EFI_BOOT_SERVICES *bs, EFI_HANDLE device, const void *dhcp, UINTN dhcp_size,
                              const void *bsdp, UINTN bsdp_size) {
  if (!bs || (dhcp_size && !dhcp) || (bsdp_size && !bsdp)) return EFI_INVALID_PARAMETER;
  // Both sizes are checked before either copy, so a refused call leaves the replies from an
  // earlier installation whole.
  if (dhcp_size > kNetBootReplyMaxSize || bsdp_size > kNetBootReplyMaxSize) return EFI_BAD_BUFFER_SIZE;
  if (dhcp_size) __builtin_memcpy(gDhcp, dhcp, dhcp_size);
  if (bsdp_size) __builtin_memcpy(gBsdp, bsdp, bsdp_size);
  gDhcpSize = dhcp_size;
  gBsdpSize = bsdp_size;
  gNetBootInfo = {GetDhcpResponse, GetBsdpResponse};
  // Installation goes through a local copy, so the handle created for a null device is not passed
  // back to the caller.
  EFI_HANDLE handle = device;
  return bs->InstallProtocolInterface(&handle, &gOrvelNetBootInfoProtocolGuid, EFI_NATIVE_INTERFACE, &gNetBootInfo);
}
