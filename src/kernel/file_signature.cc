#include "kernel/file_signature.h"

#include "crypto/rsa_verify.h"
#include "crypto/sha256.h"
#include "crypto/trusted_keys.h"
#include "kernel/fat_file.h"
#include "kernel/secure_boot_state.h"
#include "lib/console.h"
#include "lib/device_path_text.h"
#include "lib/firmware_services.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"

namespace {

constexpr CHAR16 kSignatureSuffix[] = u".sig";

enum class Verdict { kVerified, kMissing, kMalformed, kWrong };

// NAME.sig in a new tracked string.
CHAR16 *SignatureName(const CHAR16 *name) {
  UINTN units = WideSize(name) / sizeof(CHAR16) - 1;
  UINTN size = (units + sizeof kSignatureSuffix / sizeof(CHAR16)) * sizeof(CHAR16);
  CHAR16 *out = static_cast<CHAR16 *>(AllocateTrackedPool(size));
  if (!out) return nullptr;
  __builtin_memcpy(out, name, units * sizeof(CHAR16));
  __builtin_memcpy(out + units, kSignatureSuffix, sizeof kSignatureSuffix);
  return out;
}

// The signature file's bytes (none for an empty file). A failure, EFI_NOT_FOUND or any other, means there is
// no signature to check with; so does a device path with no file name to put ".sig" after.
EFI_STATUS ReadSignature(EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root, const CHAR16 *name,
                         const EFI_DEVICE_PATH_PROTOCOL *path, UINT8 **signature, UINTN *size) {
  CHAR16 *signature_name = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *signature_path = nullptr;
  if (name) {
    signature_name = SignatureName(name);
  } else {
    signature_path = BuildSiblingPath(path, kSignatureSuffix, false);
  }
  if (name && !signature_name) return EFI_OUT_OF_RESOURCES;
  if (!name && !signature_path) return EFI_NOT_FOUND;
  void *bytes = nullptr;
  EFI_STATUS status = ReadWholeFile(load_file, root, signature_name, signature_path, size, &bytes);
  if (signature_name) FreeTrackedPool(signature_name);
  if (signature_path) FreeTrackedPool(signature_path);
  *signature = static_cast<UINT8 *>(bytes);
  return status;
}

// A signature is malformed when no trusted key has its length; it verifies when one key of that length takes it.
Verdict Verify(const UINT8 *data, UINTN size, const UINT8 *signature, UINTN signature_size) {
  UINT8 digest[kSha256DigestLength];
  Sha256Digest(data, size, digest);
  Verdict verdict = Verdict::kMalformed;
  for (size_t i = 0; i < kTrustedKernelKeyCount; i++) {
    const TrustedKey &trusted = kTrustedKernelKeys[i];
    if (trusted.ModulusBytes != signature_size) continue;
    RsaPublicKey key;
    if (RsaPublicKeyInit(&key, trusted.Modulus, trusted.ModulusBytes) != 0) continue;
    if (RsaVerifySha256(&key, digest, signature, signature_size) == 0) return Verdict::kVerified;
    verdict = Verdict::kWrong;
  }
  return verdict;
}

void Report(Verdict verdict, bool enforced, const CHAR8 *what, const CHAR16 *file) {
  static const CHAR8 *const kProblems[] = {"", "has no signature", "has a malformed signature",
                                           "does not match its signature"};
  if (verdict == Verdict::kVerified) {
    ConsolePrint("Signature of %s %S verified\n", what, file);
  } else if (enforced) {
    ConsolePrint("Secure Boot: %s %S %s; not loading it\n", what, file, kProblems[static_cast<int>(verdict)]);
  } else {
    ConsolePrint("Warning: %s %S %s; loading it anyway, since Secure Boot is off\n", what, file,
                 kProblems[static_cast<int>(verdict)]);
  }
}

}  // namespace

EFI_STATUS CheckFileSignature(FileHandle *file, EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root,
                              const CHAR16 *name, const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR8 *what,
                              UINT8 **checked) {
  if (!file || !checked || (!name && !path) || !what) return EFI_INVALID_PARAMETER;
  *checked = nullptr;
  bool enforced = SecureBootEnabled();
  UINT8 *signature = nullptr;
  UINTN signature_size = 0;
  EFI_STATUS status = ReadSignature(load_file, root, name, path, &signature, &signature_size);
  if (status == EFI_OUT_OF_RESOURCES) return status;
  bool present = !EFI_ERROR(status);  // an empty file is a malformed signature
  if (!present && !enforced) return EFI_SUCCESS;

  Verdict verdict = Verdict::kMissing;
  UINTN size = 0;
  if (present) {
    status = ReadFileIntoMemory(file, checked, &size);
    if (!EFI_ERROR(status)) verdict = Verify(*checked, size, signature, signature_size);
    if (signature) FreeTrackedPool(signature);
    if (EFI_ERROR(status)) return status;
  }

  CHAR16 *text = name ? nullptr : DevicePathToText(path);
  Report(verdict, enforced, what, name ? name : text ? text : u"(device path)");
  if (text) gFirmware.BootServices->FreePool(text);
  if (verdict == Verdict::kVerified || !enforced) return EFI_SUCCESS;
  CloseFile(file);
  if (*checked) {
    FreeTrackedPool(*checked);
    *checked = nullptr;
  }
  return EFI_SECURITY_VIOLATION;
}
