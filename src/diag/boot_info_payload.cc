/*
 * Takes the one-boot payload out of its variable, opens it with a key from the SMC or, failing
 * that, from the boot note, and passes the keys inside to the caller's records. A payload that was
 * read is deleted before its size or content is judged. Decryption and digest check form one step,
 * so the digest decides whether a key source worked. The caller's records are written only after
 * the kernel key's length has been accepted, and every exit after the work area exists goes
 * through Finish, which wipes it.
 */
#include "diag/boot_info_payload.h"

#include "boot/boot_globals.h"
#include "crypto/sha256.h"
#include "crypto/xts.h"
#include "diag/boot_note.h"
#include "lib/console.h"
#include "lib/firmware_services.h"
#include "lib/memory_utils.h"
#include "lib/secure_zero.h"
#include "platform/settings.h"

namespace {

constexpr UINTN kXtsKeyLength = 16;

UINT32 ReadU32(const UINT8 *bytes, UINTN offset) {
  UINT32 value;
  __builtin_memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

// Size 0 with no attributes is the UEFI form of deletion. The status is dropped, so a variable
// that does not exist is no error.
void DeleteVariable(const CHAR16 *name, const EFI_GUID *vendor) {
  gFirmware.RuntimeServices->SetVariable(name, vendor, 0, 0, nullptr);
}

void DeletePayloadVariable() { DeleteVariable(u"boot-info-payload", &kOrvelUnlockVariableGuid); }
void DeleteBootNote() { DeleteVariable(u"boot-note", &kOrvelBootVariableGuid); }

// Everything that held a key or the plaintext, wiped together on every way out.
struct PayloadWork {
  UINT8 Ciphertext[kBootInfoPayloadSize];
  UINT8 Plaintext[kBootInfoPayloadSize];
  PayloadKeyRecord Key;
};

// The result is an argument, so an expression that reads locals is evaluated before the wipe.
int Finish(PayloadWork *work, int result) {
  SecureZeroMemory(work, sizeof(*work));
  return result;
}

}  // namespace

EFI_STATUS DecryptBootInfoPayload(const UINT8 *ciphertext, UINT8 *plaintext, const PayloadKeyRecord *key) {
  if (!ciphertext || !plaintext || !key) return EFI_INVALID_PARAMETER;
  const UINT8 *key1 = key->Bytes;
  const UINT8 *key2 = key->Bytes + kXtsKeyLength;  // also the tweak

  XtsContext xts;
  SecureZeroMemory(&xts, sizeof(xts));
  int result = XtsStart(0, nullptr, key1, kXtsKeyLength, key2, kXtsKeyLength, 0, 0, &xts);
  if (result == 0) result = XtsDecrypt(ciphertext, kBootInfoPayloadSize, plaintext, key2, &xts);
  // Runs after a failed key expansion or decryption too, so that no outcome leaves schedules on
  // the stack.
  XtsDone(&xts);
  SecureZeroMemory(&xts, sizeof(xts));  // the schedules are the key
  if (result != 0) return EFI_CRC_ERROR;

  // The digest covers bytes 32..303, fed as the covered word, the KEK half and the kernel-key half.
  Sha256Context sha;
  UINT8 digest[kSha256DigestLength];
  Sha256Init(&sha);
  // 8 + 132 + 132 = 272 bytes, which is 304 less the 32 of the digest. Each 132 is a 4-byte word
  // and its 128-byte field: 40..171 and 172..303.
  Sha256Update(&sha, plaintext + kBootInfoCoveredOffset, 8);
  Sha256Update(&sha, plaintext + kBootInfoKekPresentOffset, 132);
  Sha256Update(&sha, plaintext + kBootInfoKernelKeyLengthOffset, 132);
  Sha256Final(&sha, digest);
  const bool match = CompareBytes(digest, plaintext + kBootInfoDigestOffset, sizeof(digest)) == 0;
  SecureZeroMemory(&sha, sizeof(sha));  // its block buffer holds plaintext
  SecureZeroMemory(digest, sizeof(digest));
  return match ? EFI_SUCCESS : EFI_CRC_ERROR;
}

int ProcessBootInfoPayload(UINT64 boot_flags, PayloadKeyRecord *kek, PayloadKeyRecord *kernel_key) {
  if (!kek || !kernel_key) return -1;
  // Neither record is touched on this path, so a return of 0 does not by itself mean that a key is
  // present.
  if (boot_flags & (kBootHibernateResume | kBootRecoverySystem)) {
    DeletePayloadVariable();
    DeleteBootNote();
    return 0;
  }

  PayloadWork work;
  UINTN size = sizeof(work.Ciphertext);
  EFI_STATUS status = gFirmware.RuntimeServices->GetVariable(u"boot-info-payload",
                                                         &kOrvelUnlockVariableGuid, nullptr, &size, work.Ciphertext);
  if (EFI_ERROR(status)) return Finish(&work, -1);
  DeletePayloadVariable();
  // A longer variable already fails the read above for lack of room, so this test meets the
  // shorter ones.
  if (size != kBootInfoPayloadSize) {
    ConsolePrint("boot-info-payload: %d bytes instead of %d, ignored\n", static_cast<UINT32>(size),
                 static_cast<UINT32>(kBootInfoPayloadSize));
    return Finish(&work, -1);
  }

  SecureZeroMemory(&work.Key, sizeof(work.Key));
  // The order matters: reading the SMC key also uses it up, and the decryption runs only if that
  // read worked.
  const bool smc_worked = !EFI_ERROR(ReadSmcPayloadKey(&work.Key)) &&
                          !EFI_ERROR(DecryptBootInfoPayload(work.Ciphertext, work.Plaintext, &work.Key));
  if (smc_worked) {
    // The note was not needed, so it has to be deleted here; on the other path
    // RecoverKeyFromBootNote deletes it.
    DeleteBootNote();
  } else {
    SecureZeroMemory(&work.Key, sizeof(work.Key));
    if (EFI_ERROR(RecoverKeyFromBootNote(&work.Key))) return Finish(&work, -1);
    // A first attempt with the wrong key may have left its output here.
    SecureZeroMemory(work.Plaintext, sizeof(work.Plaintext));
    if (EFI_ERROR(DecryptBootInfoPayload(work.Ciphertext, work.Plaintext, &work.Key))) return Finish(&work, -1);
  }
  SecureZeroMemory(&work.Key, sizeof(work.Key));
  SecureZeroMemory(work.Ciphertext, sizeof(work.Ciphertext));

  const UINT32 kek_present = ReadU32(work.Plaintext, kBootInfoKekPresentOffset);
  const UINT32 kernel_key_length = ReadU32(work.Plaintext, kBootInfoKernelKeyLengthOffset);
  // The digest only proves the payload came with its key; a length past its field is still refused, and with
  // it the whole payload, so that a malformed one never skips the login window.
  if (kernel_key_length > kPayloadKeyCapacity) {
    ConsolePrint("boot-info-payload: kernel key length %d refused\n", kernel_key_length);
    return Finish(&work, -1);
  }
  // Any non-zero word counts as present, and the length is then fixed at 16 whatever the word
  // says.
  if (kek_present) {
    SecureZeroMemory(kek, sizeof(*kek));
    kek->Length = kBootInfoKekLength;
    __builtin_memcpy(kek->Bytes, work.Plaintext + kBootInfoKekOffset, kBootInfoKekLength);
  }
  if (kernel_key_length) {
    SecureZeroMemory(kernel_key, sizeof(*kernel_key));
    kernel_key->Length = kernel_key_length;
    __builtin_memcpy(kernel_key->Bytes, work.Plaintext + kBootInfoKernelKeyOffset, kernel_key_length);
  }
  return Finish(&work, (kek_present || kernel_key_length) ? 0 : -1);
}
