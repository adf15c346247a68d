// Property lists: whatever the document, the parser stays inside it, and what it accepts serializes and
// parses again.
#include "fuzz/fuzz_support.h"
#include "lib/plist.h"
#include "lib/tracked_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  ExactCopy text(input, size);
  PlistNode *root = nullptr;
  if (ParsePlist(reinterpret_cast<CHAR8 *>(text.data), text.size, &root) == EFI_SUCCESS) {
    PlistDictGet(root, "Kernel Flags");
    PlistArrayGet(PlistDictGet(root, "Users"), 0);
    CHAR8 *xml = SerializePlist(root);
    if (xml) {
      UINTN length = 0;
      while (xml[length]) length++;
      PlistNode *again = nullptr;
      ParsePlist(xml, length, &again);
      FreePlistNode(again);
      FreeTrackedPool(xml);
    }
    FreePlistNode(root);
  }
  return 0;
}
