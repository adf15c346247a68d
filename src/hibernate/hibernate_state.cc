#include "hibernate/hibernate_state.h"

#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/secure_zero.h"

constinit HibernateState gHibernate = {};

void ForgetHibernateState() {
  SecureZeroMemory(&gHibernate, sizeof gHibernate);
}

EFI_STATUS HibernateSmcRead(const char (&key)[5], UINT32 size, void *buffer) {
  if (!gHibernate.Smc) return EFI_NOT_FOUND;
  return gHibernate.Smc->SmcReadValue(SmcKey(key), size, buffer);
}

EFI_STATUS HibernateSmcWrite(const char (&key)[5], UINT32 size, const void *buffer) {
  if (!gHibernate.Smc) return EFI_NOT_FOUND;
  return gHibernate.Smc->SmcWriteValue(SmcKey(key), size, buffer);
}

void HibernateResetMachine() {
  SecureZeroMemory(gHibernate.Key, sizeof gHibernate.Key);
  gFirmware.RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  FatalError("Reset failed\n");
}
