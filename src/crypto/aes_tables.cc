// The tables follow from the AES definition, so they are computed at compile time rather than typed in.
#include "crypto/aes_tables.h"

namespace {

// Doubling in GF(2^8): with bit 7 set, the cast drops the shifted-out bit and 0x1B folds it back
// in, so 0x80 gives 0x1B.
constexpr uint8_t Times2(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add: a is doubled for each bit of b and XORed in where that bit is set, so b = 3
// yields a ^ Times2(a).
constexpr uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b) {
    if (b & 1) product ^= a;
    a = Times2(a);
    b >>= 1;
  }
  return product;
}

constexpr uint32_t Pack(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return static_cast<uint32_t>(b0) | static_cast<uint32_t>(b1) << 8 | static_cast<uint32_t>(b2) << 16 |
         static_cast<uint32_t>(b3) << 24;
}

// Zero is handled apart because w >> 32 is undefined and would not be allowed in a constant
// expression.
constexpr uint32_t RotateLeft(uint32_t w, int bits) { return bits ? (w << bits) | (w >> (32 - bits)) : w; }

constexpr AesTables MakeAesTables() {
  AesTables t{};
  // Powers of the generator 3 give the field's logarithms, and from them the inverses.
  uint8_t exp[256] = {};
  uint8_t log[256] = {};
  uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    exp[i] = x;
    log[x] = static_cast<uint8_t>(i);
    x = static_cast<uint8_t>(x ^ Times2(x));
  }
  for (int i = 0; i < 256; ++i) {
    // The inverse of 3^n is 3^(255 - n). The modulo matters for i = 1, whose log of 0 would
    // otherwise pick exp[255], which the loop above never fills; 0 has no inverse and maps to 0.
    uint8_t inverse = i ? exp[(255 - log[i]) % 255] : 0;
    // Affine transformation: b ^ rotl(b,1) ^ rotl(b,2) ^ rotl(b,3) ^ rotl(b,4) ^ 0x63.
    uint8_t s = inverse;
    for (int r = 1; r <= 4; ++r) s ^= static_cast<uint8_t>((inverse << r) | (inverse >> (8 - r)));
    s ^= 0x63;
    t.SBox[i] = s;
    t.InverseSBox[s] = static_cast<uint8_t>(i);
  }
  // A second pass is needed because the first fills InverseSBox in the order of s, not of i.
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = t.SBox[i];
    const uint8_t v = t.InverseSBox[i];
    const uint8_t b = static_cast<uint8_t>(i);
    // The column contributed by a byte in row 0; rotating it by 8 * k gives the one for row k.
    const uint32_t e = Pack(Multiply(s, 2), s, s, Multiply(s, 3));
    const uint32_t d = Pack(Multiply(v, 14), Multiply(v, 9), Multiply(v, 13), Multiply(v, 11));
    const uint32_t m = Pack(Multiply(b, 14), Multiply(b, 9), Multiply(b, 13), Multiply(b, 11));
    for (int k = 0; k < 4; ++k) {
      t.Encrypt[k][i] = RotateLeft(e, 8 * k);
      t.Decrypt[k][i] = RotateLeft(d, 8 * k);
      t.InverseMixColumns[k][i] = RotateLeft(m, 8 * k);
      t.EncryptLast[k][i] = static_cast<uint32_t>(s) << (8 * k);
      t.DecryptLast[k][i] = static_cast<uint32_t>(v) << (8 * k);
    }
  }
  uint8_t rc = 1;
  for (int i = 0; i < 10; ++i) {
    // Doubling runs 1, 2, 4 up to 0x80, then reduces to 0x1B and 0x36.
    t.RoundConstants[i] = rc;
    rc = Times2(rc);
  }
  return t;
}

}  // namespace

constinit const AesTables kAesTables = MakeAesTables();
