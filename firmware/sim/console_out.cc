// The text console: a simple-text-output protocol that keeps a transcript of everything written and a
// character grid of what the screen shows now.
#include <stdio.h>

#include "efi/simple_text_out.h"
#include "sim/firmware_state.h"

namespace simfw {
namespace {

struct TextMode {
  UINTN columns, rows;
};
// Mode 0 must be 80x25 and mode 1 80x50 (here: present); the others are frame-buffer consoles.
constexpr TextMode kModes[] = {{80, 25}, {80, 50}, {100, 31}, {128, 40}};
// Bound on the search for a string's NUL: OutputString takes at most 1,048,576 characters and
// drops the rest.
constexpr size_t kMaxStringChars = 1u << 20;

// The protocol points at mode, so callers can read the cursor and attribute directly. The grid
// holds one string per screen row, as wide as the current mode; clears counts ClearScreen calls,
// not the clearing done by Reset or SetMode.
struct ConsoleState {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
  EFI_SIMPLE_TEXT_OUTPUT_MODE mode;
  std::u16string transcript;
  std::vector<std::u16string> grid;
  int clears = 0;
};

ConsoleState gOut;

const TextMode &Mode() { return kModes[gOut.mode.Mode]; }

// Takes its size from the current mode, so mode.Mode must be set before the call.
void ClearGrid() {
  gOut.grid.assign(Mode().rows, std::u16string(Mode().columns, u' '));
  gOut.mode.CursorColumn = 0;
  gOut.mode.CursorRow = 0;
}

// Leaves the column alone, so a lone line feed moves straight down. On the last row the cursor
// stays put and the grid scrolls: the top row goes and a blank one is added, which keeps the row
// count equal to the mode's.
void NewLine() {
  if (gOut.mode.CursorRow + 1 < static_cast<INT32>(Mode().rows)) {
    gOut.mode.CursorRow++;
    return;
  }
  gOut.grid.erase(gOut.grid.begin());
  gOut.grid.push_back(std::u16string(Mode().columns, u' '));
}

void Put(char16_t c) {
  switch (c) {
    case u'\r':
      gOut.mode.CursorColumn = 0;
      return;
    case u'\n':
      NewLine();
      return;
    case u'\b':
      if (gOut.mode.CursorColumn > 0) gOut.mode.CursorColumn--;
      return;
    default:
      break;
  }
  // The wrap waits for the next character that needs a cell. With 80 columns, the 80th character
  // leaves the column at 80 and the 81st goes to column 0 of the next row, so a CR LF after a full
  // line adds no blank row.
  if (gOut.mode.CursorColumn >= static_cast<INT32>(Mode().columns)) {
    gOut.mode.CursorColumn = 0;
    NewLine();
  }
  gOut.grid[gOut.mode.CursorRow][gOut.mode.CursorColumn++] = c;
}

// Returns to mode 0 and the default colours; the transcript and the clear count survive, unlike in
// ConsoleOutReset.
EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  if (internal::BootServicesGone("ConOut.Reset")) return EFI_UNSUPPORTED;
  gOut.mode.Mode = 0;
  gOut.mode.Attribute = static_cast<INT32>(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BACKGROUND_BLACK));
  ClearGrid();
  internal::Log("ConOut.Reset", {}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  if (internal::BootServicesGone("ConOut.OutputString")) return EFI_UNSUPPORTED;
  if (!text) return EFI_INVALID_PARAMETER;
  size_t n = 0;
  while (n < kMaxStringChars && text[n]) n++;
  std::u16string piece(text, n);
  // The transcript takes the raw text, control characters included, and so keeps what later
  // scrolls off the grid.
  gOut.transcript += piece;
  for (char16_t c : piece) Put(c);
  if (Config().console_echo) {
    std::string utf8 = Utf16ToUtf8(piece);
    fwrite(utf8.data(), 1, utf8.size(), stderr);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  if (internal::BootServicesGone("ConOut.TestString")) return EFI_UNSUPPORTED;
  return text ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
  if (internal::BootServicesGone("ConOut.QueryMode")) return EFI_UNSUPPORTED;
  EFI_STATUS status = EFI_SUCCESS;
  if (!columns || !rows) status = EFI_INVALID_PARAMETER;
  else if (mode >= std::size(kModes)) status = EFI_UNSUPPORTED;
  else *columns = kModes[mode].columns, *rows = kModes[mode].rows;
  internal::Log("ConOut.QueryMode", {mode}, status);
  return status;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
  if (internal::BootServicesGone("ConOut.SetMode")) return EFI_UNSUPPORTED;
  EFI_STATUS status = mode < std::size(kModes) ? EFI_SUCCESS : EFI_UNSUPPORTED;
  if (status == EFI_SUCCESS) {
    // Must precede ClearGrid, which reads the new size. The range check ran on the full UINTN, so
    // the narrowing loses nothing.
    gOut.mode.Mode = static_cast<INT32>(mode);
    ClearGrid();
  }
  internal::Log("ConOut.SetMode", {mode}, status);
  return status;
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
  if (internal::BootServicesGone("ConOut.SetAttribute")) return EFI_UNSUPPORTED;
  EFI_STATUS status = attribute & ~UINTN(0x7F) ? EFI_UNSUPPORTED : EFI_SUCCESS;
  if (status == EFI_SUCCESS) gOut.mode.Attribute = static_cast<INT32>(attribute);
  internal::Log("ConOut.SetAttribute", {attribute}, status);
  return status;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  if (internal::BootServicesGone("ConOut.ClearScreen")) return EFI_UNSUPPORTED;
  ClearGrid();
  gOut.clears++;
  internal::Log("ConOut.ClearScreen", {}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row) {
  if (internal::BootServicesGone("ConOut.SetCursorPosition")) return EFI_UNSUPPORTED;
  // Positions are zero-based: in mode 0 the last cell accepted is column 79, row 24. A refused
  // position leaves the cursor where it was.
  EFI_STATUS status = column < Mode().columns && row < Mode().rows ? EFI_SUCCESS : EFI_UNSUPPORTED;
  if (status == EFI_SUCCESS) {
    gOut.mode.CursorColumn = static_cast<INT32>(column);
    gOut.mode.CursorRow = static_cast<INT32>(row);
  }
  internal::Log("ConOut.SetCursorPosition", {column, row}, status);
  return status;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
  if (internal::BootServicesGone("ConOut.EnableCursor")) return EFI_UNSUPPORTED;
  gOut.mode.CursorVisible = visible;
  internal::Log("ConOut.EnableCursor", {visible}, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace

std::string ConsoleText() { return Utf16ToUtf8(gOut.transcript); }
void ClearConsoleText() { gOut.transcript.clear(); }
int ConsoleClearCount() { return gOut.clears; }

// Cuts trailing spaces but keeps blank rows as empty strings, so an index in the result is still a
// screen row.
std::vector<std::string> ConsoleScreen() {
  std::vector<std::string> rows;
  for (const std::u16string &row : gOut.grid) {
    size_t end = row.find_last_not_of(u' ');
    rows.push_back(Utf16ToUtf8(end == std::u16string::npos ? std::u16string() : row.substr(0, end + 1)));
  }
  return rows;
}

namespace internal {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConsoleOutReset() {
  gOut.transcript.clear();
  gOut.clears = 0;
  // The first field is the number of modes, 4, so the highest valid mode number is 3. The current
  // mode becomes 0 here, before ClearGrid sizes the grid from it.
  gOut.mode = {static_cast<INT32>(std::size(kModes)), 0, static_cast<INT32>(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BACKGROUND_BLACK)), 0, 0, true};
  ClearGrid();
  gOut.protocol = {Reset, OutputString, TestString, QueryMode, SetMode, SetAttribute, ClearScreen, SetCursorPosition, EnableCursor, &gOut.mode};
  return &gOut.protocol;
}

}  // namespace internal
}  // namespace simfw
