// The authenticated-restart payload read from "boot-info-payload" with its key in the SMC. The first input
// byte picks the case: bit 0 stores the rest as the variable verbatim (any size); otherwise the rest is the
// plaintext, which the harness completes with its digest (bit 1 spoils it) and encrypts with OpenSSL under
// the SMC's key, so that the fuzzer reaches the fields behind the digest. Bit 2 leaves a wrong key in the SMC,
// bit 3 marks the boot a hibernation resume. Whatever the payload holds, a record handed on fits its field.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string.h>

#include <vector>

#include "boot/boot_globals.h"
#include "diag/boot_info_payload.h"
#include "fuzz/fuzz_support.h"
#include "platform/settings.h"
#include "sim/smc_io_protocol.h"

namespace {

constexpr uint32_t kStored = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

std::vector<uint8_t> PayloadKey() {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(0x41 + 7 * i);
  return key;
}

std::vector<uint8_t> Encrypt(const std::vector<uint8_t> &key, const std::vector<uint8_t> &plain) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plain.size());
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_xts(), nullptr, key.data(), key.data() + 16) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1)
    __builtin_trap();
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

void MachineOnce() {
  static bool ready = false;
  if (ready) return;
  FuzzMachineOnce();
  if (simfw::InstallSmcIo({}) != EFI_SUCCESS) __builtin_trap();
  ready = true;
}

void CheckRecord(const PayloadKeyRecord &record, UINT32 untouched) {
  if (record.Length != untouched && record.Length > kPayloadKeyCapacity) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  MachineOnce();
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = input[0];
  ExactCopy rest(input + 1, size - 1);
  std::vector<uint8_t> variable;
  const std::vector<uint8_t> key = PayloadKey();
  if (mode & 1) {
    variable.assign(rest.data, rest.data + rest.size);
  } else {
    std::vector<uint8_t> plain(kBootInfoPayloadSize, 0);
    memcpy(plain.data(), rest.data, rest.size < plain.size() ? rest.size : plain.size());
    SHA256(plain.data() + 32, plain.size() - 32, plain.data());
    if (mode & 2) plain[5] ^= 1;
    variable = Encrypt(key, plain);
  }
  simfw::PutVariable(kOrvelUnlockVariableGuid, u"boot-info-payload", kStored, variable);
  simfw::SetSmcValue("HBKP", (mode & 4) ? std::vector<uint8_t>(32, 0) : key);
  const UINT64 saved_flags = gBoot.BootFlags;
  if (mode & 8) gBoot.BootFlags |= kBootHibernateResume;

  constexpr UINT32 kUntouched = 0xA5A5A5A5;
  PayloadKeyRecord kek, kernel_key;
  memset(&kek, 0, sizeof kek);
  memset(&kernel_key, 0, sizeof kernel_key);
  kek.Length = kernel_key.Length = kUntouched;
  const int result = ProcessBootInfoPayload(gBoot.BootFlags, &kek, &kernel_key);
  gBoot.BootFlags = saved_flags;

  CheckRecord(kek, kUntouched);
  CheckRecord(kernel_key, kUntouched);
  if (kek.Length != kUntouched && kek.Length != kBootInfoKekLength) __builtin_trap();
  // Nothing is handed on from a payload that was only deleted, or that failed.
  if ((result != 0 || (mode & 8)) && (kek.Length != kUntouched || kernel_key.Length != kUntouched)) __builtin_trap();
  // The payload serves one boot.
  if (simfw::FindVariable(kOrvelUnlockVariableGuid, u"boot-info-payload") && variable.size() <= kBootInfoPayloadSize)
    __builtin_trap();
  simfw::RemoveVariable(kOrvelUnlockVariableGuid, u"boot-info-payload");
  return 0;
}
