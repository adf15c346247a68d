// Typed text: arbitrary key sequences into a text input and a password field over a small layout, with the
// field's other inputs driven from the bytes too: focus on a screen (keys through its responders, the blink timer
// on the virtual clock), caps lock, select-all, recovery-key mode, glyphs, layout changes, enabling, wiping and
// double density. After every step each text stays within its 1024 units with its terminators intact and its
// index inside it; a key after select-all leaves at most the one character it typed; a width query fails
// exactly past the character count; and a recovery key that stayed in that mode from an empty start never grows
// past 29 characters. Texts, layouts and the field's pixels are separate blocks, so ASan catches any access
// outside one.
//
// Input:
//   byte 0  field: bit 0 recovery-key mode, 1 force caps lock, 2 shows characters, 3 select all first,
//           4 start every text 1020 units long (the limit in a few keys), 5 focus at the start, 6 double density,
//           7 keep the field off the screen
//   byte 1  frame: width 4 + (bits 0-4), bit 5 a light cursor, height 17, 34, 6 or 1 (bits 6-7)
//   byte 2  options: bit 0 placeholder image, 1 start disabled, 2 caps lock on, 3 a text-changed callback,
//           4-5 the layout (whole, cut short, none), 6 a glyph archive, 7 keys through the screen's responders
//   then two bytes per step, at most 128 steps: a HID usage and a modifier byte, except
//     modifier 0xFF: (usage % 4) units inserted straight into the text input: a high and a low surrogate, a unit
//     modifier 0xFE: a field action, usage bits 0-3 which and bits 4-7 its argument (see Act)
// Fields are small (a few hundred pixels) because every key redraws the field and its part of the screen.
#include <memory>
#include <string>
#include <vector>

#include "efi/graphics_output.h"
#include "efi/simple_text_out.h"
#include "fuzz/fuzz_support.h"
#include "sim/frame_buffer.h"
#include "sim/image_conversion_protocol.h"
#include "sim/png_writer.h"
#include "ui/drawing/screen.h"
#include "ui/events/event_service.h"
#include "ui/events/responder.h"
#include "ui/events/run_loop.h"
#include "ui/resources/archive_images.h"
#include "ui/resources/resource_archive.h"
#include "ui/widgets/password_field.h"
#include "ui/widgets/text_input.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/tiny_layout.h"

namespace {

constexpr size_t kHeaderBytes = 3;
constexpr size_t kMaxSteps = 128;
constexpr UINT32 kPrefillUnits = 1020;
constexpr UINT32 kRecoveryKeyLength = 29;
constexpr UINT8 kInsertUnits = 0xFF, kAction = 0xFE;
constexpr UINT32 kHidCommand = 0x88;
constexpr INT32 kHeights[4] = {17, 34, 6, 1};
constexpr UINT32 kTypes[3] = {46, 47, 45};

// ---- The firmware's event protocol, as far as the field needs it: registration and the caps-lock state ----

BOOLEAN gCapsLock = false;
UINT64 gHandlerToken;

EFI_STATUS EFIAPI Register(UINT32, ORVEL_EVENT_HANDLER, ORVEL_EVENT_HANDLE *handle, VOID *) {
  if (handle) *handle = &gHandlerToken;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Unregister(ORVEL_EVENT_HANDLE) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI SetCursor(const ORVEL_EVENT_POINT *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI SetName(ORVEL_EVENT_HANDLE, const CHAR8 *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI CapsLock(BOOLEAN *state) {
  if (!state) return EFI_INVALID_PARAMETER;
  *state = gCapsLock;
  return EFI_SUCCESS;
}
ORVEL_EVENT_PROTOCOL gEvents = {kOrvelEventProtocolRevision, Register, Unregister, SetCursor, SetName, CapsLock};

// The field's error reports (a layout cut short gives several per key) would otherwise cost most of a run in the
// simulated console, whose growing text also makes every run look like a leak to the fuzzer.
EFI_STATUS EFIAPI DiscardText(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }

// ---- What every run shares: a small display, the event service, glyph images, the layout bytes ----

// simfw keeps every closed event until the next machine, and each focus change or key through the screen
// restarts the blink timer: a fresh machine every so many runs keeps the timer scan short and memory flat.
constexpr unsigned kRunsPerMachine = 2000;

struct Shared {
  std::unique_ptr<SimFrameBuffer> display;
  std::vector<uint8_t> layoutBytes;
  std::vector<uint8_t> archiveBytes;
  Archive *glyphs = nullptr;
  unsigned runs = 0;
};

std::vector<uint8_t> Glyph(uint32_t colour, uint32_t width, uint32_t height) {
  std::vector<uint32_t> pixels(width * height, colour);
  return EncodePngBgrx(pixels.data(), width, height, width);
}

void NewMachine(Shared &shared) {
  if (shared.glyphs) {
    ArchiveRelease(shared.glyphs);
    shared.glyphs = nullptr;
    RemoveEventService(nullptr);
    DUShutdown();
  }
  // The run loop's record lives in the old machine's pool.
  RunLoopDiscard();
  // As FuzzMachineOnce sets the machine up.
  simfw::MachineConfig config;
  config.call_log_limit = 0;
  config.time_limit_us = 1ull << 50;
  simfw::Reset(config);
  EfiInitializeDriverLib(simfw::FirmwareImageHandle(), simfw::SystemTable());
  std::string error;
  shared.display = SimFrameBufferCreate(40, 40, &error);
  if (!shared.display) __builtin_trap();
  EFI_HANDLE console = simfw::ConsoleOutHandle(), events = nullptr;
  EFI_BOOT_SERVICES *bs = simfw::BootServices();
  if (bs->InstallProtocolInterface(&console, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                   &shared.display->Gop.Protocol) != EFI_SUCCESS ||
      bs->InstallProtocolInterface(&events, &gOrvelEventProtocolGuid, EFI_NATIVE_INTERFACE, &gEvents) != EFI_SUCCESS ||
      DUInitialize() != EFI_SUCCESS || InstallEventService(simfw::FirmwareImageHandle()) != EFI_SUCCESS ||
      simfw::InstallImageConversion() != EFI_SUCCESS)
    __builtin_trap();
  LWPixelBufferForgetDecoder();
  simfw::SystemTable()->ConOut->OutputString = DiscardText;
  if (ArchiveCreateWithData(shared.archiveBytes.data(), shared.archiveBytes.size(), &shared.glyphs) != 0)
    __builtin_trap();
}

Shared &Machine() {
  static Shared *shared = nullptr;
  if (!shared) {
    shared = new Shared;
    shared->layoutBytes = tiny_layout::Build();
    // "A", its selected form, the dash, the character of the two surrogate halves the layout types, and the
    // fallback; every other character is drawn with the fallback.
    shared->archiveBytes = BuildArchive({{"65.png", Glyph(0xFF0000, 3, 5)},
                                         {"65_sel.png", Glyph(0x00FF00, 3, 5)},
                                         {"45.png", Glyph(0x0000FF, 2, 2)},
                                         {"128512.png", Glyph(0x00FFFF, 4, 7)},
                                         {"?.png", Glyph(0xFFFFFF, 1, 3)}});
  }
  if (shared->runs++ % kRunsPerMachine == 0) NewMachine(*shared);
  return *shared;
}

// ---- Checks ----

// Every step: the terminators past the last usable unit stay, the index stays inside the record.
void CheckBounds(const EFITextInput *text) {
  if (text->characters[kEFITextInputMaxLength] || text->characters[kEFITextInputMaxLength + 1]) __builtin_trap();
  if (text->insertionIndex > kEFITextInputMaxLength) __builtin_trap();
}

// At the end, the full measure.
void CheckText(const EFITextInput *text) {
  CheckBounds(text);
  if (text->insertionIndex > EFITextInputLength(text)) __builtin_trap();
  if (EFITextInputCharactersBeforeInsertionPoint(text) > EFITextInputCharacterCount(text)) __builtin_trap();
}

VOID Prefill(EFITextInput *text) {
  CHAR16 units[kPrefillUnits / 4];
  for (CHAR16 &u : units) u = u'A';
  for (int i = 0; i < 4; i++) EFITextInputInsert(text, units, kPrefillUnits / 4);
}

UINT32 gChanges;
VOID Changed(DUView *field, VOID *) {
  gChanges++;
  UIPasswordTextFieldLengthDidChange(field);
}

// ---- One run ----

struct Run {
  DUScreen *screen = nullptr;
  DUView *field = nullptr;
  UIPasswordTextField *record = nullptr;
  const EFIKeyboardLayout *layouts[3] = {};  // whole, cut short, none
  bool throughScreen = false;
  bool recoveryThroughout = false;  // recovery-key mode from an empty start, never switched off
};

// The field actions of modifier byte 0xFE.
void Act(Run &run, UINT8 which, UINT8 arg) {
  DUView *field = run.field;
  UIPasswordTextField *f = run.record;
  switch (which) {
    case 0: UIPasswordTextFieldSelectAll(field); break;
    case 1: gCapsLock = !gCapsLock; break;
    case 2: UIPasswordTextFieldSetFocus(field, arg & 1); break;
    case 3: simfw::AdvanceUs((arg + 1) * 100000ull); break;  // the cursor blinks every 575 ms while focused
    case 4: UIPasswordSetKeyboardLayout(field, run.layouts[arg % 3]); break;
    case 5: UIPasswordTextFieldSetEnabled(field, arg & 1); break;
    case 6: UIPasswordTextFieldZeroOut(arg & 1 ? field : nullptr); break;
    case 7:
      UIPasswordTextFieldSetRecoveryKeyMode(field, arg & 1);
      if (!(arg & 1)) run.recoveryThroughout = false;
      break;
    case 8: UIPasswordTextFieldSetShowsCharacters(field, arg & 1); break;
    case 9: UIPasswordTextFieldSetForceCapsLock(field, arg & 1); break;
    case 10: {
      // A width up to the count is a width; one past it is refused.
      UINT32 count = EFITextInputCharacterCount(f->shownText);
      UINT32 n = arg < 8 ? (count > arg ? count - arg : 0) : count + (arg - 7);
      INT32 width = _UIPasswordTextField_WidthForCharactersUpToIndex(field, n, f->showsCharacters);
      if ((width < 0) != (n > count)) __builtin_trap();
      break;
    }
    case 11: {
      static constexpr UINT32 kAsked[4] = {46, 47, 45, 44};
      const CHAR16 *password = UIPasswordTextFieldGetPassword(field, kAsked[arg & 3]);
      if ((arg & 3) == 3 ? password != nullptr : password != EFITextInputCharacters(f->texts[arg & 3])) __builtin_trap();
      break;
    }
    case 12: {
      bool empty = true;
      for (const EFITextInput *t : f->texts) empty = empty && EFITextInputLength(t) == 0;
      if (UIPasswordTextFieldIsEmpty(field) != empty) __builtin_trap();
      break;
    }
    case 13:
      DUSetDoubleDensity(arg & 1);
      _UIPasswordTextFieldDrawInBuffer(field, arg & 2);
      break;
    case 14: run.throughScreen = arg & 1; break;
    default: _UIPasswordTextFieldDrawInBuffer(field, arg & 1); break;
  }
}

// One key to the field, directly or as the screen's responders see it. True when it reached the field.
bool Key(Run &run, UINT8 usage, UINT8 modifiers) {
  const UINT16 code = static_cast<UINT16>(0x7000 + usage);
  if (!run.throughScreen || !run.screen) {
    UIPasswordTextFieldKeyDown(run.field, code, modifiers);
    return true;
  }
  InputEventKey key = {1, {0, 0}, code, 0};
  InputEvent event = {{}, kInputEventKeyStroke, reinterpret_cast<UINT64>(&key), modifiers, 0, 0};
  return DUScreenDispatchEvent(run.screen, &event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  Shared &shared = Machine();
  if (size < kHeaderBytes) return 0;
  const uint8_t flags = input[0], frame = input[1], options = input[2];

  // Layouts in blocks of their exact size: whole, and cut short so that translations fail part-way.
  ExactCopy whole(shared.layoutBytes.data(), shared.layoutBytes.size());
  ExactCopy cut(shared.layoutBytes.data(), shared.layoutBytes.size() / 2);
  EFIKeyboardLayout wholeLayout = {whole.data, static_cast<UINT32>(whole.size)};
  EFIKeyboardLayout cutLayout = {cut.data, static_cast<UINT32>(cut.size)};
  Run run;
  run.layouts[0] = &wholeLayout;
  run.layouts[1] = &cutLayout;
  const EFIKeyboardLayout *layout = run.layouts[((options >> 4) & 3) % 3];

  DUSetDoubleDensity(flags & 64);
  gCapsLock = options & 4;
  gChanges = 0;
  static std::vector<DUPixel> dot(4 * 4, DUPixel{0, 0, 0, 0}), selection(17, DUPixel{200, 0, 0, 0}),
      caps(8 * 8, DUPixel{0, 0, 200, 0}), placeholder(30 * 10, DUPixel{0, 200, 0, 0});
  UIPasswordTextFieldImages images = {dot.data(),       {4, 4},  selection.data(),
                                      {17, 1},          caps.data(), {8, 8},
                                      options & 1 ? placeholder.data() : nullptr, {10, 30},
                                      options & 64 ? shared.glyphs : nullptr};
  const INT32 width = 4 + (frame & 0x1F), height = kHeights[frame >> 6];
  if (!(flags & 128) && DUScreenCreate(&run.screen, DUColor(0, 0, 0, 0)) != EFI_SUCCESS) __builtin_trap();
  if (UIPasswordTextFieldCreate(&run.field, DURectMake(2, 2, width, height), &images, layout, frame & 0x20) != 0) {
    if (run.screen) DUScreenDestroy(run.screen);
    return 0;
  }
  if (run.screen && DUScreenAddView(run.screen, run.field) != EFI_SUCCESS) __builtin_trap();
  EFITextInput *text = nullptr;
  if (EFITextInputCreate(&text) != 0) __builtin_trap();

  DUView *field = run.field;
  UIPasswordTextField *record = run.record = UIPasswordTextFieldRecord(field);
  run.throughScreen = options & 128;
  run.recoveryThroughout = (flags & 1) && !(flags & 16);
  UIPasswordTextFieldSetRecoveryKeyMode(field, flags & 1);
  UIPasswordTextFieldSetForceCapsLock(field, flags & 2);
  UIPasswordTextFieldSetShowsCharacters(field, flags & 4);
  if (options & 2) UIPasswordTextFieldSetEnabled(field, false);
  if (options & 8) UIPasswordTextFieldSetTextChangedCallback(field, Changed, nullptr);
  if (flags & 8) UIPasswordTextFieldSelectAll(field);
  if (flags & 16) {
    Prefill(text);
    for (EFITextInput *t : record->texts) Prefill(t);
  }
  if (flags & 32) UIPasswordTextFieldSetFocus(field, true);

  const size_t end = size < kHeaderBytes + 2 * kMaxSteps ? size : kHeaderBytes + 2 * kMaxSteps;
  for (size_t at = kHeaderBytes; at + 1 < end; at += 2) {
    const uint8_t usage = input[at], modifiers = input[at + 1];
    if (modifiers == kInsertUnits) {
      const CHAR16 units[3] = {static_cast<CHAR16>(0xD800 + usage), static_cast<CHAR16>(0xDC00 + usage), usage};
      EFITextInputInsert(text, units, usage % 4);
    } else if (modifiers == kAction) {
      Act(run, usage & 15, usage >> 4);
    } else {
      const bool replaces = record->allSelected && !(modifiers & kHidCommand);
      const bool reached = Key(run, usage, modifiers);
      // Select-all then a key: the texts were wiped and hold at most what that one key typed.
      if (replaces && reached)
        for (const EFITextInput *t : record->texts)
          if (EFITextInputLength(t) > 1) __builtin_trap();
      UINT32 type = kTypes[modifiers % 3];
      EFITextInputAppend(text, layout, EFIVirtualKeyCodeForKeyCode(static_cast<UINT16>(0x7000 + usage), type),
                         modifiers & 0x1F, type);
    }
    CheckBounds(text);
    for (const EFITextInput *t : record->texts) CheckBounds(t);
  }
  CheckText(text);
  for (const EFITextInput *t : record->texts) {
    CheckText(t);
    if (run.recoveryThroughout && record->recoveryKeyMode && EFITextInputCharacterCount(t) > kRecoveryKeyLength)
      __builtin_trap();
  }
  if (_UIPasswordTextField_WidthForCharactersUpToIndex(field, EFITextInputCharacterCount(record->shownText),
                                                       record->showsCharacters) < 0)
    __builtin_trap();
  EFITextInputDestroy(text);
  if (run.screen) {
    DUScreenRemoveView(run.screen, field);  // destroys the field
    DUScreenDestroy(run.screen);
  } else {
    DUViewDestroy(field);
  }
  DUSetDoubleDensity(false);
  // The blink timer's posts wait in a loop nobody runs here; the field they name is gone.
  RunLoopDropPending();
  return 0;
}
