// Whether the firmware enforces Secure Boot: the global "SecureBoot" variable.
#pragma once

// True when the variable holds one byte other than 0. Absent: false. A variable the firmware cannot read back,
// or of another size, counts as on: the firmware alone writes it, so anything else is not a state to relax.
bool SecureBootEnabled();
