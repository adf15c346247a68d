// The maker's hibernation block reader on standard firmware: each read is the firmware's own asynchronous
// Block I/O 2 read with an event, so that the disk transfers while the loader decrypts what it has.
#pragma once

#include "efi/system_table.h"

// Installs the reader on every whole NVMe namespace with Block I/O 2; `count` is how many. EFI_NOT_FOUND when
// there is none.
EFI_STATUS InstallHibernateBlockReaders(EFI_BOOT_SERVICES *bs, UINTN *count);
