// Detached signatures of the kernel cache and the RAM disk: NAME.sig beside the file, RSA PKCS#1 v1.5 over the
// SHA-256 of the file exactly as stored, checked against the built-in trusted keys under the firmware's
// Secure Boot state.
#pragma once

#include "boot/file_access.h"

// Checks the file just opened in `file` (named `name` on either source, or `path`, a device path, when `name`
// is null) against its signature, before anything of it is used:
// - no signature and Secure Boot off: EFI_SUCCESS; the handle is untouched and nothing is read;
// - otherwise the whole file is read and checked. The handle then becomes an in-memory file over exactly the
//   bytes that were checked, so that nothing read later can differ from them; *checked owns those bytes,
//   which the caller frees with FreeTrackedPool after it closed the handle.
// A missing, malformed or wrong signature prints a message naming `what` and the file. With Secure Boot on that
// is EFI_SECURITY_VIOLATION (the handle closed); with it off the boot goes on over the in-memory file.
// Other failures (reading the file, memory) return their status.
EFI_STATUS CheckFileSignature(FileHandle *file, EFI_LOAD_FILE_PROTOCOL *load_file, EFI_FILE_PROTOCOL *root,
                              const CHAR16 *name, const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR8 *what,
                              UINT8 **checked);
