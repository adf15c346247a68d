// The hibernation record consumed at this start, stored again when the login window restarts or shuts the
// machine down, so that the sleeping system is still resumed on the start after.
#include "hibernate/hibernate_state.h"
#include "lib/firmware_services.h"
#include "platform/settings.h"

EFI_STATUS SaveHibernateRtcVariables() {
  if (gHibernate.KeyLength == 0) return EFI_SUCCESS;
  return gFirmware.RuntimeServices->SetVariable(kHibernateRtcVariablesName, &kOrvelBootVariableGuid,
                                            kHibernateRtcVariablesAttributes, sizeof gHibernate.Record,
                                            &gHibernate.Record);
}
