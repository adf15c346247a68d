// "/chosen": how the loader was started and what it chose, for the kernel.
#pragma once

#include "efi/loaded_image.h"
#include "handoff/device_tree.h"

constexpr UINTN kRandomSeedSize = 64;

// "boot-file" (the loaded kernel cache's path in UTF-8; none is fatal), "boot-device-path", "boot-file-path"
// and "boot-kernelcache-adler32" when the checksum is known.
void AddBootFileProperties(DTNode *chosen, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
// "dhcp-response" and then "bsdp-response" from the network-boot information protocol of the loader's device
// (else any). "/chosen" must exist (fatal).
void AddNetworkReplies();
// "boot-args" (the record's command line, referenced) and "random-seed" (64 bytes of entropy).
void AddCommandLineAndSeed(DTNode *chosen, const CHAR8 *command_line);
// "machine-signature": the FACS hardware signature, through the FACP's 64-bit FACS address from revision 3,
// else its 32-bit one. Nothing without a FACP or a FACS address.
void AddMachineSignature(DTNode *chosen);
// Overwrites the loader's copy of the seed once the tree has been flattened.
void WipeRandomSeed();
