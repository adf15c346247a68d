// The node table of the device-path text: each known node type and subtype with the function that appends its
// text, searched in order.
#pragma once

#include "efi/device_path.h"
#include "lib/device_path_text.h"

// Appends one node's text. The node is whole and at least the row's MinLength long.
using DevicePathNodeTextFunction = void (*)(TextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node);

struct DevicePathNodeRow {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinLength;  // bytes the function reads from the node's start
  DevicePathNodeTextFunction Function;
};

extern const DevicePathNodeRow DevicePathNodeTable[];
extern const UINTN kDevicePathNodeTableRows;

// The first row whose type equals the node's (bit 7 ignored) and whose subtype equals the node's; none when
// no row has them.
const DevicePathNodeRow *FindDevicePathNodeRow(const EFI_DEVICE_PATH_PROTOCOL *node);

// The unknown-node text: "?".
void DevicePathUnknownNodeText(TextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node);

// Appends the node's text through its row's function; a node without a row, or too short for the fields its
// row reads, prints as an unknown node.
void AppendDevicePathNodeText(TextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node);
