// The probe's report, one line per row, the same from fsprobe.efi and fsprobe-sim (tests/e2e/test_fsprobe.py
// reads both): "fsprobe: row N status 0xS detail 0xD WHAT", then "fsprobe: N rows". The formats suit both the
// loader's formatter and printf.
#pragma once

inline constexpr char kProbeRowFormat[] = "fsprobe: row %ld status 0x%lx detail 0x%lx %s\n";
inline constexpr char kProbeEndFormat[] = "fsprobe: %ld rows\n";
