// AES-XTS decryption with ciphertext stealing (IEEE 1619). The 16-byte tweak is the caller's full value; it
// is not derived from a sector number here.
#pragma once

#include <stdint.h>

#include "crypto/aes.h"

struct XtsContext {
  AesKeySchedule DataDecrypt;   // key 1
  AesKeySchedule DataEncrypt;
  AesKeySchedule TweakDecrypt;  // key 2
  AesKeySchedule TweakEncrypt;
  uint32_t CipherIndex;  // 0: AES, the only cipher
};

// XTS result codes besides 0 and -1 (a block operation met a bad schedule).
constexpr int kXtsFailed = 1;    // XtsDecrypt: a missing buffer or context; XtsStart: a key expansion failed
constexpr int kXtsKeySize = 3;   // XtsStart: key length not 16, 24 or 32; XtsDecrypt: the tweak was not encrypted
constexpr int kXtsInvalid = 16;  // XtsStart: a missing key or context; XtsDecrypt: length below 16

// Expands key 1 and key 2 (each keyLength bytes) into the context. iv, tweakLength, rounds and options are
// accepted for the callers' sake and ignored.
int XtsStart(uint32_t cipher, const uint8_t *iv, const uint8_t *key1, uint32_t keyLength, const uint8_t *key2,
             uint32_t tweakLength, uint32_t rounds, uint32_t options, XtsContext *context);

// Decrypts `length` bytes (at least 16) under the 16-byte tweak; plaintext may equal ciphertext.
int XtsDecrypt(const uint8_t *ciphertext, uint64_t length, uint8_t *plaintext, const uint8_t *tweak,
               const XtsContext *context);

// Ends the use of a context. It does not clear it; the caller wipes the schedules itself.
void XtsDone(XtsContext *context);
