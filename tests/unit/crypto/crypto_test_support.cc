/*
 * Implements the helpers that the crypto tests share. Hex and ToHex convert fixtures, RandomBytes
 * draws repeatable data, and the OpenSSL wrappers all funnel into EvpEncrypt to produce reference
 * ciphertext. AesPaths and ShaPaths query the host's CPUID and return the capability words that
 * ForEachPath then pins one after another.
 */
#include "crypto_test_support.h"

#include <openssl/evp.h>

#include <cpuid.h>
#include <cstring>

// Whitespace goes first, so pairs may even be split by it. A single digit left at the end is
// ignored: "abc" gives the one byte ab.
Bytes Hex(const std::string &text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// Writes the high half of each byte first, in lower case, so strings compared with the result must
// be lower case too.
std::string ToHex(const uint8_t *data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

// Uses one draw per byte and keeps its low 8 bits, so changing one length shifts all data drawn
// later from the same generator.
Bytes RandomBytes(std::mt19937 &rng, size_t length) {
  Bytes b(length);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

bool AllZero(const void *data, size_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < length; ++i) {
    if (p[i]) return false;
  }
  return true;
}

// The host's own processor, not the simulated one: the instruction paths run on it directly.
bool HostHasAesInstructions() {
  unsigned a, b, c, d;
  // Bit 25 of ECX in CPUID leaf 1 reports the AES instructions. A leaf the processor lacks makes
  // the helper return 0, hence false.
  return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 25));
}

bool HostHasShaInstructions() {
  unsigned a, b, c, d;
  // SSSE3 (bit 9) and SSE4.1 (bit 19) are required along with the SHA bit, which is EBX bit 29 of
  // leaf 7.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 9)) || !(c & (1u << 19))) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
}

std::vector<CryptoPath> AesPaths() {
  // Word 0 turns every capability off and selects the table code, so the list is never empty.
  std::vector<CryptoPath> paths = {{"tables", 0}};
  if (HostHasAesInstructions()) paths.push_back({"AES instructions", kCpuCapabilityAes});
  return paths;
}

std::vector<CryptoPath> ShaPaths() {
  std::vector<CryptoPath> paths = {{"portable", 0}};
  if (HostHasShaInstructions()) paths.push_back({"SHA instructions", kCpuCapabilitySha});
  return paths;
}

namespace {

Bytes EvpEncrypt(const EVP_CIPHER *cipher, const Bytes &key, const uint8_t *iv, const Bytes &plain) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 32);
  int n = 0, tail = 0;
  // EXPECT is used because ASSERT cannot appear in a function that returns a value; the context is
  // still freed after a failure.
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv));
  // Without padding, ECB and CBC output is as long as the input, and the final call fails unless
  // the input is whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &tail));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + tail);
  return out;
}

const EVP_CIPHER *CbcFor(size_t keyLength) {
  // Any length other than 16 or 24 is treated as 32.
  return keyLength == 16 ? EVP_aes_128_cbc() : keyLength == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

}  // namespace

Bytes OpenSslCbcEncrypt(const Bytes &key, const Bytes &iv, const Bytes &plain) {
  return EvpEncrypt(CbcFor(key.size()), key, iv.data(), plain);
}

Bytes OpenSslEcbEncrypt(const Bytes &key, const Bytes &plain) {
  const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  return EvpEncrypt(c, key, nullptr, plain);
}

Bytes OpenSslXtsEncrypt(const Bytes &key1, const Bytes &key2, const Bytes &tweak, const Bytes &plain) {
  Bytes key = key1;
  key.insert(key.end(), key2.begin(), key2.end());
  // The cipher is chosen by the size of one half: two 16-byte keys make the 32-byte key of
  // AES-128-XTS.
  return EvpEncrypt(key1.size() == 16 ? EVP_aes_128_xts() : EVP_aes_256_xts(), key, tweak.data(), plain);
}
