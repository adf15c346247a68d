// What the image writer (tools/sleepimage) tells the restore stub to expect: a record at offset 64 of the stub,
// filled in when the stub is written into a sleep image.
#pragma once

#include <stdint.h>

struct rs_params {
  char magic[8];            // "RSTPARM1"
  uint8_t key[16];          // the image key, in the clear: the stub checks the chaining value with it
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

__attribute__((visibility("hidden"))) extern const volatile struct rs_params rs_params;
