// The kernel command line and the configuration dictionary: the lookups every option goes through, and the
// merge of the option sources into one command line.
//
// The command line is an 8-bit NUL-terminated string of words separated by tab, line feed, carriage return or
// blank. A word is a flag ("-v") or a name, "=" and a value ("slide=12"); a name or value that starts with a
// double quote runs to the next double quote, so "\"Kernel Cache\"=\\a\\b" names a key with a blank in it.
#pragma once

#include "efi/types.h"
#include "lib/plist.h"

// The top-level dict of the configuration property list, kept for the whole boot; null when the file was
// missing or did not parse.
extern PlistNode *gConfigDictionary;

// Tab, line feed, carriage return or blank.
bool IsCommandLineSpace(CHAR8 c);

// Finds the last word whose name equals `name` ignoring letter case (bit 0x20 of every character).
//   EFI_SUCCESS            *value points into the command line at the word's value, *value_length is its
//                          length (0 for a flag); values are not copied
//   EFI_NOT_FOUND          no such word, or no command line
//   EFI_INVALID_PARAMETER  name, value or value_length is null
EFI_STATUS FindArgument(const CHAR8 *command_line, const CHAR8 *name, const CHAR8 **value, UINTN *value_length);

// FindArgument; when the command line has no such word, the configuration dictionary's string value of that
// key (its whole text). EFI_NOT_FOUND when neither has it; EFI_INVALID_PARAMETER as for FindArgument.
EFI_STATUS GetArgumentValue(const CHAR8 *command_line, const CHAR8 *name, const CHAR8 **value, UINTN *length);

// The configuration dictionary's integer value of that key. EFI_NOT_FOUND when there is no dictionary or the
// key is absent or not an integer; EFI_INVALID_PARAMETER for a null argument.
EFI_STATUS GetConfigInteger(const CHAR8 *name, UINT64 *value);

// Writes `word` (word_length characters) at `position` unless a word already written in [start, position)
// has the same first name_length characters followed by NUL, whitespace or "=". A blank goes in front unless
// the line is still empty; a NUL follows. Nothing is written when it would not fit in front of `limit`.
// Returns the new write position (position itself when nothing was written).
CHAR8 *AppendArgumentIfAbsent(CHAR8 *start, CHAR8 *position, const CHAR8 *limit, const CHAR8 *word,
                              UINTN name_length, UINTN word_length);

// A new tracked command line: the load options without their leading whitespace, then every word of the
// boot-args text and every word of the Kernel Flags text whose name is not there yet, then "-x", "-s", "-v"
// and "srv=1" for the boot modes in `boot_flags` that ask for them. Any text may be null. Null when out of
// memory.
CHAR8 *BuildKernelCommandLine(UINT64 boot_flags, const CHAR8 *load_options, const CHAR8 *boot_args,
                              const CHAR8 *kernel_flags);
