// No login window yet: the set-up answers that there is nothing to show, so the boot goes on without
// unlocking unless an authenticated restart or the external key already did.
#include "loginwindow/login_ui.h"

EFI_STATUS FDELoginUIInitializeUsers(LoginUI **ui, EFI_HANDLE, EFI_SYSTEM_TABLE *, EFI_FILE_PROTOCOL *, UINT32,
                                     CryptoUser **, SpecialUsers *, UINT32, const LoginUICallbacks *) {
  if (ui) *ui = nullptr;
  return 1;
}

EFI_STATUS FDELoginUIRunLoop(LoginUI *, LoginOutcome *) { return 1; }

EFI_STATUS FDELoginUIDestroy(LoginUI *) { return 1; }
