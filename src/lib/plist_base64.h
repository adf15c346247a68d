// Base64 decoding of property-list data elements.
#pragma once

#include "efi/types.h"

// Decodes text[0, length) (stopping early at a NUL) into a new tracked buffer in *data with the byte count in
// *data_length. Characters outside the alphabet are skipped; "=" counts as a zero value, and one or two of
// them ending a group of four make it yield 2 or 1 bytes (three or four: none). A trailing partial group is
// dropped. The buffer starts at 4096 bytes and grows in 4096-byte steps. False (nothing allocated) when memory
// runs out or an argument is null.
bool DecodePlistBase64(const CHAR8 *text, UINTN length, UINT8 **data, UINT64 *data_length);
