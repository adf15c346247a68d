// The SMBIOS structure walk and string lookup over arbitrary table bytes: nothing is read past the table.
#include "fuzz/fuzz_support.h"
#include "handoff/smbios.h"
#include "lib/string_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  ExactCopy bytes(input, size);
  SmbiosCursor cursor = {bytes.data, bytes.data + size};
  SmbiosStructure s;
  volatile UINTN sink = 0;
  while (SmbiosNextStructure(&cursor, &s)) {
    for (UINTN index = 0; index < 8; index++) {
      const CHAR8 *text = SmbiosString(&s, static_cast<UINT8>(index));
      // A string found inside the set is terminated inside it.
      if (reinterpret_cast<const uint8_t *>(text) >= bytes.data && reinterpret_cast<const uint8_t *>(text) < bytes.data + size)
        sink = sink + StringLength(text);
    }
  }
  return 0;
}
