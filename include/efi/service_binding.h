// The service binding protocol shape shared by every driver that hands out child instances.
#pragma once

#include "efi/types.h"

struct EFI_SERVICE_BINDING_PROTOCOL {
  // *ChildHandle null creates a new handle; otherwise the protocol is added to that handle.
  EFI_STATUS(EFIAPI *CreateChild)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
  EFI_STATUS(EFIAPI *DestroyChild)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);
