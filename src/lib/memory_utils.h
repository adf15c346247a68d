// Byte-level memory utilities of the loader's runtime: fill, copy, compare, GUID equality.
#pragma once

#include "efi/types.h"

// Sets n bytes to value; returns dst.
void *FillMemory(void *dst, UINTN n, UINT8 value);
// Sets n bytes to 0.
void ZeroMemory(void *dst, UINTN n);
// Copies n bytes forward (lowest address first); safe when the areas overlap with dst below src, not the other
// way round. Returns dst.
void *CopyMemory(void *dst, const void *src, UINTN n);
// CopyMemory with the source first, as the file and device-path code call it. Returns dst.
void *CopyMemoryFrom(const void *src, void *dst, UINTN n);
// Copies n bytes between areas that may overlap either way. Returns dst.
void *MoveMemory(void *dst, const void *src, UINTN n);
// Difference of the first unequal pair taken as signed bytes; 0 when equal.
INTN CompareMemory(const void *a, const void *b, UINTN n);
// Difference of the first unequal pair taken as unsigned bytes; 0 when equal.
INTN CompareBytes(const void *a, const void *b, UINTN n);
// True when the 16 bytes of both GUIDs are equal.
bool GuidEqual(const EFI_GUID *a, const EFI_GUID *b);
