// The wrapped-key structures of the encrypted-root description: a KEK wrapped under a passphrase-derived key,
// a key wrapped under a KEK, and the digest check that ends each of them.
#pragma once

#include "diag/boot_info_payload.h"
#include "efi/types.h"

// KeyCheckRecord: the digest input is prefix, a zero byte, the key and 31 bytes of the suffix.
constexpr UINTN kKeyCheckRecordSize = 108;
constexpr UINTN kKeyCheckDigestCountOffset = 8;
constexpr UINTN kKeyCheckExpectedOffset = 12;
constexpr UINTN kKeyCheckPrefixOffset = 44;
constexpr UINTN kKeyCheckSuffixOffset = 76;

// "PassphraseWrappedKEKStruct".
constexpr UINTN kPassphraseWrappedKekSize = 284;
constexpr UINTN kPassphrasePrfOffset = 0;
constexpr UINTN kPassphraseSaltLengthOffset = 4;
constexpr UINTN kPassphraseSaltOffset = 8;
constexpr UINTN kPassphraseSaltField = 16;
constexpr UINTN kPassphraseDerivedLengthOffset = 24;
constexpr UINTN kPassphraseWrappedLengthOffset = 28;
constexpr UINTN kPassphraseWrappedOffset = 32;
constexpr UINTN kWrappedKeyField = 136;
constexpr UINTN kPassphraseIterationsOffset = 168;
constexpr UINTN kPassphraseCheckOffset = 176;
// The only derived-key width the unwrap takes.
constexpr UINTN kPassphraseDerivedKeyLength = 16;

// "KEKWrappedVolumeKeyStruct" and "KeyWrappedKEKStruct".
constexpr UINTN kKeyWrappedStructSize = 252;
constexpr UINTN kKeyWrappedTagOffset = 0;
constexpr UINTN kKeyWrappedLengthOffset = 4;
constexpr UINTN kKeyWrappedKeyOffset = 8;
constexpr UINTN kKeyWrappedCheckOffset = 144;

// Key records (length and up to 128 bytes) share the layout of the authenticated-restart records.
using UnlockKeyRecord = PayloadKeyRecord;
constexpr UINTN kUnlockKeyCapacity = kPayloadKeyCapacity;

// True when the key matches the 108-byte check record. The digest input is wiped.
bool KorvaneKeyCheck(const UINT8 *key, UINT32 key_length, const UINT8 *check);

// Unwraps a 252-byte structure (blob_length at least that) with the key and checks the result. On success
// *out holds the key and *tag the structure's key tag; on failure *out is wiped.
bool UnwrapKeyedStruct(const UnlockKeyRecord *key, const UINT8 *blob, UINTN blob_length, UINT32 *tag,
                       UnlockKeyRecord *out);

// Derives the key-unwrapping key from the passphrase (PBKDF2 with the structure's salt, PRF and iteration
// count), unwraps the KEK into *kek and checks it. A structure shorter than 284 bytes, a salt longer than its
// field, a wrapped length beyond its field or a derived length other than 16 is refused. On failure *kek is
// wiped; the derived key is always wiped.
bool UnwrapPassphraseKek(const UINT8 *passphrase, UINTN passphrase_length, const UINT8 *blob, UINTN blob_length,
                         UnlockKeyRecord *kek);
