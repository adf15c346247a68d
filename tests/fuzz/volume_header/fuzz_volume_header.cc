// The physical volume's header and the configuration decryption it drives. The first input byte chooses
// whether the harness repairs the header's CRC-32C (so that the fuzzer reaches past the check); the next 512
// bytes are the header and the rest the encrypted description. Whatever the key length and method fields say,
// nothing outside the header or the file is read, and a decryption that succeeds with a 16-byte key matches
// OpenSSL's AES-XTS over the same bytes.
#include <openssl/evp.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/crc32.h"
#include "platform/settings.h"
#include "unlock/korvane_config.h"

namespace {

void RepairChecksum(uint8_t *header) {
  UINT32 crc = 0xFFFFFFFF;
  memcpy(header + kKorvaneHeaderSeedOffset, &crc, 4);
  Crc32cUpdate(kChecksumCrc32c, header + 8, kKorvaneHeaderSize - 8, &crc);
  memcpy(header + kKorvaneHeaderChecksumOffset, &crc, 4);
}

// OpenSSL's XTS-AES-128 decryption of the whole buffer as one data unit; false when it refuses.
bool ReferenceDecrypt(const uint8_t *key1, const uint8_t *data, size_t size, std::vector<uint8_t> *out) {
  uint8_t key[32];
  memcpy(key, key1, 16);
  memcpy(key + 16, kConfigurationTweakKey, 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  out->assign(size, 0);
  int length = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_xts(), nullptr, key, kConfigurationTweak) == 1 &&
            EVP_DecryptUpdate(ctx, out->data(), &length, data, static_cast<int>(size)) == 1 &&
            static_cast<size_t>(length) == size;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  FuzzMachineOnce();
  if (size < 1 + kKorvaneHeaderSize) return 0;
  ExactCopy header(input + 1, kKorvaneHeaderSize);
  if (input[0] & 1) RepairChecksum(header.data);
  const bool valid = KorvaneVolumeHeaderValid(header.data);
  if ((input[0] & 1) && valid != (header.data[10] == 0x10 && header.data[11] == 0 && header.data[88] == 0x4B &&
                                  header.data[89] == 0x56 && header.data[91] == 0 && header.data[90] <= 1))
    __builtin_trap();  // a repaired checksum makes the header valid exactly when its fixed fields are right

  const size_t file_size = size - 1 - kKorvaneHeaderSize;
  ExactCopy file(input + 1 + kKorvaneHeaderSize, file_size);
  const EFI_STATUS status = DecryptKorvaneConfiguration(header.data, file.data, file.size);
  const uint16_t method = header.data[kKorvaneHeaderMethodOffset] | header.data[kKorvaneHeaderMethodOffset + 1] << 8;
  if (method != kKorvaneMethodAesXts) {
    if (status != EFI_SUCCESS || (file_size && memcmp(file.data, input + 1 + kKorvaneHeaderSize, file_size) != 0))
      __builtin_trap();  // another method leaves the bytes alone
    return 0;
  }
  const uint8_t *key1 = header.data + kKorvaneHeaderKeyOffset;
  std::vector<uint8_t> expected;
  // OpenSSL refuses two equal XTS keys; the loader has no such rule, so that case has no reference.
  if (status == EFI_SUCCESS && header.data[kKorvaneHeaderKeyLengthOffset] == 16 &&
      memcmp(key1, kConfigurationTweakKey, 16) != 0 &&
      ReferenceDecrypt(key1, input + 1 + kKorvaneHeaderSize, file_size, &expected) &&
      memcmp(expected.data(), file.data, file_size) != 0)
    __builtin_trap();
  return 0;
}
