// The device tree's root exists from the start; the platform nodes and the board are not read yet.
#include "handoff/platform_nodes.h"

#include "boot/boot_globals.h"
#include "handoff/device_tree.h"

EFI_STATUS InitDeviceTree() {
  if (EFI_ERROR(DTInit()) || !DTLookup("/", false)) FatalError("Couldn't create root node\n");
  return EFI_SUCCESS;
}
EFI_STATUS InitMemoryConfig() { return EFI_SUCCESS; }
EFI_STATUS GetBoardId(const CHAR8 **board_id) {
  if (!board_id) return EFI_INVALID_PARAMETER;
  *board_id = nullptr;
  return EFI_NOT_FOUND;
}
