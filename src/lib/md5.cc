/*
 * Computes MD5 over data that may arrive in pieces of any length. Md5Init sets the starting state,
 * Md5Update collects bytes in the context's block and runs Transform on each full one, and
 * Md5Final pads through Md5Update before writing out the state. Md5Final also clears the context,
 * so another message needs Md5Init first.
 */
#include "lib/md5.h"

#include "lib/secure_zero.h"

namespace {

// Per-round shift amounts and the sine-derived constants, in step order.
constexpr UINT8 kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};
constexpr UINT32 kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must lie between 1 and 31, since a shift by 32 is undefined; the shift table stays within 4 to
// 23.
constexpr UINT32 RotateLeft(UINT32 x, UINT32 n) { return (x << n) | (x >> (32 - n)); }

void Transform(UINT32 state[4], const UINT8 block[kMd5BlockSize]) {
  UINT32 m[16];
  // Assembling the words byte by byte gives little-endian values on any processor and needs no
  // alignment of the block.
  for (UINTN i = 0; i < 16; i++)
    m[i] = UINT32(block[4 * i]) | UINT32(block[4 * i + 1]) << 8 | UINT32(block[4 * i + 2]) << 16 |
           UINT32(block[4 * i + 3]) << 24;
  UINT32 a = state[0], b = state[1], c = state[2], d = state[3];
  for (UINTN i = 0; i < 64; i++) {
    UINT32 f;
    UINTN g;
    // Each group of 16 steps has its own mixing function and visits all 16 message words once in
    // its own order: g runs 0, 1, 2 in the first group, 1, 6, 11 in the second, 5, 8, 11 in the
    // third and 0, 7, 14 in the last.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // Computed before the registers shift along, because it needs the old values of all four.
    UINT32 next = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  // The words are a copy of the message, so they are cleared from the stack.
  SecureZeroMemory(m, sizeof m);
}

}  // namespace

void Md5Init(Md5Context *context) {
  if (!context) return;
  context->State[0] = 0x67452301;
  context->State[1] = 0xefcdab89;
  context->State[2] = 0x98badcfe;
  context->State[3] = 0x10325476;
  context->Length = 0;
  context->BlockUsed = 0;
}

void Md5Update(Md5Context *context, const void *data, UINTN length) {
  if (!context || (!data && length)) return;
  const UINT8 *p = static_cast<const UINT8 *>(data);
  context->Length += length;
  while (length) {
    // BlockUsed is below 64 between calls, so take is at least 1 and the loop advances. With 60
    // bytes held and 10 arriving, 4 complete the block and 6 start the next.
    UINTN take = kMd5BlockSize - context->BlockUsed;
    if (take > length) take = length;
    __builtin_memcpy(context->Block + context->BlockUsed, p, take);
    context->BlockUsed += take;
    p += take;
    length -= take;
    if (context->BlockUsed == kMd5BlockSize) {
      Transform(context->State, context->Block);
      context->BlockUsed = 0;
    }
  }
}

void Md5Final(Md5Context *context, UINT8 digest[kMd5DigestSize]) {
  if (!context || !digest) return;
  // Saved before padding, because Md5Update adds the padding bytes to Length too.
  UINT64 bits = context->Length * 8;
  // A one bit, zeros up to 56 bytes into a block, then the message length in bits, little-endian.
  static constexpr UINT8 kPad[kMd5BlockSize] = {0x80};
  UINTN used = context->BlockUsed;
  // With 3 bytes used it adds 53; with 56 used the length no longer fits, so it adds 64, the whole
  // of kPad, and ends at 56 in the next block.
  Md5Update(context, kPad, used < 56 ? 56 - used : 120 - used);
  UINT8 length_bytes[8];
  for (UINTN i = 0; i < 8; i++) length_bytes[i] = static_cast<UINT8>(bits >> (8 * i));
  // These 8 bytes fill the block exactly, which triggers the last Transform before the state is
  // read.
  Md5Update(context, length_bytes, sizeof length_bytes);
  for (UINTN i = 0; i < 4; i++)
    for (UINTN j = 0; j < 4; j++) digest[4 * i + j] = static_cast<UINT8>(context->State[i] >> (8 * j));
  SecureZeroMemory(context, sizeof *context);
}

void Md5Digest(const void *data, UINTN length, UINT8 digest[kMd5DigestSize]) {
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, data, length);
  Md5Final(&context, digest);
}
