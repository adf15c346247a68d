// The hash protocol, its service binding and the algorithm identifiers.
#pragma once

#include "efi/service_binding.h"

// Declares the firmware hashing service and the GUIDs that select an algorithm. A caller creates a
// child through the service binding, opens the hash protocol on the child's handle, asks
// GetHashSize how large the digest is, and calls Hash with an output union pointing at a buffer of
// that size. The child is destroyed through the same binding afterwards.
inline constexpr EFI_GUID EFI_HASH_SERVICE_BINDING_PROTOCOL_GUID = {0x42881C98, 0xA4F3, 0x44B0, {0xA3, 0x9D, 0xDF, 0xA1, 0x86, 0x67, 0xD8, 0xCD}};
inline constexpr EFI_GUID EFI_HASH_PROTOCOL_GUID = {0xC5184932, 0xDBA5, 0x46DB, {0xA5, 0xBA, 0xCC, 0x0B, 0xDA, 0x9C, 0x14, 0x35}};

inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA1_GUID = {0x2AE9D80F, 0x3FB2, 0x4095, {0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA224_GUID = {0x8DF01A06, 0x9BD5, 0x4BF7, {0xB0, 0x21, 0xDB, 0x4F, 0xD9, 0xCC, 0xF4, 0x5B}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA384_GUID = {0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA512_GUID = {0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_MD5_GUID = {0x0AF7C79C, 0x65B5, 0x4319, {0xB0, 0xAE, 0x44, 0xEC, 0x48, 0x4E, 0x4A, 0xD7}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA1_NOPAD_GUID = {0x24C5DC2F, 0x53E2, 0x40CA, {0x9E, 0xD6, 0xA5, 0xD9, 0xA4, 0x9F, 0x46, 0x3B}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_NOPAD_GUID = {0x8628752A, 0x6CB7, 0x4814, {0x96, 0xFC, 0x24, 0xA8, 0x15, 0xAC, 0x22, 0x26}};

// Short aliases for the algorithms callers name most.
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA1 = EFI_HASH_ALGORITHM_SHA1_GUID;
// A separate object with the same value, so algorithm GUIDs must be compared by content, not by
// address.
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256 = EFI_HASH_ALGORITHM_SHA256_GUID;

// Array types carry the digest size: sizeof(EFI_SHA256_HASH) is 32, and a pointer to one refers to
// the whole digest.
typedef UINT8 EFI_MD5_HASH[16];
typedef UINT8 EFI_SHA1_HASH[20];
typedef UINT8 EFI_SHA224_HASH[28];
typedef UINT8 EFI_SHA256_HASH[32];
typedef UINT8 EFI_SHA384_HASH[48];
typedef UINT8 EFI_SHA512_HASH[64];

// The caller points the member for its algorithm at a digest buffer of that size.
union EFI_HASH_OUTPUT {
  // All members share one pointer's storage and nothing records which was set; the HashAlgorithm
  // argument decides how the buffer is used.
  EFI_MD5_HASH *Md5Hash;
  EFI_SHA1_HASH *Sha1Hash;
  EFI_SHA224_HASH *Sha224Hash;
  EFI_SHA256_HASH *Sha256Hash;
  EFI_SHA384_HASH *Sha384Hash;
  EFI_SHA512_HASH *Sha512Hash;
};
static_assert(sizeof(EFI_HASH_OUTPUT) == 8);

struct EFI_HASH_PROTOCOL {
  EFI_STATUS(EFIAPI *GetHashSize)(const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm, UINTN *HashSize);
  // Extend false starts a new digest; true continues the one whose state Hash holds.
  EFI_STATUS(EFIAPI *Hash)(const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm, BOOLEAN Extend, const UINT8 *Message, UINT64 MessageSize, EFI_HASH_OUTPUT *Hash);
};
static_assert(sizeof(EFI_HASH_PROTOCOL) == 16);

typedef EFI_SERVICE_BINDING_PROTOCOL EFI_HASH_SERVICE_BINDING_PROTOCOL;
