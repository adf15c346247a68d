// The console passphrase prompt: what the unlock offers when no login window can be shown (no graphics output,
// the window's archives missing or damaged, a window that could not be built). It works on the firmware's text
// console, input and output, so on the screen and on a serial line alike, and leaves the same LoginOutcome the
// window would: a checked passphrase (the verify callback has filled the unlock's result), restart or shut down.
#pragma once

#include "loginwindow/login_ui.h"

// Asks until a passphrase or the recovery key is accepted, or restart or shut down is chosen. The users are
// offered last login user first, then in the window's order, the disk user last; the recovery key is offered
// when there is a recovery user. 0 with *outcome filled, or 1 when there is nobody to unlock as, or no console.
EFI_STATUS FDEPassphrasePromptRun(UINT32 user_count, CryptoUser **users, SpecialUsers *special,
                                  const LoginUICallbacks *callbacks, LoginOutcome *outcome);
