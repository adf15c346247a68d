/*
 * Serves files of a host directory through the load-file protocol. A call finds its device from
 * the protocol pointer, turns the file-path nodes into a host path below the root, reads the file
 * anew and answers by the usual size-then-data exchange. The device's call counter decides when a
 * planned size change starts. A device is created first and installed second, and must stay in
 * place while it is installed, because the firmware holds pointers into it.
 */
#include "sim/load_file_device.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/block_device.h"
#include "sim/firmware_state.h"
#include "sim/simfw.h"

namespace {

SimLoadFileDevice *Owner(EFI_LOAD_FILE_PROTOCOL *This) {
  // The cast works because Protocol is the first member of SimLoadFileInstance.
  return This ? reinterpret_cast<SimLoadFileInstance *>(This)->Owner : nullptr;
}

// The host file a served name stands for; false for a name that would leave the root.
bool HostPathOf(const SimLoadFileDevice &d, const std::u16string &name, std::string *host) {
  std::string path = simfw::Utf16ToUtf8(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string out = d.Root;
  size_t at = 0;
  // Rebuilds the path part by part, dropping empty parts and single dots: "\a\.\b" gives Root +
  // "/a/b". A ".." is refused even where it would stay below the root.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out += "/" + part;
    at = end + 1;
  }
  *host = out;
  return true;
}

EFI_STATUS Serve(SimLoadFileDevice &d, const std::string &tag, const std::u16string &name, UINTN *size, VOID *buffer) {
  if (!size) return EFI_INVALID_PARAMETER;
  std::string host;
  struct stat st{};
  if (name.empty() || !HostPathOf(d, name, &host) || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return EFI_NOT_FOUND;
  std::ifstream in(host, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Applied before the size check, so the size reported and the bytes served agree: with 100
  // bytes, SizeChangeFromCall 2 and SizeChange -30, the first call works with 100 bytes and the
  // second with 70. A cut below zero gives an empty file.
  if (d.SizeChangeFromCall && d.Calls >= d.SizeChangeFromCall) {
    int64_t changed = static_cast<int64_t>(bytes.size()) + d.SizeChange;
    bytes.resize(static_cast<size_t>(std::max<int64_t>(changed, 0)), 0);
  }
  if (!buffer || *size < bytes.size()) {
    *size = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_STATUS fault = EFI_DEVICE_ERROR;
  // Comes after the size check, so a size query does not use up a planned fault.
  if (SimTakeDeviceReadFault(tag, 0, bytes.size(), &fault)) return fault;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *size = bytes.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                           UINTN *BufferSize, VOID *Buffer) {
  SimLoadFileDevice *d = Owner(This);
  if (!d) return EFI_INVALID_PARAMETER;
  d->Calls++;
  std::u16string name = simfw::internal::DevicePathSize(FilePath) ? simfw::internal::FilePathText(FilePath) : u"";
  std::string tag = d->Name + ":" + (name.empty() ? std::string("<no file>") : simfw::Utf16ToUtf8(name));
  // Serve overwrites the size, so the request is kept for the log.
  UINTN asked = BufferSize ? *BufferSize : 0;
  EFI_STATUS status = Serve(*d, tag, name, BufferSize, Buffer);
  simfw::LogCall("LoadFile.LoadFile", {BootPolicy, asked, reinterpret_cast<uintptr_t>(Buffer)}, status, tag);
  return status;
}

}  // namespace

std::unique_ptr<SimLoadFileDevice> SimLoadFileDeviceCreate(const std::string &root, const std::string &name,
                                                           std::string *error) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = root + " is no directory";
    return nullptr;
  }
  auto d = std::make_unique<SimLoadFileDevice>();
  d->Root = root;
  d->Name = name;
  d->LoadFile.Protocol.LoadFile = LoadFile;
  d->LoadFile.Owner = d.get();
  return d;
}

EFI_STATUS SimLoadFileDeviceInstall(EFI_BOOT_SERVICES *bs, SimLoadFileDevice *device) {
  if (!bs || !device) return EFI_INVALID_PARAMETER;
  device->DevicePath.clear();
  const uint32_t acpi[2] = {EISA_PNP_ID(0x0A03), 0};
  SimDevicePathAppendNode(&device->DevicePath, ACPI_DEVICE_PATH, ACPI_DP, acpi, sizeof acpi);
  const uint8_t pci[2] = {0x00, 0x19};  // function, device
  SimDevicePathAppendNode(&device->DevicePath, HARDWARE_DEVICE_PATH, HW_PCI_DP, pci, sizeof pci);
  // The MAC node holds a 32-byte address field, here six bytes and zero padding, then one byte for
  // the interface type.
  uint8_t mac[33] = {};
  std::memcpy(mac, device->Mac, sizeof device->Mac);
  mac[32] = 1;  // Ethernet
  SimDevicePathAppendNode(&device->DevicePath, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac, sizeof mac);
  SimDevicePathAppendEnd(&device->DevicePath);
  EFI_HANDLE handle = nullptr;
  // The handle keeps a pointer to these bytes, so the vector must not change afterwards.
  EFI_STATUS status = bs->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                   device->DevicePath.data());
  if (EFI_ERROR(status)) return status;
  status = bs->InstallProtocolInterface(&handle, &EFI_LOAD_FILE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                        &device->LoadFile.Protocol);
  if (EFI_ERROR(status)) return status;
  device->Handle = handle;
  return EFI_SUCCESS;
}
