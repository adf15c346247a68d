// The working state of a key unwrap. KeyUnwrap keeps it on its stack and wipes it; it is open here so that a
// caller can supply it and see that it comes back zeroed.
#pragma once

#include "crypto/aes.h"
#include "crypto/key_unwrap.h"

struct KeyUnwrapWork {
  AesKeySchedule Schedule;
  uint8_t A[8];
  uint8_t R[kKeyWrapMaxWrappedLength - 8];
  uint8_t B[16];
};

int KeyUnwrapWithWork(uint32_t algorithm, const uint8_t *iv, uint32_t ivLength, const uint8_t *kek,
                      uint32_t kekLength, const uint8_t *wrapped, uint32_t wrappedLength, uint8_t *output,
                      uint32_t *outputLength, KeyUnwrapWork *work);
