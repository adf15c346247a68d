/*
 * Turns one device path node at a time into text. AppendDevicePathNodeText finds the table row for
 * the node's type and subtype, checks the node against the row's minimum length, and lets the
 * row's function read fields at fixed offsets and append to the buffer. The text functions do no
 * length checks of their own, so they rely on that check and must not be called directly on an
 * unchecked node. Unknown and too short nodes print as a question mark.
 */
#include "lib/device_path_nodes.h"

#include "lib/device_path_utils.h"

namespace {

// Fields are little-endian at fixed offsets from the node's start.
const UINT8 *At(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) { return reinterpret_cast<const UINT8 *>(node) + offset; }

// Widened to 64 bits like the other number readers, so integer arguments reach the variadic
// TextBufferAppend in one width.
UINT64 Byte(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) { return *At(node, offset); }

// Built from single bytes because nodes are packed and a field may sit at an odd address. Bytes 34
// 12 give 0x1234.
UINT64 Field16(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) {
  const UINT8 *p = At(node, offset);
  return static_cast<UINT64>(p[0]) | static_cast<UINT64>(p[1]) << 8;
}

// The halves are already 64-bit, so the shift cannot sign-extend a value with bit 31 set.
UINT64 Field32(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) {
  return Field16(node, offset) | Field16(node, offset + 2) << 16;
}

UINT64 Field64(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) {
  return Field32(node, offset) | Field32(node, offset + 4) << 32;
}

// Copied out, since the GUID inside a node may not be aligned for direct access.
EFI_GUID GuidField(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) {
  EFI_GUID guid;
  __builtin_memcpy(&guid, At(node, offset), sizeof(guid));
  return guid;
}

// Removes the copy marker bit, so that a marked node still matches its table row.
UINT8 NodeType(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Type & ~kDevicePathCopyMarker; }

// The function number is at 4 and the device number at 5; the device prints first.
void PciText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) { TextBufferAppend(b, u"Pci(%x|%x)", Byte(n, 5), Byte(n, 4)); }

void PcCardText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  TextBufferAppend(b, u"Pcmcia(Function%x)", Byte(n, 4));
}

void MemoryMapText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  TextBufferAppend(b, u"MemMap(%d:%llx-%llx)", Field32(n, 4), Field64(n, 8), Field64(n, 16));
}

// Shared by the hardware, messaging and media vendor rows; all three types print as VenMedia.
void VendorText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  UINT8 type = NodeType(n);
  bool media = type == HARDWARE_DEVICE_PATH || type == MESSAGING_DEVICE_PATH || type == MEDIA_DEVICE_PATH;
  EFI_GUID guid = GuidField(n, 4);
  TextBufferAppend(b, u"Ven%s(%g)", media ? u"Media" : u"?", &guid);
}

void ControllerText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) { TextBufferAppend(b, u"Ctrl(%d)", Field32(n, 4)); }

void AcpiText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  UINT64 hid = Field32(n, 4), uid = Field32(n, 8);
  // The low half is the vendor and the high half the product number: 0x0A0341D0 has 0x41D0 below,
  // so 0x0A03 supplies the four digits after PNP. Other ids print as the raw 32-bit value.
  if ((hid & 0xFFFF) == 0x41D0)  // the compressed "PNP" vendor id
    TextBufferAppend(b, u"Acpi(PNP%04x,%x)", hid >> 16, uid);
  else
    TextBufferAppend(b, u"Acpi(%08x,%x)", hid, uid);
}

void AtapiText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  TextBufferAppend(b, u"Ata(%s,%s)", Byte(n, 4) ? u"Secondary" : u"Primary", Byte(n, 5) ? u"Slave" : u"Master");
}

void SataText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  TextBufferAppend(b, u"SATA(%x,%x)", Field16(n, 4), Field16(n, 6));
}

void ScsiText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  TextBufferAppend(b, u"Scsi(Pun%x,Lun%x)", Field16(n, 4), Field16(n, 6));
}

void FibreText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  TextBufferAppend(b, u"Fibre(Wwn%lx,Lun%x)", Field64(n, 8), Field64(n, 16));
}

// The 64-bit GUID at 8 prints high half first.
void FireWireText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  TextBufferAppend(b, u"FireWire(%08x - %08x)", Field32(n, 12), Field32(n, 8));
}

void FireWireUnitText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  TextBufferAppend(b, u"FWUnit(%08x,  %04x)", Field32(n, 4), Field16(n, 8));
}

void UsbText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) { TextBufferAppend(b, u"Usb(%x, %x)", Byte(n, 4), Byte(n, 5)); }

void UsbClassText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  TextBufferAppend(b, u"Usb Class(%x, %x, %x, %x, %x)", Field16(n, 4), Field16(n, 6), Byte(n, 8), Byte(n, 9),
                   Byte(n, 10));
}

void I2oText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) { TextBufferAppend(b, u"I2O(%x)", Field32(n, 4)); }

// Interface types 0 and 1 (Ethernet) have 6-byte addresses; others use the whole 32-byte field.
void MacAddressText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  // Byte 36 is the interface type, just past the 32-byte address field that starts at 4. It is why
  // the row asks for 37 bytes even when only 6 are printed.
  UINTN bytes = Byte(n, 36) < 2 ? 6 : 32;
  TextBufferAppend(b, u"Mac(");
  for (UINTN i = 0; i < bytes; i++) TextBufferAppend(b, u"%02x", Byte(n, 4 + i));
  TextBufferAppend(b, u")");
}

void Ipv4Text(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  // Prints the remote end only: its address at 8 and its port at 14. The local address at 4 and
  // local port at 12 are skipped.
  TextBufferAppend(b, u"IPv4(%d.%d.%d.%d:%d)", Byte(n, 8), Byte(n, 9), Byte(n, 10), Byte(n, 11), Field16(n, 14));
}

void Ipv6Text(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *) { TextBufferAppend(b, u"IP-v6(not-done)"); }

void InfiniBandText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *) { TextBufferAppend(b, u"InfiniBand(not-done)"); }

// Built up in pieces, with zero baud rate or data bits meaning the default. Baud 115200, 8 data
// bits, parity 1 and stop bits 1 give "Uart(115200 N81)".
void UartText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  static const CHAR16 kParity[] = u"DNEOMS";
  UINT64 baud = Field64(n, 8), data_bits = Byte(n, 16), parity = Byte(n, 17), stop_bits = Byte(n, 18);
  // The bound of 6 covers the six letters and keeps the string's terminator out; parity 2 gives E.
  UINT64 letter = parity < 6 ? kParity[parity] : u'x';
  if (baud)
    TextBufferAppend(b, u"Uart(%d %c", baud, letter);
  else
    TextBufferAppend(b, u"Uart(DEFAULT %c", letter);
  if (data_bits)
    TextBufferAppend(b, u"%d", data_bits);
  else
    TextBufferAppend(b, u"D");
  static const CHAR16 *const kStopBits[] = {u"D)", u"1)", u"1.5)", u"2)"};
  // Each choice, the fallback included, carries the parenthesis that closes the text opened above.
  TextBufferAppend(b, stop_bits < 4 ? kStopBits[stop_bits] : u"x)");
}

// The signature field at 24 is 16 bytes wide: a GUID signature fills it, an MBR one uses its first
// four bytes. The partition table format is printed only when the signature type is neither.
void HardDriveText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  UINT64 partition = Field32(n, 4), format = Byte(n, 40), signature_type = Byte(n, 41);
  if (signature_type == SIGNATURE_TYPE_GUID) {
    EFI_GUID signature = GuidField(n, 24);
    TextBufferAppend(b, u"HD(Part%d,Sig%g)", partition, &signature);
  } else if (signature_type == SIGNATURE_TYPE_MBR) {
    TextBufferAppend(b, u"HD(Part%d,Sig%08x)", partition, Field32(n, 24));
  } else {
    TextBufferAppend(b, u"HD(Part%d,MBRType=%02x,SigType=%02x)", partition, format, signature_type);
  }
}

void CdromText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) { TextBufferAppend(b, u"CDROM(Entry%x)", Field32(n, 4)); }

// The name runs to its NUL or the node's end, whichever comes first. A name of kMaxUnits or more can never
// fit under the cap, so a copy cut at kMaxUnits is dropped just as the whole name would be.
void FilePathText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  constexpr UINTN kMaxUnits = kTextBufferCapBytes / sizeof(CHAR16) - 1;
  CHAR16 name[kMaxUnits + 1];
  // The row's minimum of 4 equals the size of the node header, so the subtraction cannot wrap; a
  // bare header gives an empty name. An odd last byte is dropped: a node of 11 bytes has 7 after
  // the header and yields 3 units.
  UINTN units = (DevicePathNodeLength(n) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  if (units > kMaxUnits) units = kMaxUnits;
  UINTN count = 0;
  for (; count < units; count++) {
    // Read through Field16 because the name may start at an odd address.
    CHAR16 c = static_cast<CHAR16>(Field16(n, SIZE_OF_FILEPATH_DEVICE_PATH + count * sizeof(CHAR16)));
    if (!c) break;
    name[count] = c;
  }
  name[count] = 0;
  TextBufferAppend(b, u"%s", name);
}

void GuidText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  EFI_GUID guid = GuidField(n, 4);
  TextBufferAppend(b, u"%g", &guid);
}

void BiosBootText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *n) {
  static const CHAR16 *const kDeviceTypes[] = {u"?", u"Floppy", u"Harddrive", u"CDROM", u"PCMCIA", u"Usb", u"Net"};
  UINT64 type = Field16(n, 4);
  // Type 2 prints Legacy-Harddrive; 0 and anything above 6 print a question mark.
  TextBufferAppend(b, u"Legacy-%s", type < 7 ? kDeviceTypes[type] : u"?");
}

// The comma separates the instances of a multi-instance path.
void EndInstanceText(TextBuffer *b, const EFI_DEVICE_PATH_PROTOCOL *) { TextBufferAppend(b, u","); }

}  // namespace

// Each row gives type, subtype, minimum node length and text function. The minimum must reach past
// the last byte the function reads without a check: UartText reads byte 18, so 19; HardDriveText
// reads byte 41, so 42. The node that ends a whole path has no row and would print as unknown.
const DevicePathNodeRow DevicePathNodeTable[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, PciText},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, 5, PcCardText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 24, MemoryMapText},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, VendorText},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, 8, ControllerText},
    {ACPI_DEVICE_PATH, ACPI_DP, 12, AcpiText},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, 6, AtapiText},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, 8, SataText},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, 8, ScsiText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, 24, FibreText},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, 16, FireWireText},
    {MESSAGING_DEVICE_PATH, 16, 10, FireWireUnitText},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, UsbText},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, 11, UsbClassText},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, 8, I2oText},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, MacAddressText},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, 16, Ipv4Text},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, 4, Ipv6Text},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, 4, InfiniBandText},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, 19, UartText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, 20, VendorText},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 42, HardDriveText},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 8, CdromText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, VendorText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 4, FilePathText},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, 20, GuidText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, GuidText},
    {BBS_DEVICE_PATH, BBS_BBS_DP, 6, BiosBootText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, EndInstanceText},
};
const UINTN kDevicePathNodeTableRows = sizeof(DevicePathNodeTable) / sizeof(DevicePathNodeTable[0]);

// The first matching row wins, so a second row for the same type and subtype would never be used.
// Null means either a null node or no match.
const DevicePathNodeRow *FindDevicePathNodeRow(const EFI_DEVICE_PATH_PROTOCOL *node) {
  if (!node) return nullptr;
  for (UINTN i = 0; i < kDevicePathNodeTableRows; i++) {
    const DevicePathNodeRow *row = &DevicePathNodeTable[i];
    if (row->Type == NodeType(node) && row->SubType == node->SubType) return row;
  }
  return nullptr;
}

void DevicePathUnknownNodeText(TextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *) { TextBufferAppend(buffer, u"?"); }

void AppendDevicePathNodeText(TextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node) {
  if (!buffer || !node) return;
  const DevicePathNodeRow *row = FindDevicePathNodeRow(node);
  // The row must be tested first, since the length test reads from it. Longer nodes are accepted
  // and their extra bytes ignored, except by FilePathText, which takes its name from them.
  if (!row || DevicePathNodeLength(node) < row->MinLength)
    DevicePathUnknownNodeText(buffer, node);
  else
    row->Function(buffer, node);
}
