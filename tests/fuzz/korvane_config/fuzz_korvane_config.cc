// The encrypted-root configuration: a 512-byte physical-volume header followed by the description as it is
// after decryption. The header check and the decryption stay inside their buffers, and whatever the
// description holds, the user passes build and free cleanly.
#include "fuzz/fuzz_support.h"
#include "lib/plist.h"
#include "lib/tracked_memory.h"
#include "unlock/korvane_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  if (size < kKorvaneHeaderSize) return 0;
  ExactCopy header(input, kKorvaneHeaderSize);
  KorvaneVolumeHeaderValid(header.data);

  ExactCopy description(input + kKorvaneHeaderSize, size - kKorvaneHeaderSize);
  ExactCopy cipher(description.data, description.size);
  DecryptKorvaneConfiguration(header.data, cipher.data, cipher.size);

  PlistNode *root = nullptr;
  if (ParsePlist(reinterpret_cast<CHAR8 *>(description.data), description.size, &root) != EFI_SUCCESS) return 0;
  const CHAR8 *last_login = PlistDictGetString(root, "LastLogin");
  KorvaneConfig config;
  BuildKorvaneUsers(root, last_login, &config);
  for (UINT32 i = 0; i < config.PanelUserCount; i++) {
    const CryptoUser *user = config.PanelUsers[i];
    for (UINT32 n = 0; n < user->NumberOfNames; n++) (void)user->Names[n].Bytes[user->Names[n].Length - 1];
  }
  FreeKorvaneConfiguration(&config);
  return 0;
}
