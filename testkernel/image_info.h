// Where the running image lies relative to its Mach-O header and its data segment. The record sits at a fixed
// offset of the image (entry.S); the build fills it in after it has laid out the Mach-O file.
#pragma once

#include <stdint.h>

struct tk_image_info {
  char magic[8];             // "TKIMAGE1"
  uint32_t header_offset;    // bytes from the start of the __TEXT segment (the Mach-O header) to this image
  uint32_t data_offset;      // bytes from this image to the relocated pointer in the data segment
  uint32_t data_size;        // bytes of that data to report
  uint32_t reserved;
  uint64_t linked_address;   // this image's link address (before any slide)
};

_Static_assert(sizeof(struct tk_image_info) == 32, "image record layout");

__attribute__((visibility("hidden"))) extern const struct tk_image_info tk_image_info;
