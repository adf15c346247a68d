// The wrapped-key structures: a passphrase-wrapped KEK and a key-wrapped key, with every length field taken
// from the input. Nothing outside the structure is read, whatever the fields say. Iteration and digest counts
// are capped so that a run stays short; they bound time, not memory.
#include <string.h>

#include "fuzz/fuzz_support.h"
#include "unlock/wrapped_key.h"

namespace {

constexpr uint32_t kMaxIterations = 4;
constexpr uint32_t kMaxDigests = 4;

void Cap(uint8_t *bytes, size_t size, size_t offset, uint32_t limit) {
  if (offset + 4 > size) return;
  uint32_t value;
  memcpy(&value, bytes + offset, 4);
  value %= limit + 1;
  memcpy(bytes + offset, &value, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  if (size < 1) return 0;
  // First byte: how many of the following bytes are the passphrase; the rest is the structure.
  size_t passphrase_length = input[0] % 32;
  if (size < 1 + passphrase_length) return 0;
  ExactCopy passphrase(input + 1, passphrase_length);
  ExactCopy blob(input + 1 + passphrase_length, size - 1 - passphrase_length);
  Cap(blob.data, blob.size, kPassphraseIterationsOffset, kMaxIterations);
  Cap(blob.data, blob.size, kPassphraseCheckOffset + kKeyCheckDigestCountOffset, kMaxDigests);
  Cap(blob.data, blob.size, kKeyWrappedCheckOffset + kKeyCheckDigestCountOffset, kMaxDigests);

  UnlockKeyRecord kek = {};
  UnwrapPassphraseKek(passphrase.data, passphrase.size, blob.data, blob.size, &kek);

  UnlockKeyRecord key = {16, {}};
  memcpy(key.Bytes, input, size < 16 ? size : 16);
  UnlockKeyRecord out = {};
  UINT32 tag = 0;
  UnwrapKeyedStruct(&key, blob.data, blob.size, &tag, &out);
  if (blob.size >= kKeyCheckRecordSize) {
    Cap(blob.data, blob.size, kKeyCheckDigestCountOffset, kMaxDigests);
    KorvaneKeyCheck(key.Bytes, key.Length, blob.data);
  }
  return 0;
}
