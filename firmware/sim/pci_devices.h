// simfw's PCI devices: handles with a device path (PciRoot(0x0)/Pci(device,function)) and the PCI I/O
// protocol, whose attribute operations are kept per device, and the maker's device-quiesce markers that name
// a device as the controller of one of its PCI I/O opens.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/pci_io.h"

namespace simfw {

struct SimPciDevice {
  EFI_PCI_IO_PROTOCOL Protocol;  // first, so that the protocol pointer is the device
  EFI_HANDLE Handle = nullptr;
  uint8_t Device = 0, Function = 0;
  std::vector<uint8_t> Path;
  uint64_t Attributes = 0;       // enabled attributes; bus mastering, memory and I/O at start
};

// A new PCI device on the root bridge; it lives until the next Reset(). Every attribute operation is logged
// as "PciIo.Attributes" (device, function, operation, attributes).
SimPciDevice *AddPciDevice(uint8_t device, uint8_t function);
// A new handle carrying the device-quiesce marker; the device's PCI I/O is opened by a driver with the marker
// as its controller handle, as a bus driver does for the child it produced.
EFI_HANDLE AddQuiesceMarker(SimPciDevice *device);
// A marker that names no device.
EFI_HANDLE AddLoneQuiesceMarker();
bool PciBusMasterEnabled(const SimPciDevice *device);

}  // namespace simfw
