// Shared helpers of the crypto tests: hex fixtures, seeded random bytes, OpenSSL oracles and running a check
// once on every implementation path the host can execute.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/cpu_capabilities.h"

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string &text);
std::string ToHex(const uint8_t *data, size_t length);
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }
Bytes RandomBytes(std::mt19937 &rng, size_t length);
bool AllZero(const void *data, size_t length);

// Pins CpuCapabilities for the lifetime of the object.
class ScopedCapabilities {
 public:
  explicit ScopedCapabilities(uint32_t word) : saved_(CpuCapabilities) { CpuCapabilities = word; }
  ~ScopedCapabilities() { CpuCapabilities = saved_; }

 private:
  uint32_t saved_;
};

struct CryptoPath {
  const char *Name;
  uint32_t Capabilities;
};

bool HostHasAesInstructions();
bool HostHasShaInstructions();
// The table path always; the instruction path when this host can run it.
std::vector<CryptoPath> AesPaths();
std::vector<CryptoPath> ShaPaths();

template <class Check>
void ForEachPath(const std::vector<CryptoPath> &paths, Check check) {
  for (const CryptoPath &path : paths) {
    SCOPED_TRACE(path.Name);
    ScopedCapabilities pin(path.Capabilities);
    check();
  }
}

// OpenSSL as the reference. Encryption of whole blocks, no padding; XTS takes key1 || key2.
Bytes OpenSslCbcEncrypt(const Bytes &key, const Bytes &iv, const Bytes &plain);
Bytes OpenSslXtsEncrypt(const Bytes &key1, const Bytes &key2, const Bytes &tweak, const Bytes &plain);
Bytes OpenSslEcbEncrypt(const Bytes &key, const Bytes &plain);
