// The public keys a kernel cache or RAM disk may be signed with: built into the loader from the PEM files of
// the build's VELMAR_KERNEL_CACHE_KEYS list (tools/signkeys turns them into a generated source).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct TrustedKey {
  const char *Name;        // the PEM file's name, for messages
  const uint8_t *Modulus;  // big-endian; the exponent is 65537
  size_t ModulusBytes;
};

extern const TrustedKey kTrustedKernelKeys[];
extern const size_t kTrustedKernelKeyCount;
