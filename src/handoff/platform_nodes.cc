// The platform nodes are not built yet; the phases succeed without them and no board is known.
#include "handoff/platform_nodes.h"

EFI_STATUS InitDeviceTree() { return EFI_SUCCESS; }
EFI_STATUS InitMemoryConfig() { return EFI_SUCCESS; }
EFI_STATUS GetBoardId(const CHAR8 **board_id) {
  if (!board_id) return EFI_INVALID_PARAMETER;
  *board_id = nullptr;
  return EFI_NOT_FOUND;
}
