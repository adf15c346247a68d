#include "crypto/cbc.h"

#include "crypto/aes_paths.h"
#include "crypto/cpu_capabilities.h"
#include "lib/secure_zero.h"

int AesCbcDecrypt(const uint8_t *input, const uint8_t *iv, int32_t blocks, uint8_t *output,
                  const AesKeySchedule *schedule) {
  if (blocks < 1) return 0;
  if (!input || !iv || !output || !schedule || !AesScheduleIsValid(schedule)) return -1;
  const size_t count = static_cast<size_t>(blocks);
  if (CpuCapabilities & kCpuCapabilityAes) {
    AesNiCbcDecrypt(schedule, iv, input, output, count);
    return 0;
  }
  uint8_t previous[16], current[16], plain[16];
  __builtin_memcpy(previous, iv, 16);
  for (size_t b = 0; b < count; ++b) {
    // Keep the ciphertext before the plaintext overwrites it, for in-place use.
    __builtin_memcpy(current, input + 16 * b, 16);
    AesTablesDecryptBlock(schedule, current, plain);
    for (int i = 0; i < 16; ++i) output[16 * b + i] = plain[i] ^ previous[i];
    __builtin_memcpy(previous, current, 16);
  }
  SecureZeroMemory(plain, sizeof plain);
  return 0;
}
