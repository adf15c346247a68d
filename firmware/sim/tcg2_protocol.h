// simfw's TPM: a TCG2 protocol over 24 SHA-256 PCRs (OpenSSL computes the digests, not the loader's own code)
// with a crypto-agile event log of SHA-256 records, its ID record ("Spec ID Event03") first. A machine has it only
// when its description asks for a TPM.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "efi/tcg2.h"

namespace simfw {

// Installs the protocol on a new handle. With fail_from N > 0, the Nth HashLogExtendEvent call and every later
// one fail with EFI_DEVICE_ERROR and change nothing (a TPM that stopped answering). Calls are logged as
// "Tcg2.HashLogExtendEvent" (PCR, size) and "Tcg2.GetEventLog" (format). The state lasts until Reset().
EFI_STATUS InstallTcg2(uint32_t fail_from = 0);

bool Tcg2Installed();
// The PCR's SHA-256 value (zeros for an index out of range).
std::array<uint8_t, 32> Tcg2Pcr(uint32_t index);
// The event log as GetEventLog hands it out.
const std::vector<uint8_t> &Tcg2EventLog();

}  // namespace simfw
