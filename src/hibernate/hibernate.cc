// No sleep-image reader yet: there is never an image to resume.
#include "hibernate/hibernate.h"

bool CheckHibernate(HibernateDescriptor *) { return false; }
EFI_STATUS SavePersistentMemory() { return EFI_SUCCESS; }
EFI_STATUS FinishFDEHibernate(const UINT8 *) { return EFI_NOT_FOUND; }
