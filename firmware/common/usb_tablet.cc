/*
 * Makes absolute pointers out of USB tablets by working out from the report descriptor where axes
 * and buttons lie, then decoding the reports as they arrive. InstallUsbTablets walks the USB
 * handles and StartTablet sets up each device, with HidFindAbsolutePointer producing the layout
 * that HidReadPointerReport applies later. From then on TabletReceived stores the newest state in
 * a static record and TabletGetState hands it out once. The callback and the readers share that
 * record, so the readers raise the task priority while they touch it.
 */
#include "common/usb_tablet.h"

#include "efi/simple_pointer.h"
#include "efi/usb_io.h"

namespace {

// Report-descriptor items (short items: a prefix byte of tag, type and size, then 0, 1, 2 or 4 data bytes).
constexpr UINT8 kItemMain = 0, kItemGlobal = 1, kItemLocal = 2;
constexpr UINT8 kMainInput = 0x8;
constexpr UINT8 kGlobalUsagePage = 0x0, kGlobalLogicalMin = 0x1, kGlobalLogicalMax = 0x2, kGlobalReportSize = 0x7,
                kGlobalReportId = 0x8, kGlobalReportCount = 0x9, kGlobalPush = 0xA, kGlobalPop = 0xB;
constexpr UINT8 kLocalUsage = 0x0, kLocalUsageMin = 0x1, kLocalUsageMax = 0x2;
constexpr UINT8 kLongItem = 0xFE;
constexpr UINT32 kInputConstant = 0x01, kInputRelative = 0x04;
// A full usage holds the page in its high 16 bits and the id in the low ones, so X on the desktop
// page is 0x00010030.
constexpr UINT32 kPageGenericDesktop = 0x01, kPageButton = 0x09;
constexpr UINT32 kUsageX = 0x30, kUsageY = 0x31;
constexpr UINTN kMaxLocalUsages = 16;
// Bounds a field count as well as a report's length, which keeps the running bit offsets far from
// overflow.
constexpr UINT32 kMaxReportBits = 64 * 8;

// Global items hold for all later fields until changed. They sit in one struct so that push and
// pop can copy them together.
struct Globals {
  UINT32 usagePage;
  INT32 logicalMin, logicalMax;
  UINT32 reportSize, reportCount;
  UINT8 reportId;
};

// The item's width decides the sign: FF in one byte is -1, while FF 00 in two bytes is 255.
INT32 SignedValue(UINT32 value, UINT8 bytes) {
  if (bytes == 1) return static_cast<INT8>(value);
  if (bytes == 2) return static_cast<INT16>(value);
  return static_cast<INT32>(value);
}

// Fields are packed low bit first: 12 bits at offset 4 of A0 12 give 0x12A. Bits past the end of
// the data read as 0, so callers check the length where that matters.
UINT32 Bits(const UINT8 *data, UINTN size, UINT32 offset, UINT32 count) {
  UINT32 value = 0;
  for (UINT32 i = 0; i < count && i < 32; i++) {
    UINT32 bit = offset + i;
    if (bit / 8 >= size) break;
    value |= static_cast<UINT32>((data[bit / 8] >> (bit % 8)) & 1) << i;
  }
  return value;
}

}  // namespace

// Walks the descriptor once, keeping a running bit offset for each report id. The layout is meant
// for use only on EFI_SUCCESS; a failure can leave it partly filled.
EFI_STATUS HidFindAbsolutePointer(const UINT8 *descriptor, UINTN size, HidPointerLayout *layout) {
  if (!descriptor || !layout) return EFI_INVALID_PARAMETER;
  *layout = {};
  Globals g = {}, saved = {};
  UINT32 usages[kMaxLocalUsages];
  UINTN usageCount = 0;
  UINT32 usageMin = 0, usageMax = 0;
  bool range = false;
  // Each report id is a message of its own, so offsets run separately. The id byte is not counted,
  // which is why HidReadPointerReport steps over it first.
  UINT32 bitsById[256] = {};
  bool found = false;
  UINT8 foundId = 0;
  for (UINTN at = 0; at < size;) {
    UINT8 prefix = descriptor[at];
    if (prefix == kLongItem) {
      if (at + 2 >= size) return EFI_INVALID_PARAMETER;
      // A long item has three bytes ahead of its data: prefix, data length and tag.
      UINTN skip = 3 + static_cast<UINTN>(descriptor[at + 1]);
      if (skip > size - at) return EFI_INVALID_PARAMETER;
      at += skip;
      continue;
    }
    UINT8 bytes = prefix & 3;
    // The two size bits can say 0, 1, 2 or 3, and 3 stands for four bytes.
    if (bytes == 3) bytes = 4;
    if (bytes > size - at - 1) return EFI_INVALID_PARAMETER;
    UINT32 value = 0;
    for (UINT8 i = 0; i < bytes; i++) value |= static_cast<UINT32>(descriptor[at + 1 + i]) << (8 * i);
    // For the bytes 05 01 this gives one data byte, type 1 (global) and tag 0, so the usage page
    // becomes 1.
    UINT8 type = (prefix >> 2) & 3, tag = prefix >> 4;
    at += 1 + bytes;

    if (type == kItemGlobal) {
      switch (tag) {
        case kGlobalUsagePage: g.usagePage = value; break;
        case kGlobalLogicalMin: g.logicalMin = SignedValue(value, bytes); break;
        case kGlobalLogicalMax: g.logicalMax = SignedValue(value, bytes); break;
        case kGlobalReportSize: g.reportSize = value; break;
        case kGlobalReportCount: g.reportCount = value; break;
        case kGlobalReportId: g.reportId = static_cast<UINT8>(value); break;
        case kGlobalPush: saved = g; break;
        case kGlobalPop: g = saved; break;
        default: break;
      }
    } else if (type == kItemLocal) {
      // A 4-byte usage carries its own page in the high half.
      UINT32 usage = bytes == 4 ? value : (g.usagePage << 16) | value;
      if (tag == kLocalUsage && usageCount < kMaxLocalUsages) usages[usageCount++] = usage;
      if (tag == kLocalUsageMin) usageMin = usage, range = true;
      if (tag == kLocalUsageMax) usageMax = usage, range = true;
    } else if (type == kItemMain) {
      if (tag == kMainInput) {
        // A reference, so the next input item with the same id continues where this one ends.
        UINT32 &bits = bitsById[g.reportId];
        // 32 bits is the most that Bits can return for one field.
        if (g.reportSize > 32 || g.reportCount > kMaxReportBits) return EFI_INVALID_PARAMETER;
        for (UINT32 i = 0; i < g.reportCount; i++) {
          UINT32 usage = 0;
          // Fields take usages in order and the last one repeats when they run out: a range of 1
          // to 3 over four fields gives 1, 2, 3, 3. A range takes precedence over single usages.
          if (range) usage = usageMin + i <= usageMax ? usageMin + i : usageMax;
          else if (usageCount) usage = usages[i < usageCount ? i : usageCount - 1];
          HidField field = {bits, g.reportSize};
          // Constant fields are padding: they never become an axis or button, yet still move the
          // offset on below.
          bool variable = !(value & kInputConstant);
          if (variable && !found && (usage >> 16) == kPageGenericDesktop && !(value & kInputRelative)) {
            if ((usage & 0xFFFF) == kUsageX && !layout->x.size) {
              layout->x = field, layout->minX = g.logicalMin, layout->maxX = g.logicalMax;
              layout->reportId = g.reportId;
            }
            // The first absolute X sets the report id, and a Y counts only if its id agrees, since
            // both must arrive in one report.
            if ((usage & 0xFFFF) == kUsageY && !layout->y.size && g.reportId == layout->reportId) {
              layout->y = field, layout->minY = g.logicalMin, layout->maxY = g.logicalMax;
            }
          }
          // Button usages 1 and 2 go to entries 0 and 1. Only single-bit fields qualify, as the
          // reader tests one bit.
          if (variable && (usage >> 16) == kPageButton && g.reportSize == 1 && (usage & 0xFFFF) >= 1 &&
              (usage & 0xFFFF) <= 2 && !layout->buttons[(usage & 0xFFFF) - 1].size)
            layout->buttons[(usage & 0xFFFF) - 1] = field;
          bits += g.reportSize;
          if (bits > kMaxReportBits) return EFI_INVALID_PARAMETER;
        }
        if (layout->x.size && layout->y.size && !found) {
          found = true;
          foundId = layout->reportId;
        }
      }
      // Local items apply to the next main item only, whatever its tag. Without this, the usage
      // naming a collection would be given to the first field inside it.
      usageCount = 0;
      range = false;
      usageMin = usageMax = 0;
    }
  }
  // An axis whose maximum is not above its minimum has no range to map a position onto.
  if (!found || layout->maxX <= layout->minX || layout->maxY <= layout->minY) return EFI_UNSUPPORTED;
  // Buttons of another report cannot be read with these positions.
  layout->reportBits = bitsById[foundId];
  for (HidField &b : layout->buttons)
    if (b.offset + b.size > layout->reportBits) b = {};
  return EFI_SUCCESS;
}

bool HidReadPointerReport(const HidPointerLayout *layout, const UINT8 *report, UINTN size,
                          EFI_ABSOLUTE_POINTER_STATE *state) {
  if (!layout || !report || !state) return false;
  // The layout's offsets start after the id byte, so it is checked and then skipped.
  if (layout->reportId) {
    if (size < 1 || report[0] != layout->reportId) return false;
    report++;
    size--;
  }
  // A short report is refused whole; Bits would read the missing part as 0 and the pointer would
  // jump.
  if (size * 8 < layout->x.offset + layout->x.size || size * 8 < layout->y.offset + layout->y.size) return false;
  INT64 x = Bits(report, size, layout->x.offset, layout->x.size);
  INT64 y = Bits(report, size, layout->y.offset, layout->y.size);
  // The axes are reported from their logical minimum: the mode's range starts at 0.
  x = x < layout->minX ? 0 : x > layout->maxX ? layout->maxX - layout->minX : x - layout->minX;
  // Values outside the limits are clamped: with limits of 100 and 1100, a raw 600 gives 500, 50
  // gives 0 and 2000 gives 1000.
  y = y < layout->minY ? 0 : y > layout->maxY ? layout->maxY - layout->minY : y - layout->minY;
  *state = {};
  state->CurrentX = static_cast<UINT64>(x);
  state->CurrentY = static_cast<UINT64>(y);
  // Size 0 means the descriptor had no such button, and it then stays released.
  if (layout->buttons[0].size && Bits(report, size, layout->buttons[0].offset, 1)) state->ActiveButtons |= EFI_ABSP_TouchActive;
  if (layout->buttons[1].size && Bits(report, size, layout->buttons[1].offset, 1)) state->ActiveButtons |= EFI_ABS_AltActive;
  return true;
}

namespace {

constexpr UINT8 kClassHid = 0x03;
constexpr UINT8 kRequestGetDescriptor = 0x06;
constexpr UINT8 kRequestTypeInterfaceIn = 0x81;
constexpr UINT8 kRequestTypeDeviceIn = 0x80;
constexpr UINT16 kDescriptorConfiguration = 0x02;
constexpr UINT8 kDescriptorInterface = 0x04;
constexpr UINT8 kDescriptorHid = 0x21;
constexpr UINT16 kDescriptorReport = 0x22;
// Size of a stack buffer; a longer configuration is refused, not cut short.
constexpr UINTN kConfigurationMax = 1024;
constexpr UINT32 kControlTimeoutMs = 1000;
constexpr UINTN kReportDescriptorMax = 512;

struct UsbTablet {
  EFI_ABSOLUTE_POINTER_PROTOCOL protocol;  // first: the protocol's address is the record's
  EFI_ABSOLUTE_POINTER_MODE mode;
  // Null marks a free record, for Record as well as for the slot search in InstallUsbTablets.
  EFI_BOOT_SERVICES *bs;
  HidPointerLayout layout;
  EFI_ABSOLUTE_POINTER_STATE state;  // written by the transfer callback
  // Set by a decoded report and cleared by a read or reset, so each state is delivered at most
  // once.
  volatile bool changed;
};

// Static, because the running transfers and the published protocols keep pointing into these
// records.
constinit UsbTablet gTablets[kMaxUsbTablets] = {};

UsbTablet *Record(EFI_ABSOLUTE_POINTER_PROTOCOL *protocol) {
  for (UsbTablet &t : gTablets)
    if (&t.protocol == protocol && t.bs) return &t;
  return nullptr;
}

// Decodes into a local first, so a failed transfer or a report of another id leaves the stored
// state alone. When several reports arrive between two reads, the last one replaces the others.
EFI_STATUS EFIAPI TabletReceived(VOID *data, UINTN length, VOID *context, UINT32 status) {
  UsbTablet *t = static_cast<UsbTablet *>(context);
  EFI_ABSOLUTE_POINTER_STATE state;
  if (t && !status && data && HidReadPointerReport(&t->layout, static_cast<const UINT8 *>(data), length, &state)) {
    t->state = state;
    t->changed = true;
  }
  return EFI_SUCCESS;
}

// Drops a waiting state without talking to the device; the layout and the transfer carry on.
EFI_STATUS EFIAPI TabletReset(EFI_ABSOLUTE_POINTER_PROTOCOL *protocol, BOOLEAN) {
  UsbTablet *t = Record(protocol);
  if (!t) return EFI_INVALID_PARAMETER;
  EFI_TPL old = t->bs->RaiseTPL(TPL_NOTIFY);
  t->changed = false;
  t->bs->RestoreTPL(old);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TabletGetState(EFI_ABSOLUTE_POINTER_PROTOCOL *protocol, EFI_ABSOLUTE_POINTER_STATE *state) {
  UsbTablet *t = Record(protocol);
  if (!t || !state) return EFI_INVALID_PARAMETER;
  EFI_TPL old = t->bs->RaiseTPL(TPL_NOTIFY);  // the callback runs at the host controller's level
  bool changed = t->changed;
  if (changed) *state = t->state;
  // Until another report arrives, reads now return EFI_NOT_READY, which BridgeGetState takes as
  // nothing new.
  t->changed = false;
  t->bs->RestoreTPL(old);
  return changed ? EFI_SUCCESS : EFI_NOT_READY;
}

// Either protocol on the handle means the device is already served. This also makes a second
// InstallUsbTablets pass over the tablets started by the first.
bool HasPointer(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle) {
  VOID *p = nullptr;
  return !EFI_ERROR(bs->HandleProtocol(handle, &EFI_ABSOLUTE_POINTER_PROTOCOL_GUID, &p)) ||
         !EFI_ERROR(bs->HandleProtocol(handle, &EFI_SIMPLE_POINTER_PROTOCOL_GUID, &p));
}

// The report descriptor's length from the HID descriptor after the interface's own in the configuration:
// hosts fail a control read that the device answers short, so the request has to ask for exactly that much.
EFI_STATUS ReportDescriptorLength(EFI_USB_IO_PROTOCOL *usb, UINT8 interfaceNumber, UINT16 *length) {
  EFI_USB_CONFIG_DESCRIPTOR header = {};
  EFI_STATUS status = usb->UsbGetConfigDescriptor(usb, &header);
  if (EFI_ERROR(status)) return status;
  UINT16 total = header.TotalLength;
  // The total comes from the device and sizes the transfer into config, so it is bounded on both
  // sides before use.
  if (total < sizeof(header) || total > kConfigurationMax) return EFI_UNSUPPORTED;
  UINT8 config[kConfigurationMax];
  // The descriptor type goes in the high byte of the request's value and the index in the low
  // byte: 0x0200 is configuration 0.
  EFI_USB_DEVICE_REQUEST request = {kRequestTypeDeviceIn, kRequestGetDescriptor,
                                    static_cast<UINT16>(kDescriptorConfiguration << 8), 0, total};
  UINT32 usbStatus = 0;
  status = usb->UsbControlTransfer(usb, &request, EfiUsbDataIn, kControlTimeoutMs, config, total, &usbStatus);
  if (EFI_ERROR(status)) return status;
  bool ours = false;
  for (UINTN at = 0; at + 2 <= total;) {
    UINT8 size = config[at], type = config[at + 1];
    // A size of 0 would keep the walk on the same spot for ever, and one beyond the remaining
    // bytes would lead outside the data.
    if (size < 2 || size > total - at) return EFI_UNSUPPORTED;
    // Holds until the next interface descriptor, so in a device with several interfaces only the
    // HID descriptor under ours, alternate setting 0, is used.
    if (type == kDescriptorInterface && size >= 4) ours = config[at + 2] == interfaceNumber && config[at + 3] == 0;
    // bLength, type, bcdHID, country, count, then the first class descriptor's type and length.
    if (ours && type == kDescriptorHid && size >= 9 && config[at + 6] == kDescriptorReport) {
      *length = static_cast<UINT16>(config[at + 7] | (config[at + 8] << 8));
      return *length ? EFI_SUCCESS : EFI_UNSUPPORTED;
    }
    at += size;
  }
  return EFI_UNSUPPORTED;
}

// Everything that can rule the device out is checked before the record is marked as taken, and
// each later failure empties the record again.
EFI_STATUS StartTablet(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle, EFI_USB_IO_PROTOCOL *usb, UsbTablet *t) {
  EFI_USB_INTERFACE_DESCRIPTOR interface = {};
  EFI_STATUS status = usb->UsbGetInterfaceDescriptor(usb, &interface);
  if (EFI_ERROR(status)) return status;
  if (interface.InterfaceClass != kClassHid) return EFI_UNSUPPORTED;
  UINT8 endpoint = 0, interval = 0;
  UINT16 packet = 0;
  // Stops at the first interrupt endpoint towards the host; one whose descriptor cannot be read is
  // passed over.
  for (UINT8 i = 0; i < interface.NumEndpoints && !endpoint; i++) {
    EFI_USB_ENDPOINT_DESCRIPTOR e = {};
    if (EFI_ERROR(usb->UsbGetEndpointDescriptor(usb, i, &e))) continue;
    if ((e.EndpointAddress & USB_ENDPOINT_DIR_IN) && (e.Attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_INTERRUPT) {
      endpoint = e.EndpointAddress;
      interval = e.Interval;
      packet = e.MaxPacketSize;
    }
  }
  if (!endpoint || !packet) return EFI_UNSUPPORTED;

  UINT16 length = 0;
  status = ReportDescriptorLength(usb, interface.InterfaceNumber, &length);
  if (EFI_ERROR(status)) return status;
  if (length > kReportDescriptorMax) return EFI_UNSUPPORTED;
  UINT8 descriptor[kReportDescriptorMax];
  // Addressed to the interface, not the device, because the report descriptor belongs to the
  // interface.
  EFI_USB_DEVICE_REQUEST request = {kRequestTypeInterfaceIn, kRequestGetDescriptor,
                                    static_cast<UINT16>(kDescriptorReport << 8), interface.InterfaceNumber, length};
  UINT32 usbStatus = 0;
  status = usb->UsbControlTransfer(usb, &request, EfiUsbDataIn, kControlTimeoutMs, descriptor, length, &usbStatus);
  if (EFI_ERROR(status)) return status;
  *t = {};
  status = HidFindAbsolutePointer(descriptor, length, &t->layout);
  if (EFI_ERROR(status)) return status;

  // From here the slot counts as taken.
  t->bs = bs;
  // The ranges start at 0 because HidReadPointerReport subtracts the logical minimum: limits of
  // 100 and 1100 are published as 0 to 1000.
  t->mode = {0, 0, 0, static_cast<UINT64>(t->layout.maxX - t->layout.minX),
             static_cast<UINT64>(t->layout.maxY - t->layout.minY), 0,
             t->layout.buttons[1].size ? EFI_ABSP_SupportsAltActive : 0u};
  // There is no wait event, so readers have to poll, and a bridge over this pointer inherits the
  // null event.
  t->protocol = {TabletReset, TabletGetState, nullptr, &t->mode};
  // Reports may arrive from this call on, so the layout has to be complete by now. A device that
  // states no interval is polled every 8 milliseconds.
  status = usb->UsbAsyncInterruptTransfer(usb, endpoint, true, interval ? interval : 8, packet, TabletReceived, t);
  if (EFI_ERROR(status)) {
    *t = {};
    return status;
  }
  status = bs->InstallProtocolInterface(&handle, &EFI_ABSOLUTE_POINTER_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &t->protocol);
  if (EFI_ERROR(status)) {
    // The transfer has to stop before the record is cleared, since its callback holds t.
    usb->UsbAsyncInterruptTransfer(usb, endpoint, false, 0, 0, nullptr, nullptr);
    *t = {};
    return status;
  }
  // Gives drivers that build on absolute pointers a chance to bind. The result is ignored, as the
  // protocol is already in place without them.
  bs->ConnectController(handle, nullptr, nullptr, false);
  return EFI_SUCCESS;
}

}  // namespace

// *count covers only tablets started by this call, so a repeat that finds nothing new returns
// EFI_NOT_FOUND although earlier tablets still work.
EFI_STATUS InstallUsbTablets(EFI_BOOT_SERVICES *bs, UINTN *count) {
  if (!bs || !count) return EFI_INVALID_PARAMETER;
  *count = 0;
  UINTN n = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_USB_IO_PROTOCOL_GUID, nullptr, &n, &handles);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < n && *count < kMaxUsbTablets; i++) {
    VOID *usb = nullptr;
    if (HasPointer(bs, handles[i])) continue;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_USB_IO_PROTOCOL_GUID, &usb)) || !usb) continue;
    UsbTablet *slot = nullptr;
    for (UsbTablet &t : gTablets)
      if (!t.bs) {
        slot = &t;
        break;
      }
    // Records stay taken across calls, so they can run out before *count reaches its limit.
    if (!slot) break;
    // A device that fails is simply not counted, and its record is free for the next handle.
    if (!EFI_ERROR(StartTablet(bs, handles[i], static_cast<EFI_USB_IO_PROTOCOL *>(usb), slot))) (*count)++;
  }
  bs->FreePool(handles);
  return *count ? EFI_SUCCESS : EFI_NOT_FOUND;
}
