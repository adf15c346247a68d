/*
 * Computes HMAC by absorbing the two key pads once and keeping the resulting hash states.
 * HmacStart prepares those states, and HmacFinishMessage works on copies of them, so one started
 * state can serve many messages without processing the key again. HmacCompute chains the two for a
 * single message and wipes its working state.
 */
#include "crypto/hmac.h"

#include "crypto/hmac_state.h"
#include "lib/secure_zero.h"

constinit const DigestDescriptor kSha256Digest = {
    kSha256DigestLength, kSha256BlockLength, Sha256Init, Sha256Update, Sha256Final,
};

// The pad buffers are fixed at 64 bytes, so the digest's BlockLength must not exceed that.
void HmacStart(HmacState *state, const DigestDescriptor *digest, const uint8_t *key, size_t keyLength) {
  uint8_t padded[64] = {};
  // A key longer than a block is replaced by its digest, then padded with zeros to a block.
  if (keyLength > digest->BlockLength) {
    // Inner is only borrowed to hash the long key; it is started afresh below before it absorbs
    // the pad.
    digest->Start(&state->Inner);
    digest->AddData(&state->Inner, key, keyLength);
    digest->Finish(&state->Inner, padded);
  } else if (keyLength) {
    __builtin_memcpy(padded, key, keyLength);
  }
  uint8_t innerPad[64];
  for (int i = 0; i < 64; ++i) {
    innerPad[i] = padded[i] ^ 0x36;
    state->OuterKeyPad[i] = padded[i] ^ 0x5C;
  }
  state->Digest = digest;
  digest->Start(&state->Inner);
  digest->AddData(&state->Inner, innerPad, digest->BlockLength);
  digest->Start(&state->Outer);
  digest->AddData(&state->Outer, state->OuterKeyPad, digest->BlockLength);
  SecureZeroMemory(padded, sizeof padded);
  SecureZeroMemory(innerPad, sizeof innerPad);
}

// The state stays unchanged. The scratch context is overwritten and not wiped here, so that is
// left to the caller, as in HmacCompute.
void HmacFinishMessage(const HmacState *state, const uint8_t *message, size_t messageLength, uint8_t *mac,
                       Sha256Context *scratch) {
  const DigestDescriptor *digest = state->Digest;
  uint8_t inner[kSha256DigestLength];
  *scratch = state->Inner;
  digest->AddData(scratch, message, messageLength);
  digest->Finish(scratch, inner);
  *scratch = state->Outer;
  digest->AddData(scratch, inner, digest->DigestLength);
  digest->Finish(scratch, mac);
  SecureZeroMemory(inner, sizeof inner);
}

int HmacCompute(const DigestDescriptor *digest, const uint8_t *key, size_t keyLength, const uint8_t *message,
                size_t messageLength, uint8_t *mac) {
  // A null key or message is accepted when its length is zero.
  if (!digest || !mac || (!key && keyLength) || (!message && messageLength)) return -1;
  HmacState state;
  Sha256Context scratch;
  HmacStart(&state, digest, key, keyLength);
  HmacFinishMessage(&state, message, messageLength, mac, &scratch);
  SecureZeroMemory(&state, sizeof state);
  SecureZeroMemory(&scratch, sizeof scratch);
  return 0;
}
