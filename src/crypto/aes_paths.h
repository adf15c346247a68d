// The two implementations behind the AES operations. Callers check the schedule and the arguments first;
// these do no checking. Tests and benchmarks call them to pin a path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/aes.h"

bool AesScheduleIsValid(const AesKeySchedule *schedule);

// Table path.
void AesTablesEncryptBlock(const AesKeySchedule *schedule, const uint8_t *input, uint8_t *output);
void AesTablesDecryptBlock(const AesKeySchedule *schedule, const uint8_t *input, uint8_t *output);
void AesTablesCbcDecrypt(const AesKeySchedule *schedule, const uint8_t *iv, const uint8_t *input, uint8_t *output,
                         size_t blocks);
void AesTablesXtsDecryptBlocks(const AesKeySchedule *schedule, uint8_t *tweak, const uint8_t *input,
                               uint8_t *output, size_t blocks);

// Instruction path; only for processors that report the AES instructions.
void AesNiEncryptBlock(const AesKeySchedule *schedule, const uint8_t *input, uint8_t *output);
void AesNiDecryptBlock(const AesKeySchedule *schedule, const uint8_t *input, uint8_t *output);

// Bulk forms of both paths.
// CBC decryption of `blocks` whole blocks, C(0) = iv. In place is allowed.
void AesNiCbcDecrypt(const AesKeySchedule *schedule, const uint8_t *iv, const uint8_t *input, uint8_t *output,
                     size_t blocks);
// XTS decryption of `blocks` whole blocks under key 1's decryption schedule, starting from the encrypted
// tweak; on return `tweak` holds the tweak of the block after the last one. In place is allowed.
void AesNiXtsDecryptBlocks(const AesKeySchedule *schedule, uint8_t *tweak, const uint8_t *input, uint8_t *output,
                           size_t blocks);
