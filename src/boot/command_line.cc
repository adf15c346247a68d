/*
 * Option words are parsed in place: the scanners hand back pointers and lengths into the caller's
 * text, and characters are copied only when a line is assembled. A lookup walks the command line
 * first and then falls back to gConfigDictionary, so that pointer has to be set before a
 * configuration key can be found. Building works on one buffer sized up front for its three texts;
 * the load options go in unchanged, and later words are added only when their name is not there
 * yet. Lookup takes the last match, while building keeps the first.
 */
#include "boot/command_line.h"

#include "boot/boot_globals.h"
#include "lib/console.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"

constinit PlistNode *gConfigDictionary = nullptr;

namespace {

// Room for the words the boot modes add, their blanks and the NUL.
constexpr UINTN kCommandLineSlack = 64;

// NUL counts as an end, so a scan stops at the end of the text without a separate test. The
// duplicate check uses the same rule to tell a full name from a mere prefix.
bool EndsName(CHAR8 c) { return c == '\0' || c == '=' || IsCommandLineSpace(c); }

// Reads a name or value at *at: quoted to the next double quote (the quotes excluded), else up to the next
// whitespace, NUL or "=". Leaves *at after the text (and after a closing quote).
void ScanToken(const CHAR8 **at, const CHAR8 **text, UINTN *length) {
  const CHAR8 *p = *at;
  if (*p == '"') {
    const CHAR8 *begin = ++p;
    while (*p != '\0' && *p != '"') p++;
    *text = begin;
    *length = static_cast<UINTN>(p - begin);
    // An unclosed quote runs to the NUL, which must not be stepped over, or the caller would read
    // on behind the string.
    if (*p == '"') p++;
  } else {
    const CHAR8 *begin = p;
    while (!EndsName(*p)) p++;
    *text = begin;
    *length = static_cast<UINTN>(p - begin);
  }
  *at = p;
}

// The next whitespace-separated word of text at or after *at (a blank inside double quotes belongs to the
// word). False at the end of the text.
bool NextWord(const CHAR8 **at, const CHAR8 **word, UINTN *length) {
  const CHAR8 *p = *at;
  while (IsCommandLineSpace(*p)) p++;
  if (*p == '\0') return false;
  const CHAR8 *begin = p;
  bool quoted = false;
  // Each double quote flips the state, so "\"Kernel Cache\"=x" stays one word. With an unclosed
  // quote the rest of the text belongs to the word.
  while (*p != '\0' && (quoted || !IsCommandLineSpace(*p))) {
    if (*p == '"') quoted = !quoted;
    p++;
  }
  *word = begin;
  *length = static_cast<UINTN>(p - begin);
  *at = p;
  return true;
}

// Length of the part before the first "=", or of the whole word for a flag: 5 for "slide=12", 2
// for "-v". Quotes are counted as part of the name.
UINTN NameLength(const CHAR8 *word, UINTN length) {
  UINTN n = 0;
  while (n < length && word[n] != '=') n++;
  return n;
}

// Appends every word of text through AppendArgumentIfAbsent.
CHAR8 *AppendWords(CHAR8 *start, CHAR8 *position, const CHAR8 *limit, const CHAR8 *text) {
  if (!text) return position;
  const CHAR8 *at = text, *word = nullptr;
  UINTN length = 0;
  // The returned position feeds the next call, so each word is also compared with those just added
  // from the same text; of two equal names the first stays.
  while (NextWord(&at, &word, &length))
    position = AppendArgumentIfAbsent(start, position, limit, word, NameLength(word, length), length);
  return position;
}

CHAR8 *AppendFlag(CHAR8 *start, CHAR8 *position, const CHAR8 *limit, const CHAR8 *word) {
  UINTN length = StringLength(word);
  return AppendArgumentIfAbsent(start, position, limit, word, NameLength(word, length), length);
}

}  // namespace

bool IsCommandLineSpace(CHAR8 c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Walks the whole line without stopping at a match, which is how a later word overrides an earlier
// one. The outputs are written only on a match.
EFI_STATUS FindArgument(const CHAR8 *command_line, const CHAR8 *name, const CHAR8 **value, UINTN *value_length) {
  if (!name || !value || !value_length) return EFI_INVALID_PARAMETER;
  if (!command_line) return EFI_NOT_FOUND;
  const UINTN wanted = StringLength(name);
  bool found = false;
  const CHAR8 *at = command_line;
  for (;;) {
    while (IsCommandLineSpace(*at)) at++;
    if (*at == '\0') break;
    const CHAR8 *word_name = nullptr, *word_value = nullptr;
    UINTN name_length = 0, length = 0;
    ScanToken(&at, &word_name, &name_length);
    // For a flag the value pointer stays here, just behind the name, with length 0. Callers must
    // go by the length, since the text at the pointer is the rest of the line.
    word_value = at;
    if (*at == '=') {
      at++;
      ScanToken(&at, &word_value, &length);
    }
    // Comparing the lengths first keeps "slide" from matching "slide2" or "slid".
    if (name_length == wanted && StringCompareNCaseBlind(word_name, name, wanted) == 0) {
      *value = word_value;
      *value_length = length;
      found = true;
    }
  }
  return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS GetArgumentValue(const CHAR8 *command_line, const CHAR8 *name, const CHAR8 **value, UINTN *length) {
  EFI_STATUS status = FindArgument(command_line, name, value, length);
  // Success and a null argument both end here, so the three pointers are known to be non-null
  // below.
  if (status != EFI_NOT_FOUND) return status;
  // The result is the dictionary's own text, not a copy, so it must not be freed by the caller.
  const CHAR8 *text = PlistDictGetString(gConfigDictionary, name);
  if (!text) return EFI_NOT_FOUND;
  *value = text;
  *length = StringLength(text);
  return EFI_SUCCESS;
}

EFI_STATUS GetConfigInteger(const CHAR8 *name, UINT64 *value) {
  if (!name || !value) return EFI_INVALID_PARAMETER;
  const PlistNode *node = PlistDictGetOfKind(gConfigDictionary, name, kPlistInteger);
  if (!node) return EFI_NOT_FOUND;
  *value = static_cast<UINT64>(node->Integer);
  return EFI_SUCCESS;
}

// The name test is case-sensitive. With "slide=1" on the line, "slide=12" (name length 5) is
// dropped because "=" follows the five equal characters; "slider=1" on the line would not block
// it, because "r" follows.
CHAR8 *AppendArgumentIfAbsent(CHAR8 *start, CHAR8 *position, const CHAR8 *limit, const CHAR8 *word,
                              UINTN name_length, UINTN word_length) {
  if (!start || !position || !limit || !word || position < start || position >= limit) return position;
  if (name_length > word_length) name_length = word_length;
  // The words written so far are the whitespace-separated runs of [start, position).
  for (const CHAR8 *p = start; p < position;) {
    while (p < position && IsCommandLineSpace(*p)) p++;
    if (p >= position) break;
    // The remaining length is tested first, so the comparison stays inside the text written so
    // far.
    if (static_cast<UINTN>(position - p) >= name_length && StringCompareN(p, word, name_length) == 0) {
      CHAR8 after = p + name_length < position ? p[name_length] : '\0';
      if (EndsName(after)) return position;
    }
    while (p < position && !IsCommandLineSpace(*p)) p++;
  }
  const UINTN blank = position == start ? 0 : 1;
  // Room is needed for the blank, the word and the NUL: "slide=12" on a non-empty line takes 1 + 8
  // + 1 = 10 bytes. A word that does not fit is left out whole, never cut.
  if (static_cast<UINTN>(limit - position) < blank + word_length + 1) return position;
  if (blank) *position++ = ' ';
  for (UINTN i = 0; i < word_length; i++) *position++ = word[i];
  *position = '\0';
  return position;
}

CHAR8 *BuildKernelCommandLine(UINT64 boot_flags, const CHAR8 *load_options, const CHAR8 *boot_args,
                              const CHAR8 *kernel_flags) {
  if (load_options)
    while (IsCommandLineSpace(*load_options)) load_options++;
  const UINTN options_length = load_options ? StringLength(load_options) : 0;
  // Words inside a source text already have a separator between them, so each of the two appended
  // texts needs at most one extra blank. The mode words take up to 15 more (" -x -s -v srv=1") and
  // the NUL one, 18 in all, within the slack.
  const UINTN size = options_length + (boot_args ? StringLength(boot_args) : 0) +
                     (kernel_flags ? StringLength(kernel_flags) : 0) + kCommandLineSlack;
  CHAR8 *line = static_cast<CHAR8 *>(AllocateTrackedPool(size));
  if (!line) return nullptr;
  const CHAR8 *limit = line + size;
  // Copied as it stands, so repeated names within the load options are kept.
  for (UINTN i = 0; i < options_length; i++) line[i] = load_options[i];
  CHAR8 *position = line + options_length;
  *position = '\0';

  // Earlier sources win: load options, then boot-args, then Kernel Flags.
  position = AppendWords(line, position, limit, boot_args);
  position = AppendWords(line, position, limit, kernel_flags);
  if (boot_flags & kBootSafeMode) {
    ConsolePrint("Using Safe Mode\n");
    position = AppendFlag(line, position, limit, "-x");
  }
  if (boot_flags & kBootSingleUser) position = AppendFlag(line, position, limit, "-s");
  if (boot_flags & kBootVerbose) position = AppendFlag(line, position, limit, "-v");
  // The name compared is "srv", so an earlier "srv=0" keeps this word out.
  if (boot_flags & kBootSrv) position = AppendFlag(line, position, limit, "srv=1");
  return line;
}
