// USB tablets for firmware that has no driver for them: a HID interface whose reports carry absolute X and Y
// gets an absolute pointer protocol on its handle, fed by an interrupt transfer.
#pragma once

#include "efi/absolute_pointer.h"
#include "efi/system_table.h"

// Where a report keeps what a pointer needs: bit offsets and sizes after the report-ID byte (when there is
// one), and the logical ranges of the two axes.
struct HidField {
  UINT32 offset;
  UINT32 size;  // bits; 0: absent
};

struct HidPointerLayout {
  UINT8 reportId;  // 0: reports carry no ID byte
  HidField x, y;
  INT32 minX, maxX, minY, maxY;
  HidField buttons[2];  // primary and secondary
  UINT32 reportBits;    // the report's length without the ID byte
};

// Reads a report descriptor; EFI_UNSUPPORTED when it declares no absolute X and Y on the generic-desktop page,
// EFI_INVALID_PARAMETER when an item runs past its end.
EFI_STATUS HidFindAbsolutePointer(const UINT8 *descriptor, UINTN size, HidPointerLayout *layout);
// One report as a pointer state; false for a report of another ID or one too short for the fields.
bool HidReadPointerReport(const HidPointerLayout *layout, const UINT8 *report, UINTN size,
                          EFI_ABSOLUTE_POINTER_STATE *state);

constexpr UINTN kMaxUsbTablets = 4;

// Gives every USB HID interface with absolute X and Y and no pointer protocol yet an absolute pointer, then
// connects its handle so that the console merges it. *count gets the number of tablets started.
EFI_STATUS InstallUsbTablets(EFI_BOOT_SERVICES *bs, UINTN *count);
