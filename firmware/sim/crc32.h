// CRC-32 (the IEEE 802.3 polynomial, reflected) as the firmware computes it for table headers and callers.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace simfw {

uint32_t Crc32(const void *data, size_t size);

}  // namespace simfw
