/*
 * Turns wrapped-key blobs into usable keys, accepting a result only when a digest stored beside it
 * matches. Both unwrap functions follow one path: bounds checks on the blob, an RFC 3394 unwrap
 * into the caller's record, then the digest check over the unwrapped bytes. They differ in the
 * unwrapping key, which is either handed in or derived from a passphrase. No state is kept between
 * calls.
 */
#include "unlock/wrapped_key.h"

#include "crypto/key_unwrap.h"
#include "crypto/pbkdf2.h"
#include "crypto/sha256.h"
#include "lib/memory_utils.h"
#include "lib/secure_zero.h"

namespace {

constexpr UINTN kKeyCheckPrefixLength = 32;
// The suffix field spans offsets 76 to 107, 32 bytes, but its last byte never enters the digest.
constexpr UINTN kKeyCheckSuffixUsed = 31;

// Copies rather than casts, so the blob needs no alignment; the value is taken in the processor's
// own byte order.
UINT32 Read32(const UINT8 *bytes, UINTN offset) {
  UINT32 value;
  __builtin_memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

// Unwraps into *out with a KEK of kek_length bytes; the wrapped length must lie within its field.
bool UnwrapInto(const UINT8 *kek, UINT32 kek_length, const UINT8 *wrapped, UINT32 wrapped_length,
                UnlockKeyRecord *out) {
  if (wrapped_length > kWrappedKeyField) return false;
  // Goes in as the room in out->Bytes and comes back as the unwrapped length.
  UINT32 length = kUnlockKeyCapacity;
  if (KeyUnwrap(kKeyWrapAlgorithmRfc3394, kKeyWrapDefaultIv, kKeyWrapDefaultIvLength, kek, kek_length, wrapped,
                wrapped_length, out->Bytes, &length) != 0)
    return false;
  out->Length = length;
  return true;
}

}  // namespace

bool KorvaneKeyCheck(const UINT8 *key, UINT32 key_length, const UINT8 *check) {
  if (!key || !check || key_length > kUnlockKeyCapacity) return false;
  // Sized for the longest key: 32 + 1 + 128 + 31 = 192 bytes. A 16-byte key uses 80 of them.
  UINT8 input[kKeyCheckPrefixLength + 1 + kUnlockKeyCapacity + kKeyCheckSuffixUsed];
  UINTN used = 0;
  __builtin_memcpy(input, check + kKeyCheckPrefixOffset, kKeyCheckPrefixLength);
  used += kKeyCheckPrefixLength;
  input[used++] = 0;
  __builtin_memcpy(input + used, key, key_length);
  used += key_length;
  __builtin_memcpy(input + used, check + kKeyCheckSuffixOffset, kKeyCheckSuffixUsed);
  used += kKeyCheckSuffixUsed;

  UINT8 digest[kSha256DigestLength];
  Sha256Digest(input, used, digest);
  SecureZeroMemory(input, sizeof(input));
  // A count of 0 or 1 means the single digest above.
  UINT32 count = Read32(check, kKeyCheckDigestCountOffset);
  // A count of 3 adds two rounds, each hashing the previous digest. The k != 0 test ends the loop
  // when k wraps at a count of 0xFFFFFFFF, where k <= count would always hold.
  for (UINT32 k = 2; k <= count && k != 0; k++) Sha256Digest(digest, sizeof(digest), digest);
  bool match = CompareMemory(digest, check + kKeyCheckExpectedOffset, sizeof(digest)) == 0;
  SecureZeroMemory(digest, sizeof(digest));
  return match;
}

bool UnwrapKeyedStruct(const UnlockKeyRecord *key, const UINT8 *blob, UINTN blob_length, UINT32 *tag,
                       UnlockKeyRecord *out) {
  if (!key || !blob || !tag || !out) return false;
  if (blob_length < kKeyWrappedStructSize || key->Length > kUnlockKeyCapacity) return false;
  // The order matters: out->Length is set only by a successful unwrap, and the check relies on it.
  bool ok = UnwrapInto(key->Bytes, key->Length, blob + kKeyWrappedKeyOffset, Read32(blob, kKeyWrappedLengthOffset), out) &&
            KorvaneKeyCheck(out->Bytes, out->Length, blob + kKeyWrappedCheckOffset);
  if (!ok) {
    SecureZeroMemory(out, sizeof(*out));
    return false;
  }
  *tag = Read32(blob, kKeyWrappedTagOffset);
  return true;
}

bool UnwrapPassphraseKek(const UINT8 *passphrase, UINTN passphrase_length, const UINT8 *blob, UINTN blob_length,
                         UnlockKeyRecord *kek) {
  // A null passphrase is accepted only with length 0.
  if (!blob || !kek || (!passphrase && passphrase_length)) return false;
  if (blob_length < kPassphraseWrappedKekSize) return false;
  // These lengths come from the blob, so they are tested before they bound a read or the 16-byte
  // buffer below.
  UINT32 salt_length = Read32(blob, kPassphraseSaltLengthOffset);
  UINT32 derived_length = Read32(blob, kPassphraseDerivedLengthOffset);
  UINT32 wrapped_length = Read32(blob, kPassphraseWrappedLengthOffset);
  if (salt_length > kPassphraseSaltField || derived_length != kPassphraseDerivedKeyLength ||
      wrapped_length > kWrappedKeyField)
    return false;

  UINT8 derived[kPassphraseDerivedKeyLength];
  bool ok = Pbkdf2DeriveKey(kPbkdf2Algorithm, passphrase, passphrase_length, blob + kPassphraseSaltOffset, salt_length,
                            Read32(blob, kPassphrasePrfOffset), Read32(blob, kPassphraseIterationsOffset), derived,
                            derived_length) == 0 &&
            UnwrapInto(derived, derived_length, blob + kPassphraseWrappedOffset, wrapped_length, kek) &&
            KorvaneKeyCheck(kek->Bytes, kek->Length, blob + kPassphraseCheckOffset);
  SecureZeroMemory(derived, sizeof(derived));
  if (!ok) SecureZeroMemory(kek, sizeof(*kek));
  return ok;
}
