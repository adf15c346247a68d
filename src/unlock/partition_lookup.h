// Finding partitions beside the boot partition on the same disk: the physical volume before it, the
// recovery partition after it.
#pragma once

#include "efi/device_path.h"

// The partition number of the path's first hard-drive node with a GPT format and a GUID signature.
//   EFI_SUCCESS            *number is set
//   EFI_NOT_FOUND          the end node (or a malformed node) comes first
//   EFI_INVALID_PARAMETER  a null argument
EFI_STATUS GetGptPartitionNumber(const EFI_DEVICE_PATH_PROTOCOL *path, UINT32 *number);

// The first Block I/O handle whose path has as many nodes as boot_path, equals it node by node up to the
// last (SAS vendor nodes compared by address, LUN and relative target port only) and ends in a GPT
// hard-drive node numbered `number`. A single-node boot path compares only the number.
//   EFI_SUCCESS            *handle is set
//   EFI_NOT_FOUND          no such handle
//   EFI_INVALID_PARAMETER  a null argument
EFI_STATUS FindPartitionHandle(const EFI_DEVICE_PATH_PROTOCOL *boot_path, UINT32 number, EFI_HANDLE *handle);
