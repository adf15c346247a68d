// The kernel command line: the merge of load options, boot-args and Kernel Flags and the argument search over
// arbitrary words stay inside their buffers.
#include "boot/boot_globals.h"
#include "boot/command_line.h"
#include "fuzz/fuzz_support.h"
#include "lib/tracked_memory.h"

namespace {
// Three NUL-terminated texts cut from the input at its first two 0xFF bytes.
const char *Piece(const uint8_t *input, size_t size, size_t *at, char *store, size_t capacity) {
  size_t n = 0;
  while (*at < size && input[*at] != 0xFF && n + 1 < capacity) store[n++] = input[(*at)++] ? char(input[*at - 1]) : ' ';
  while (*at < size && input[*at] != 0xFF) (*at)++;
  if (*at < size) (*at)++;
  store[n] = 0;
  return store;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  static char options[4096], boot_args[4096], flags[4096];
  size_t at = 0;
  Piece(input, size, &at, options, sizeof(options));
  Piece(input, size, &at, boot_args, sizeof(boot_args));
  Piece(input, size, &at, flags, sizeof(flags));
  UINT64 boot_flags = size ? input[0] & (kBootSafeMode | kBootSingleUser | kBootVerbose) : 0;
  CHAR8 *line = BuildKernelCommandLine(boot_flags, options, boot_args, flags);
  if (!line) return 0;
  static const char *const kNames[] = {"slide", "kcsuffix", "rd", "-v", "debug", "\"quoted name\"", "config", ""};
  for (const char *name : kNames) {
    const CHAR8 *value = nullptr;
    UINTN length = 0;
    if (FindArgument(line, name, &value, &length) == EFI_SUCCESS && length) {
      volatile CHAR8 last = value[length - 1];  // the value must lie inside the line
      (void)last;
    }
  }
  FreeTrackedPool(line);
  return 0;
}
