// Hibernation: deciding whether to resume, and the resume itself.
#pragma once

#include "efi/types.h"

// What CheckHibernate keeps of a valid image for the resume after the volume key is known.
struct HibernateDescriptor {
  UINT8 Bytes[16];
};

// True when a valid image is to be resumed later (a resume that needs no volume key happens inside and
// does not return).
bool CheckHibernate(HibernateDescriptor *descriptor);
EFI_STATUS SavePersistentMemory();
// Resumes with the volume key; returns only on failure.
EFI_STATUS FinishFDEHibernate(const UINT8 volume_key[16]);
