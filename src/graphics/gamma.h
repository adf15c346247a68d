// The built-in display's gamma: the curve the operating system left in "boot-gamma" turned into three
// 1024-entry tables for the graphics-configuration protocol, and fades in and out by scaling them.
#pragma once

#include "efi/types.h"

constexpr UINTN kGammaEntries = 1024;

// "boot-gamma" record layout (little-endian).
constexpr UINTN kBootGammaHeaderSize = 20;  // vendor, product, serial, total size, unused
constexpr UINTN kBootGammaFixedSize = 26;   // header and the three point counts

// Reads the record once and builds the tables; without a record, or when it belongs to another display or is
// malformed, the default ramp (entry i = i * 64) in all three. Later calls do nothing.
void LoadBootGamma();
// Forgets the tables so that the next use reads the record again (a new machine, in tests).
void ForgetBootGamma();
// The tables in use (first, second, third), loading them when needed.
const UINT16 *BootGammaTable(UINTN which);
// Builds one table from `count` points of {16-bit input, 16-bit output} at `points` (little-endian). False,
// with the table untouched, when the table indices (input >> 6) do not strictly increase or an output falls.
bool GammaCurveToTable(const UINT8 *points, UINTN count, UINT16 *table);

// Sets the three tables; nothing without the graphics-configuration protocol.
void ApplyBootGamma();
// Sets three all-zero tables.
void BlackGamma();
// Fades from black to the tables (fade_in) or from the tables to black in `steps` steps over `milliseconds`.
//   EFI_SUCCESS    done
//   EFI_NOT_FOUND  no graphics-configuration protocol
EFI_STATUS FadeGamma(UINTN milliseconds, UINTN steps, bool fade_in);
