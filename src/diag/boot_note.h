// The two ways the authenticated restart's payload key is handed over: the SMC key "HBKP", or copies of the key
// in memory that the "boot-note" variable names.
#pragma once

#include "diag/boot_info_payload.h"

// Note layout: u64 key length, u64 CRC-32 of the key, then u64 physical addresses of candidate copies.
constexpr UINTN kBootNoteMinimumSize = 24;
constexpr UINTN kBootNoteFirstCandidate = 2;  // in 8-byte words
// Notes larger than this are treated as unreadable; they are still deleted.
constexpr UINTN kBootNoteMaximumSize = 64 * 1024;

// Reads the 32-byte SMC key "HBKP" into the record (length 16, all 32 bytes) and overwrites it in the SMC with
// zeros. Returns the status of the protocol look-up or of the read; the key is rewritten only after a read
// that worked.
EFI_STATUS ReadSmcPayloadKey(PayloadKeyRecord *key);

// Reads and deletes "boot-note", then looks for the key among its candidate addresses: a candidate matches
// when the CRC-32 of key-length bytes there equals the note's. Every match is wiped in memory; the record
// (length 16) takes the bytes of the last one. Only candidates lying wholly in memory the firmware's map
// reports as free are examined.
// @retval EFI_SUCCESS            a candidate matched
// @retval EFI_NOT_FOUND          no note, an unreadable note, one under 24 bytes or a key length not 16 or 32
// @retval EFI_CRC_ERROR          no candidate matched
// @retval EFI_INVALID_PARAMETER  a null record
EFI_STATUS RecoverKeyFromBootNote(PayloadKeyRecord *key);
