// The MD5 message digest (RFC 1321). Used only where a format asks for it, such as name-based UUIDs; it is no
// protection against anyone choosing the input.
#pragma once

#include "efi/types.h"

constexpr UINTN kMd5DigestSize = 16;
constexpr UINTN kMd5BlockSize = 64;

struct Md5Context {
  UINT32 State[4];
  UINT64 Length;  // bytes taken so far
  UINT8 Block[kMd5BlockSize];
  UINTN BlockUsed;
};

void Md5Init(Md5Context *context);
void Md5Update(Md5Context *context, const void *data, UINTN length);
// Writes the 16-byte digest and wipes the context.
void Md5Final(Md5Context *context, UINT8 digest[kMd5DigestSize]);
// The digest of one buffer.
void Md5Digest(const void *data, UINTN length, UINT8 digest[kMd5DigestSize]);
