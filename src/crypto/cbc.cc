/*
 * Checks the arguments and schedule once, then hands the whole run of blocks to the instruction
 * path or the table path.
 */
#include "crypto/cbc.h"

#include "crypto/aes_paths.h"
#include "crypto/cpu_capabilities.h"

int AesCbcDecrypt(const uint8_t *input, const uint8_t *iv, int32_t blocks, uint8_t *output,
                  const AesKeySchedule *schedule) {
  // Tested before the pointers, so an empty run succeeds even with null arguments and the cast
  // below never sees a negative count.
  if (blocks < 1) return 0;
  if (!input || !iv || !output || !schedule || !AesScheduleIsValid(schedule)) return -1;
  const size_t count = static_cast<size_t>(blocks);
  if (CpuCapabilities & kCpuCapabilityAes) {
    AesNiCbcDecrypt(schedule, iv, input, output, count);
  } else {
    AesTablesCbcDecrypt(schedule, iv, input, output, count);
  }
  return 0;
}
