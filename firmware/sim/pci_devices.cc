/*
 * Puts simulated PCI devices into the handle database, where a loader can find them and change
 * their attributes. AddPciDevice builds a device, installs its path and protocol on one handle and
 * keeps it in gPci until the reset hook clears the list. Attributes changes a word in the device
 * itself, which PciBusMasterEnabled reads back. AddQuiesceMarker needs a device added before, and
 * ties the marker to it by an open-protocol record.
 */
#include "sim/pci_devices.h"

#include <memory>

#include "efi/device_path.h"
#include "platform/device_quiesce.h"
#include "sim/block_device.h"
#include "sim/simfw.h"

namespace simfw {
namespace {

constexpr uint64_t kInitialAttributes =
    EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_IO;
constexpr uint64_t kSupportedAttributes = kInitialAttributes | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

struct PciState {
  // Held by pointer, because the handle database and the callers keep addresses inside a device,
  // which must survive growth of the vector.
  std::vector<std::unique_ptr<SimPciDevice>> devices;
  bool hooked = false;
};

PciState gPci;

EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

template <typename F>
F UnsupportedAs() {
  return reinterpret_cast<F>(&Unsupported);
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function) {
  auto *dev = reinterpret_cast<SimPciDevice *>(self);
  if (!segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
  *segment = 0;
  *bus = 0;
  *device = dev->Device;
  *function = dev->Function;
  return EFI_SUCCESS;
}

// Set replaces the word, Enable adds bits and Disable clears them. Disabling bus mastering on a
// new device leaves memory and I/O on, and PciBusMasterEnabled then answers false.
EFI_STATUS AttributesImpl(SimPciDevice *dev, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes,
                          UINT64 *result) {
  switch (operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (!result) return EFI_INVALID_PARAMETER;
      *result = operation == EfiPciIoAttributeOperationGet ? dev->Attributes : kSupportedAttributes;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      // One unsupported bit refuses the whole request before anything changes, even for Disable.
      if (attributes & ~kSupportedAttributes) return EFI_UNSUPPORTED;
      if (operation == EfiPciIoAttributeOperationSet) dev->Attributes = attributes;
      else if (operation == EfiPciIoAttributeOperationEnable) dev->Attributes |= attributes;
      else dev->Attributes &= ~attributes;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                             UINT64 attributes, UINT64 *result) {
  auto *dev = reinterpret_cast<SimPciDevice *>(self);
  EFI_STATUS status = AttributesImpl(dev, operation, attributes, result);
  LogCall("PciIo.Attributes", {dev->Device, dev->Function, operation, attributes}, status);
  return status;
}

// Operations that are not simulated get a stub, so calling one returns EFI_UNSUPPORTED rather than
// jumping through a null pointer.
void FillProtocol(EFI_PCI_IO_PROTOCOL *p) {
  *p = {};
  p->PollMem = UnsupportedAs<EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
  p->PollIo = UnsupportedAs<EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
  p->Mem = {UnsupportedAs<EFI_PCI_IO_PROTOCOL_IO_MEM>(), UnsupportedAs<EFI_PCI_IO_PROTOCOL_IO_MEM>()};
  p->Io = {UnsupportedAs<EFI_PCI_IO_PROTOCOL_IO_MEM>(), UnsupportedAs<EFI_PCI_IO_PROTOCOL_IO_MEM>()};
  p->Pci = {UnsupportedAs<EFI_PCI_IO_PROTOCOL_CONFIG>(), UnsupportedAs<EFI_PCI_IO_PROTOCOL_CONFIG>()};
  p->CopyMem = UnsupportedAs<decltype(p->CopyMem)>();
  p->Map = UnsupportedAs<decltype(p->Map)>();
  p->Unmap = UnsupportedAs<decltype(p->Unmap)>();
  p->AllocateBuffer = UnsupportedAs<decltype(p->AllocateBuffer)>();
  p->FreeBuffer = UnsupportedAs<decltype(p->FreeBuffer)>();
  p->Flush = UnsupportedAs<decltype(p->Flush)>();
  p->GetLocation = GetLocation;
  p->Attributes = Attributes;
  p->GetBarAttributes = UnsupportedAs<decltype(p->GetBarAttributes)>();
  p->SetBarAttributes = UnsupportedAs<decltype(p->SetBarAttributes)>();
}

EFI_HANDLE NewMarker() {
  EFI_HANDLE marker = nullptr;
  // The interface is null because the marker carries no data; its presence on the handle is the
  // message. The null handle asks for a new one.
  BootServices()->InstallProtocolInterface(&marker, &gOrvelDeviceQuiesceProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  return marker;
}

}  // namespace

SimPciDevice *AddPciDevice(uint8_t device, uint8_t function) {
  if (!gPci.hooked) {
    OnReset([] { gPci.devices.clear(); });
    gPci.hooked = true;
  }
  auto dev = std::make_unique<SimPciDevice>();
  FillProtocol(&dev->Protocol);
  dev->Device = device;
  dev->Function = function;
  dev->Attributes = kInitialAttributes;
  // PNP0A03 is the ACPI identifier of a PCI root bridge, and the 0 is its unique ID, which gives
  // PciRoot(0x0).
  const uint32_t acpi[2] = {EISA_PNP_ID(0x0A03), 0};
  SimDevicePathAppendNode(&dev->Path, ACPI_DEVICE_PATH, ACPI_DP, acpi, sizeof acpi);
  // A PCI path node stores the function before the device, so AddPciDevice(0x1F, 2) writes {2,
  // 0x1F}.
  const uint8_t pci[2] = {function, device};
  SimDevicePathAppendNode(&dev->Path, HARDWARE_DEVICE_PATH, HW_PCI_DP, pci, sizeof pci);
  SimDevicePathAppendEnd(&dev->Path);
  EFI_BOOT_SERVICES *bs = BootServices();
  // The path must be complete by now, since appending could move the bytes this pointer refers to.
  // This call creates the handle, and the next adds to it.
  bs->InstallProtocolInterface(&dev->Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, dev->Path.data());
  bs->InstallProtocolInterface(&dev->Handle, &EFI_PCI_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &dev->Protocol);
  gPci.devices.push_back(std::move(dev));
  return gPci.devices.back().get();
}

EFI_HANDLE AddQuiesceMarker(SimPciDevice *device) {
  EFI_HANDLE marker = NewMarker();
  if (!marker || !device) return marker;
  void *interface = nullptr;
  // The open is made for its record, which names the marker as the controller; the interface
  // returned is not used.
  BootServices()->OpenProtocol(device->Handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface, FirmwareImageHandle(), marker,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  return marker;
}

EFI_HANDLE AddLoneQuiesceMarker() { return NewMarker(); }

bool PciBusMasterEnabled(const SimPciDevice *device) {
  return device && (device->Attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER);
}

}  // namespace simfw
