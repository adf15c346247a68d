// The authenticated restart: the encrypted payload the running system leaves in "boot-info-payload", holding
// the volume's key-encrypting key and a key for the kernel, so that the next boot unlocks without the login
// window. The payload is good for one boot: its variables are deleted once read.
#pragma once

#include "efi/types.h"

constexpr UINTN kPayloadKeyCapacity = 128;

// A key and its length. The same record carries the payload's decryption key (length 16; bytes 0-15 are XTS
// key 1, bytes 16-31 XTS key 2 and the tweak), the recovered KEK and the kernel key.
struct PayloadKeyRecord {
  UINT32 Length;
  UINT8 Bytes[kPayloadKeyCapacity];
};

// Plaintext layout; every field is read from the decrypted bytes by offset.
constexpr UINTN kBootInfoPayloadSize = 304;
constexpr UINTN kBootInfoDigestOffset = 0;      // SHA-256 of bytes 32..303
constexpr UINTN kBootInfoCoveredOffset = 32;    // 8 bytes under the digest, otherwise unused
constexpr UINTN kBootInfoKekPresentOffset = 40; // u32, non-zero: the KEK field holds a key
constexpr UINTN kBootInfoKekOffset = 44;        // 128 bytes, of which the first 16 are the KEK
constexpr UINTN kBootInfoKernelKeyLengthOffset = 172;  // u32, 0: no kernel key
constexpr UINTN kBootInfoKernelKeyOffset = 176;        // 128 bytes
constexpr UINTN kBootInfoKekLength = 16;

// Recovers the payload and hands its keys on: the KEK into *kek (length 16), the kernel key into *kernel_key.
// A record is written only when the payload holds that key. On a hibernation resume or a start of the
// recovery system both variables are deleted unread. Returns 0 when a key was handed on or the variables
// were only deleted, -1 otherwise (no payload, no working key, a malformed payload, a null record).
int ProcessBootInfoPayload(UINT64 boot_flags, PayloadKeyRecord *kek, PayloadKeyRecord *kernel_key);

// Decrypts the 304-byte payload with the key record and checks its digest.
// @retval EFI_SUCCESS            the plaintext's digest matches
// @retval EFI_CRC_ERROR          it does not (a wrong key), or the key could not be expanded
// @retval EFI_INVALID_PARAMETER  a null argument
// The plaintext may be the ciphertext's buffer. The cipher state and digest work are wiped before returning.
EFI_STATUS DecryptBootInfoPayload(const UINT8 *ciphertext, UINT8 *plaintext, const PayloadKeyRecord *key);
