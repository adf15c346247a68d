// Table-free where it costs nothing: the S-boxes and the CRC table are computed once, so the stub carries
// no constants that could drift from the standards.
#include "restore_stub_crypto.h"

static uint8_t sbox[256], inv_sbox[256];
static int boxes_ready;
static uint32_t crc_table[256];
static int crc_ready;

static uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

static uint8_t rotl8(uint8_t x, int n) { return (uint8_t)((x << n) | (x >> (8 - n))); }

static uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b) {
    if (b & 1) product ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return product;
}

// p walks the multiplicative group by powers of 3, q by powers of 3's inverse, so q = 1/p.
static void make_boxes(void) {
  uint8_t p = 1, q = 1;
  do {
    p = (uint8_t)(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
    q ^= (uint8_t)(q << 1);
    q ^= (uint8_t)(q << 2);
    q ^= (uint8_t)(q << 4);
    if (q & 0x80) q ^= 0x09;
    uint8_t x = (uint8_t)(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4));
    sbox[p] = x ^ 0x63;
  } while (p != 1);
  sbox[0] = 0x63;
  for (int i = 0; i < 256; ++i) inv_sbox[sbox[i]] = (uint8_t)i;
  boxes_ready = 1;
}

static void expand_key(const uint8_t key[16], uint8_t rk[176]) {
  for (int i = 0; i < 16; ++i) rk[i] = key[i];
  uint8_t rcon = 1;
  for (int i = 16; i < 176; i += 4) {
    uint8_t t[4] = {rk[i - 4], rk[i - 3], rk[i - 2], rk[i - 1]};
    if (i % 16 == 0) {
      uint8_t first = t[0];
      t[0] = (uint8_t)(sbox[t[1]] ^ rcon);
      t[1] = sbox[t[2]];
      t[2] = sbox[t[3]];
      t[3] = sbox[first];
      rcon = xtime(rcon);
    }
    for (int j = 0; j < 4; ++j) rk[i + j] = rk[i - 16 + j] ^ t[j];
  }
}

// The state is column-major: byte r of column c is s[4c + r].
static void inv_shift_sub(uint8_t s[16]) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) t[4 * c + r] = inv_sbox[s[4 * ((c - r + 4) % 4) + r]];
  }
  for (int i = 0; i < 16; ++i) s[i] = t[i];
}

static void inv_mix(uint8_t s[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t *a = s + 4 * c;
    uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    a[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
    a[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
    a[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
    a[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
  }
}

void rs_aes128_decrypt_block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  if (!boxes_ready) make_boxes();
  uint8_t rk[176], s[16];
  expand_key(key, rk);
  for (int i = 0; i < 16; ++i) s[i] = in[i] ^ rk[160 + i];
  for (int round = 9; round >= 1; --round) {
    inv_shift_sub(s);
    for (int i = 0; i < 16; ++i) s[i] ^= rk[16 * round + i];
    inv_mix(s);
  }
  inv_shift_sub(s);
  for (int i = 0; i < 16; ++i) out[i] = s[i] ^ rk[i];
  // The round keys are the image key's: leave none of them on the stack.
  for (int i = 0; i < 176; ++i) ((volatile uint8_t *)rk)[i] = 0;
}

uint32_t rs_crc32(uintptr_t address, uint32_t size) {
  if (!crc_ready) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      crc_table[n] = c;
    }
    crc_ready = 1;
  }
  const volatile uint8_t *bytes = (const volatile uint8_t *)address;
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < size; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}
