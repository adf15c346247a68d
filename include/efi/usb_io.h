// The USB I/O protocol of one USB interface: transfers, and the descriptors the bus driver read.
#pragma once

#include "efi/types.h"

// Gives access to a single USB interface through a table of transfer and descriptor calls. A
// driver typically reads the interface and endpoint descriptors first, picks an endpoint by its
// direction and type, and then passes that endpoint's address to a transfer call. The descriptor
// structs mirror the bytes sent by the device, so their sizes must match exactly.
inline constexpr EFI_GUID EFI_USB_IO_PROTOCOL_GUID = {0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

enum EFI_USB_DATA_DIRECTION { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData };

struct EFI_USB_DEVICE_REQUEST {
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  UINT16 Length;
};
static_assert(sizeof(EFI_USB_DEVICE_REQUEST) == 8);

struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);

// Packed because the UINT16 would otherwise round the size up from 9 to 10. TotalLength also
// counts the interface and endpoint descriptors that follow, while Length covers this one alone.
struct __attribute__((packed)) EFI_USB_CONFIG_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  UINT8 ConfigurationValue;
  UINT8 Configuration;
  UINT8 Attributes;
  UINT8 MaxPower;
};
static_assert(sizeof(EFI_USB_CONFIG_DESCRIPTOR) == 9);

// Needs no packing, since all its fields are single bytes.
struct EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
};
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9);

// Without packing, alignment would make this 8 bytes instead of 7.
struct __attribute__((packed)) EFI_USB_ENDPOINT_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 EndpointAddress;
  UINT8 Attributes;
  UINT16 MaxPacketSize;
  UINT8 Interval;
};
static_assert(sizeof(EFI_USB_ENDPOINT_DESCRIPTOR) == 7);

// Bit 7 of EndpointAddress gives the direction: 0x81 is endpoint 1, device to host.
constexpr UINT8 USB_ENDPOINT_DIR_IN = 0x80;
constexpr UINT8 USB_ENDPOINT_INTERRUPT = 0x03;
// Mask Attributes and compare the result with USB_ENDPOINT_INTERRUPT. Testing for nonzero is not
// enough, as bulk endpoints (2) would pass too.
constexpr UINT8 USB_ENDPOINT_TYPE_MASK = 0x03;

struct EFI_USB_IO_PROTOCOL;
// Check Status before using Data, since the callback also reports failed transfers.
typedef EFI_STATUS(EFIAPI *EFI_ASYNC_USB_TRANSFER_CALLBACK)(VOID *Data, UINTN DataLength, VOID *Context, UINT32 Status);

struct EFI_USB_IO_PROTOCOL {
  EFI_STATUS(EFIAPI *UsbControlTransfer)(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *Request,
                                         EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout, VOID *Data,
                                         UINTN DataLength, UINT32 *Status);
  EFI_STATUS(EFIAPI *UsbBulkTransfer)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data, UINTN *DataLength,
                                      UINTN Timeout, UINT32 *Status);
  // IsNewTransfer true starts periodic polling and false cancels it for that endpoint. Context
  // must stay valid until the cancel.
  EFI_STATUS(EFIAPI *UsbAsyncInterruptTransfer)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, BOOLEAN IsNewTransfer,
                                                UINTN PollingInterval, UINTN DataLength,
                                                EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack, VOID *Context);
  // DataLength is the capacity on entry and the number of bytes transferred on return.
  EFI_STATUS(EFIAPI *UsbSyncInterruptTransfer)(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data,
                                               UINTN *DataLength, UINTN Timeout, UINT32 *Status);
  // An untyped pointer that keeps the slot in place; calling it would need a cast to the proper
  // signature.
  VOID *UsbIsochronousTransfer;
  VOID *UsbAsyncIsochronousTransfer;
  EFI_STATUS(EFIAPI *UsbGetDeviceDescriptor)(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor);
  EFI_STATUS(EFIAPI *UsbGetConfigDescriptor)(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *Descriptor);
  EFI_STATUS(EFIAPI *UsbGetInterfaceDescriptor)(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Descriptor);
  // EndpointIndex counts from 0 up to NumEndpoints - 1 and is not the endpoint address; the
  // address comes from the returned descriptor.
  EFI_STATUS(EFIAPI *UsbGetEndpointDescriptor)(EFI_USB_IO_PROTOCOL *This, UINT8 EndpointIndex,
                                               EFI_USB_ENDPOINT_DESCRIPTOR *Descriptor);
  VOID *UsbGetStringDescriptor;
  VOID *UsbGetSupportedLanguages;
  EFI_STATUS(EFIAPI *UsbPortReset)(EFI_USB_IO_PROTOCOL *This);
};
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 13 * 8);
