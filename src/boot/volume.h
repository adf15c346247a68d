// Opening the boot volume: the loaded image, its device, the load options and the root directory (or the
// network load-file protocol).
#pragma once

#include "efi/types.h"

// Fills gBoot.LoadedImage, BootDevicePath and LoadOptions, then leaves either gBoot.RootDirectory (the volume
// root, a booter directory, or the loader's own directory when an encrypted-root key file lies there) or
// gBoot.LoadFile (network boot) set, and kBootEncryptedRoot for a booter-managed or encrypted root. Every
// failure is fatal.
void OpenVolume();

// Tells the kernel that the root came from a booter directory: "/chosen" receives the empty property
// "bootroot-active".
void MarkBootRootActive();
