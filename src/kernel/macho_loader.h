// Placing the 64-bit Mach-O kernel: its segments at their link addresses in the kernel region, optionally slid,
// with the slide applied to the placed header, symbols and local relocations.
#pragma once

#include "boot/file_access.h"
#include "kernel/kernel_image.h"
#include "kernel/macho_format.h"

// Loads the kernel from the file's x86-64 slice (FindArchSlice, so a fat image works too) and fills `kernel`
// (cleared first) with the placed extent and the entry point. With kBootSlideEnabled every address moves by
// gBoot.KernelSlide; a kernel without MH_PIE turns sliding off (slide 0, flag cleared) and loads unslid.
// Every size, offset and count taken from the file is checked against the slice and the placed segments
// before it is used. A 32-bit kernel ends the boot (the failure exit with EFI_UNSUPPORTED), as does running out
// of pool for the load commands.
//   EFI_LOAD_ERROR         short reads, a bad magic, malformed load commands, a segment outside the slice, not
//                          page-aligned, over 1 GiB or overlapping another, a __TEXT segment that does not hold
//                          the header when sliding, symbols or relocations outside __LINKEDIT, a relocation that
//                          is not a plain 64-bit local pointer or that points outside the placed segments, no
//                          entry point or one outside the placed segments
//   EFI_UNSUPPORTED        LC_UNIXTHREAD of another flavour than x86_THREAD_STATE64
//   EFI_OUT_OF_RESOURCES   a segment's pages could not be allocated at its address
//   EFI_NOT_FOUND          an empty slice
//   EFI_INVALID_PARAMETER  a null argument
//   other                  failures of FindArchSlice and SetFilePosition pass through
// A failure after segments were placed gives their pages back, puts the kernel region back as it was and
// clears `kernel`, so that the next candidate, linked at the same addresses, finds them free.
EFI_STATUS LoadKernel(FileHandle *file, KernelImageInfo *kernel);

// Walkers over a Mach-O header in memory, which must hold the header and sizeofcmds bytes of commands after it.
// They visit only LC_SEGMENT_64 commands, stop after ncmds commands, and return null at the end or at a command
// or section list that does not fit inside the commands.
segment_command_64 *GetFirstSegment(mach_header_64 *header);
segment_command_64 *GetNextSegment(mach_header_64 *header, segment_command_64 *segment);
section_64 *GetFirstSection(segment_command_64 *segment);
section_64 *GetNextSection(segment_command_64 *segment, section_64 *section);
