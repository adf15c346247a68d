// The two compression functions behind SHA-256: each processes `blocks` 64-byte blocks into the state.
#pragma once

#include <stddef.h>
#include <stdint.h>

void Sha256CompressPortable(uint32_t *state, const uint8_t *data, size_t blocks);
// Only for processors that report the SHA instructions with SSSE3 and SSE4.1.
void Sha256CompressNi(uint32_t *state, const uint8_t *data, size_t blocks);

extern const uint32_t kSha256RoundConstants[64];
