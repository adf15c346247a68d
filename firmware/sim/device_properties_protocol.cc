/*
 * Stores named byte values per device path and serves them through a device properties protocol,
 * singly or serialized into one blob. Protocol callers and PutDeviceProperty write to the same
 * global store, whose keys are the raw bytes of the path. GetPropertyBuffer sends what
 * DevicePropertyBlob returns: a blob set by a test if there is one, otherwise one built from the
 * store. Installing starts from fresh state, so properties, a substitute blob and forced retries
 * have to be set up afterwards.
 */
#include "sim/device_properties_protocol.h"

#include <cstring>
#include <map>
#include <utility>

#include "sim/simfw.h"

namespace simfw {
namespace {

// The maps are ordered by path bytes and then by name, so the same contents serialize to the same
// blob whatever the order of insertion.
struct DevicePropertiesState {
  bool installed = false;
  ORVEL_DEVICE_PROPERTIES_PROTOCOL protocol = {};
  std::map<std::vector<uint8_t>, std::map<std::u16string, std::vector<uint8_t>>> store;
  std::optional<std::vector<uint8_t>> blob;
  uint32_t ask_more = 0, grow = 0, asked_extra = 0;
};

DevicePropertiesState gProps;

// Adds up the node lengths, end node included; 0 marks a node whose length is below the 4-byte
// header.
size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
  size_t size = 0;
  for (;;) {
    const uint16_t length = static_cast<uint16_t>(p[size + 2] | (p[size + 3] << 8));
    if (length < 4) return 0;
    const bool end = p[size] == END_DEVICE_PATH_TYPE && p[size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    size += length;
    if (end) return size;
  }
}

// Null and malformed paths both become an empty key. SetProperty and PutDeviceProperty refuse that
// key, so a lookup with it finds nothing.
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const size_t size = path ? PathSize(path) : 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
  return size ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>();
}

void Put32(std::vector<uint8_t> *out, uint32_t value) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&value);
  out->insert(out->end(), b, b + 4);
}

// An empty store gives the 12-byte header alone. One device with a 4-byte path and one property
// "a" of 2 bytes takes 4 + 4 + 4 + 8 + 6 = 26 bytes, for a total of 38.
std::vector<uint8_t> StoreBlob() {
  std::vector<uint8_t> out;
  // Placeholder for the total size, filled in once the devices have been appended. Each device's
  // own size is handled the same way.
  Put32(&out, 0);
  Put32(&out, 1);
  Put32(&out, static_cast<uint32_t>(gProps.store.size()));
  for (const auto &[path, properties] : gProps.store) {
    std::vector<uint8_t> device;
    Put32(&device, 0);
    Put32(&device, static_cast<uint32_t>(properties.size()));
    device.insert(device.end(), path.begin(), path.end());
    for (const auto &[name, value] : properties) {
      const size_t name_bytes = (name.size() + 1) * sizeof(char16_t);
      // The stored length counts its own 4 bytes: the name "a" takes 4 bytes with its NUL and is
      // stored with length 8.
      Put32(&device, static_cast<uint32_t>(4 + name_bytes));
      const uint8_t *n = reinterpret_cast<const uint8_t *>(name.c_str());
      device.insert(device.end(), n, n + name_bytes);
      Put32(&device, static_cast<uint32_t>(4 + value.size()));
      device.insert(device.end(), value.begin(), value.end());
    }
    const uint32_t device_size = static_cast<uint32_t>(device.size());
    memcpy(device.data(), &device_size, 4);
    out.insert(out.end(), device.begin(), device.end());
  }
  const uint32_t total = static_cast<uint32_t>(out.size());
  memcpy(out.data(), &total, 4);
  return out;
}

EFI_STATUS EFIAPI GetProperty(ORVEL_DEVICE_PROPERTIES_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *device,
                              const CHAR16 *name, VOID *value, UINT32 *size) {
  EFI_STATUS status = EFI_SUCCESS;
  if (!device || !name || !size) {
    status = EFI_INVALID_PARAMETER;
  } else {
    auto d = gProps.store.find(PathBytes(device));
    // Without a device entry p is a default-constructed iterator that must not be compared; the
    // test below checks d first and stops there.
    auto p = d == gProps.store.end() ? decltype(d->second.end())() : d->second.find(name);
    if (d == gProps.store.end() || p == d->second.end()) {
      // An unknown name leaves the caller's size untouched. The two cases after it set the size to
      // the value's real length, so a caller can ask with a null buffer, allocate and call again.
      status = EFI_NOT_FOUND;
    } else if (*size < p->second.size() || !value) {
      *size = static_cast<UINT32>(p->second.size());
      status = EFI_BUFFER_TOO_SMALL;
    } else {
      *size = static_cast<UINT32>(p->second.size());
      memcpy(value, p->second.data(), p->second.size());
    }
  }
  LogCall("DeviceProperties.GetProperty", {size ? *size : 0}, status, name ? Utf16ToUtf8(name) : "");
  return status;
}

EFI_STATUS EFIAPI SetProperty(ORVEL_DEVICE_PROPERTIES_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *device,
                              const CHAR16 *name, const VOID *value, UINT32 size) {
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> path = PathBytes(device);
  if (path.empty() || !name || (!value && size)) {
    status = EFI_INVALID_PARAMETER;
  } else {
    const uint8_t *v = static_cast<const uint8_t *>(value);
    // Copies the caller's bytes and creates the device entry if needed; an existing value of that
    // name is replaced.
    gProps.store[path][name] = std::vector<uint8_t>(v, v + size);
  }
  LogCall("DeviceProperties.SetProperty", {size}, status, name ? Utf16ToUtf8(name) : "");
  return status;
}

EFI_STATUS EFIAPI RemoveProperty(ORVEL_DEVICE_PROPERTIES_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *device,
                                 const CHAR16 *name) {
  EFI_STATUS status = EFI_NOT_FOUND;
  auto d = device && name ? gProps.store.find(PathBytes(device)) : gProps.store.end();
  if (!device || !name) {
    status = EFI_INVALID_PARAMETER;
  } else if (d != gProps.store.end() && d->second.erase(name)) {
    // Dropping a device with its last property keeps it out of the blob's device count.
    if (d->second.empty()) gProps.store.erase(d);
    status = EFI_SUCCESS;
  }
  LogCall("DeviceProperties.RemoveProperty", {}, status, name ? Utf16ToUtf8(name) : "");
  return status;
}

EFI_STATUS EFIAPI GetPropertyBuffer(ORVEL_DEVICE_PROPERTIES_PROTOCOL *, VOID *buffer, UINT32 *size) {
  EFI_STATUS status = EFI_SUCCESS;
  // Kept for the log, because *size is overwritten below.
  const UINT32 capacity = size ? *size : 0;
  if (!size) {
    status = EFI_INVALID_PARAMETER;
  } else {
    std::vector<uint8_t> blob = DevicePropertyBlob();
    // Forced retries come before the real size check, so even a large enough buffer is refused.
    // With ask_more 2 and grow 16, a caller starting at 100 bytes is told 116, then 132, and the
    // third call gets the normal answer.
    if (gProps.ask_more) {
      gProps.ask_more--;
      gProps.asked_extra += gProps.grow;
      *size = capacity + gProps.grow;
      status = EFI_BUFFER_TOO_SMALL;
    } else if (*size < blob.size() || !buffer) {
      *size = static_cast<UINT32>(blob.size());
      status = EFI_BUFFER_TOO_SMALL;
    } else {
      *size = static_cast<UINT32>(blob.size());
      memcpy(buffer, blob.data(), blob.size());
    }
  }
  LogCall("DeviceProperties.GetPropertyBuffer", {capacity}, status);
  return status;
}

}  // namespace

EFI_STATUS InstallDeviceProperties() {
  static bool hooked = false;
  if (!hooked) {
    OnReset([] { gProps = DevicePropertiesState(); });
    hooked = true;
  }
  // Must come before the protocol table is filled, as it clears that too. The state object itself
  // stays in place, so the address of the table does not change.
  gProps = DevicePropertiesState();
  gProps.protocol = {1, GetProperty, SetProperty, RemoveProperty, GetPropertyBuffer};
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = BootServices()->InstallProtocolInterface(&handle, &gOrvelDevicePropertiesProtocolGuid,
                                                               EFI_NATIVE_INTERFACE, &gProps.protocol);
  gProps.installed = !EFI_ERROR(status);
  return status;
}

EFI_STATUS PutDeviceProperty(const std::vector<uint8_t> &device_path, const std::u16string &name,
                             const std::vector<uint8_t> &value) {
  if (!gProps.installed) return EFI_NOT_READY;
  if (device_path.empty() || name.empty()) return EFI_INVALID_PARAMETER;
  gProps.store[device_path][name] = value;
  return EFI_SUCCESS;
}

void SetDevicePropertyBlob(std::optional<std::vector<uint8_t>> blob) { gProps.blob = std::move(blob); }

void DevicePropertiesAskForMore(uint32_t count, uint32_t grow) {
  gProps.ask_more = count;
  gProps.grow = grow;
}

std::vector<uint8_t> DevicePropertyBlob() { return gProps.blob ? *gProps.blob : StoreBlob(); }

}  // namespace simfw
