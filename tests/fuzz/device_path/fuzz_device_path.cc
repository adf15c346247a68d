// Device-path text and utilities over arbitrary bytes: nothing is read past the path's buffer.
#include "fuzz/fuzz_support.h"
#include "lib/device_path_text.h"
#include "lib/device_path_utils.h"
#include "sim/simfw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  ExactCopy bytes(input, size);
  const EFI_DEVICE_PATH_PROTOCOL *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data);
  // ExactCopy allocates one byte even for an empty input, so its pointer is not null; size 0 is
  // passed as a null path instead.
  CHAR16 *text = DevicePathToTextWithin(size ? path : nullptr, size);
  if (text) simfw::BootServices()->FreePool(text);
  UINTN copy_size = 0;
  // A node header takes 4 bytes, so inputs of 0 to 3 bytes exercise only the text conversion
  // above.
  if (size >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    GetDevicePathSizeWithin(path, size);
    EFI_DEVICE_PATH_PROTOCOL *copy = AlignDevicePathCopyWithin(path, size, &copy_size);
    if (copy) simfw::BootServices()->FreePool(copy);
  }
  return 0;
}
