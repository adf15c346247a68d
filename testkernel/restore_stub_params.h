// What the image writer (tools/sleepimage) tells the restore stub to expect: a record at offset 64 of the stub,
// filled in when the stub is written into a sleep image.
#pragma once

#include <stdint.h>

// The record lies in the clear in the image buffer and in the restore code page, where a memory scan looks for
// the image key, so it never holds the key itself: `masked_key` is the key XOR these 16 ASCII bytes, the same
// in the image writer. The stub unmasks it on its stack only while it checks the chaining value.
#define RS_KEY_MASK "masked image key"

struct rs_params {
  char magic[8];            // "RSTPARM1"
  uint8_t masked_key[16];   // the image key XOR RS_KEY_MASK
  uint64_t range_start;     // encrypted range, image offsets; 0 and 0 when the image is not encrypted
  uint64_t range_end;
  uint32_t plain_crc;       // CRC-32 of the decrypted bytes from the end of the restore pages to range_end
  uint32_t header_area;     // the image's header area size
  uint32_t linger_seconds;  // wait this long before ending the machine, so that the screen can be grabbed
  uint32_t reserved;
  uint8_t tail_plain[16];   // the plaintext of the block right after the encrypted range
  uint8_t unused[24];
};

_Static_assert(sizeof(struct rs_params) == 96, "restore stub parameter layout");
_Static_assert(sizeof(RS_KEY_MASK) == 17, "the key mask is 16 bytes");

__attribute__((visibility("hidden"))) extern const volatile struct rs_params rs_params;
