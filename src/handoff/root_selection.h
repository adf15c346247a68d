// Which volume the kernel mounts as its root: told through "/chosen" as a matching dictionary or a UUID.
#pragma once

#include "efi/device_path.h"
#include "handoff/device_tree.h"

// Nothing when the command line has an "rd" argument. Otherwise, in order: the configuration's "Root Match"
// dictionary as XML ("root-matching"); its "Root UUID" string ("boot-uuid"); for a boot device path with a
// MAC-address node, the network matching dictionary ("root-matching", and "net-boot" on the root); else the
// boot volume's file-system UUID, then its partition UUID ("boot-uuid"). Each choice is printed.
void SelectRootDevice(DTNode *root, DTNode *chosen, const CHAR8 *command_line);

// The network matching dictionary for the MAC-address node: 6 address bytes, or all 32 when the node's
// interface type is 2 or more, in lowercase hex. A new tracked string, or null when out of memory or when the
// node is too short to hold its address.
CHAR8 *BuildNetworkMatchingDictionary(const MAC_ADDR_DEVICE_PATH *node);

// The first MAC-address node before the path's end, or null.
const MAC_ADDR_DEVICE_PATH *FindMacAddressNode(const EFI_DEVICE_PATH_PROTOCOL *path);
