// The keyed state of an HMAC, kept apart so that PBKDF2 can key once and reuse the state for every
// iteration. Holders wipe it when done.
#pragma once

#include "crypto/hmac.h"

struct HmacState {
  const DigestDescriptor *Digest;
  Sha256Context Inner;       // after the inner-padded key
  Sha256Context Outer;       // after the outer-padded key
  uint8_t OuterKeyPad[64];   // the key XOR 0x5C bytes
};

void HmacStart(HmacState *state, const DigestDescriptor *digest, const uint8_t *key, size_t keyLength);
// MAC of one message under the keyed state; `scratch` receives the working contexts, for the caller to wipe.
void HmacFinishMessage(const HmacState *state, const uint8_t *message, size_t messageLength, uint8_t *mac,
                       Sha256Context *scratch);
