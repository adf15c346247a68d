// SHA-256 (FIPS 180-4).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Sha256Context {
  uint32_t CountLow;  // bytes fed so far; the high word takes the carry
  uint32_t CountHigh;
  uint32_t State[8];
  uint8_t Block[64];
};

constexpr size_t kSha256DigestLength = 32;
constexpr size_t kSha256BlockLength = 64;

void Sha256Init(Sha256Context *context);
void Sha256Update(Sha256Context *context, const void *data, size_t length);
void Sha256Final(Sha256Context *context, uint8_t *digest);

// The digest of one buffer into `digest`; returns `digest`, or nothing (and computes nothing) without one.
uint8_t *Sha256Digest(const void *data, size_t length, uint8_t *digest);
