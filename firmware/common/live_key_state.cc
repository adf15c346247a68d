#include "common/live_key_state.h"

namespace {

constexpr UINTN kStartKeyLimit = 16;
constexpr UINTN kModifierTimer = kLiveKeySlots;  // the last timer times the modifiers of the latest stroke
constexpr UINTN kDrainLimit = 32;                // strokes taken from the firmware per read

struct LiveKey {
  UINT16 usage;
  bool active;
};

struct Stroke {
  UINT16 usage;
  UINT16 modifiers;
};

struct LiveKeyState {
  EFI_BOOT_SERVICES *bs;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *input;
  EFI_EVENT timers[kLiveKeySlots + 1];
  LiveKey keys[kLiveKeySlots];
  UINT16 modifiers;
  bool startActive;
  UINT16 startModifiers;
  UINT16 startKeys[kStartKeyLimit];
  UINTN startCount;
  Stroke queue[kLiveKeyQueueSize];
  UINTN queueHead;
  UINTN queueCount;
};

constinit LiveKeyState gLive = {};

// UEFI shift-state bits to HID modifier bits.
struct ShiftBit {
  UINT32 efi;
  UINT16 hid;
};
constexpr ShiftBit kShiftBits[] = {
    {EFI_LEFT_CONTROL_PRESSED, kModifierLeftControl}, {EFI_LEFT_SHIFT_PRESSED, kModifierLeftShift},
    {EFI_LEFT_ALT_PRESSED, kModifierLeftAlt},         {EFI_LEFT_LOGO_PRESSED, kModifierLeftCommand},
    {EFI_RIGHT_CONTROL_PRESSED, kModifierRightControl}, {EFI_RIGHT_SHIFT_PRESSED, kModifierRightShift},
    {EFI_RIGHT_ALT_PRESSED, kModifierRightAlt},       {EFI_RIGHT_LOGO_PRESSED, kModifierRightCommand},
};
constexpr UINT16 kShiftModifiers = kModifierLeftShift | kModifierRightShift;

// A US keyboard: the characters of the usages from 0x04, unshifted and shifted (0: none), and the usages of
// the scan codes.
constexpr UINT8 kFirstCharacterUsage = 0x04;
constexpr char kUnshifted[] = "abcdefghijklmnopqrstuvwxyz1234567890\r\x1b\b\t -=[]\\\0;'`,./";
constexpr char kShifted[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()\0\0\0\0\0_+{}|\0:\"~<>?";
static_assert(sizeof(kUnshifted) == sizeof(kShifted));

struct ScanUsage {
  UINT16 scan;
  UINT8 usage;
};
constexpr ScanUsage kScanUsages[] = {
    {SCAN_ESC, 0x29},    {SCAN_F1, 0x3A},       {SCAN_F2, 0x3B},  {SCAN_F3, 0x3C},   {SCAN_F4, 0x3D},
    {SCAN_F5, 0x3E},     {SCAN_F6, 0x3F},       {SCAN_F7, 0x40},  {SCAN_F8, 0x41},   {SCAN_F9, 0x42},
    {SCAN_F10, 0x43},    {SCAN_F11, 0x44},      {SCAN_F12, 0x45}, {SCAN_INSERT, 0x49}, {SCAN_HOME, 0x4A},
    {SCAN_PAGE_UP, 0x4B}, {SCAN_DELETE, 0x4C},  {SCAN_END, 0x4D}, {SCAN_PAGE_DOWN, 0x4E}, {SCAN_RIGHT, 0x4F},
    {SCAN_LEFT, 0x50},   {SCAN_DOWN, 0x51},     {SCAN_UP, 0x52},
};

bool FindUsage(EFI_INPUT_KEY key, BOOLEAN shifted, UINT16 *usage) {
  if (key.ScanCode) {
    if (shifted) return false;
    for (const ScanUsage &s : kScanUsages)
      if (s.scan == key.ScanCode) {
        *usage = KeyUsage(s.usage);
        return true;
      }
    return false;
  }
  if (!key.UnicodeChar || key.UnicodeChar > 0x7F) return false;
  // Escape arrives as a scan code; its character in the table is never matched.
  if (key.UnicodeChar == 0x1B) return false;
  const char *table = shifted ? kShifted : kUnshifted;
  for (UINTN i = 0; i + 1 < sizeof(kUnshifted); i++)
    if (table[i] && static_cast<CHAR16>(table[i]) == key.UnicodeChar) {
      *usage = KeyUsage(static_cast<UINT8>(kFirstCharacterUsage + i));
      return true;
    }
  return false;
}

// Clears a timer that already fired, then starts it again for the hold time.
VOID Arm(EFI_EVENT timer) {
  gLive.bs->CheckEvent(timer);
  gLive.bs->SetTimer(timer, TimerRelative, kLiveKeyHoldTime);
}

bool Expired(EFI_EVENT timer) { return gLive.bs->CheckEvent(timer) == EFI_SUCCESS; }

VOID Drain() {
  if (!gLive.input) return;
  for (UINTN i = 0; i < kDrainLimit; i++) {
    EFI_KEY_DATA data = {};
    if (gLive.input->ReadKeyStrokeEx(gLive.input, &data) != EFI_SUCCESS) return;
    gLive.startActive = false;  // the keyboard is in use: the start keys were let go
    Stroke stroke = {};
    if (!KeyDataToUsage(&data, &stroke.usage, &stroke.modifiers)) continue;
    if (gLive.queueCount == kLiveKeyQueueSize) continue;  // typed faster than read: dropped
    gLive.queue[(gLive.queueHead + gLive.queueCount) % kLiveKeyQueueSize] = stroke;
    gLive.queueCount++;
  }
}

LiveKey *HeldEntry(UINT16 usage, UINTN *index) {
  for (UINTN i = 0; i < kLiveKeySlots; i++)
    if (gLive.keys[i].active && gLive.keys[i].usage == usage) {
      *index = i;
      return &gLive.keys[i];
    }
  return nullptr;
}

// Takes queued strokes into the held set while there is room; a stroke waits while every slot is in use.
VOID TakeStrokes() {
  while (gLive.queueCount) {
    const Stroke &s = gLive.queue[gLive.queueHead];
    if (s.usage) {
      UINTN index = 0;
      if (!HeldEntry(s.usage, &index)) {
        for (index = 0; index < kLiveKeySlots && gLive.keys[index].active; index++) {
        }
        if (index == kLiveKeySlots) return;
        gLive.keys[index] = {s.usage, true};
      }
      Arm(gLive.timers[index]);
    }
    gLive.modifiers = s.modifiers;
    if (s.modifiers) Arm(gLive.timers[kModifierTimer]);
    gLive.queueHead = (gLive.queueHead + 1) % kLiveKeyQueueSize;
    gLive.queueCount--;
  }
}

EFI_STATUS EFIAPI LiveReadKeyState(UINT16 *modifiers, UINTN *count, UINT16 *keys) {
  if (!modifiers || !count) return EFI_INVALID_PARAMETER;
  Drain();
  for (UINTN i = 0; i < kLiveKeySlots; i++)
    if (gLive.keys[i].active && Expired(gLive.timers[i])) gLive.keys[i].active = false;
  if (gLive.modifiers && Expired(gLive.timers[kModifierTimer])) gLive.modifiers = 0;
  TakeStrokes();

  UINTN needed = gLive.startActive ? gLive.startCount : 0;
  for (const LiveKey &k : gLive.keys) needed += k.active ? 1 : 0;
  *modifiers = static_cast<UINT16>(gLive.modifiers | (gLive.startActive ? gLive.startModifiers : 0));
  if (*count < needed) {
    *count = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (needed && !keys) return EFI_INVALID_PARAMETER;
  UINTN n = 0;
  if (gLive.startActive)
    for (UINTN i = 0; i < gLive.startCount; i++) keys[n++] = gLive.startKeys[i];
  for (const LiveKey &k : gLive.keys)
    if (k.active) keys[n++] = k.usage;
  *count = n;
  return EFI_SUCCESS;
}

constinit ORVEL_KEY_STATE_PROTOCOL gLiveProtocol = {OrvelUnusedService, LiveReadKeyState};

VOID CloseTimers() {
  for (EFI_EVENT &timer : gLive.timers) {
    if (timer) gLive.bs->CloseEvent(timer);
    timer = nullptr;
  }
}

// Copies what the key-state protocol on handle reports now as the start keys.
VOID TakeStartKeys(ORVEL_KEY_STATE_PROTOCOL *old) {
  if (!old || !old->ReadKeyState) return;
  UINT16 modifiers = 0;
  UINTN count = kStartKeyLimit;
  if (EFI_ERROR(old->ReadKeyState(&modifiers, &count, gLive.startKeys)) || count > kStartKeyLimit) return;
  gLive.startModifiers = modifiers;
  gLive.startCount = count;
}

}  // namespace

bool KeyDataToUsage(const EFI_KEY_DATA *data, UINT16 *usage, UINT16 *modifiers) {
  if (!data || !usage || !modifiers) return false;
  UINT16 mods = 0;
  if (data->KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID)
    for (const ShiftBit &bit : kShiftBits)
      if (data->KeyState.KeyShiftState & bit.efi) mods |= bit.hid;
  EFI_INPUT_KEY key = data->Key;
  *usage = 0;
  *modifiers = mods;
  if (!key.ScanCode && !key.UnicodeChar) return mods != 0;
  if (FindUsage(key, false, usage)) return true;
  if (FindUsage(key, true, usage)) {
    if (!(mods & kShiftModifiers)) *modifiers = mods | kModifierLeftShift;
    return true;
  }
  // Firmware that folds Control into the character reports Control-A as 1 and so on.
  if (!key.ScanCode && key.UnicodeChar >= 1 && key.UnicodeChar <= 26) {
    EFI_INPUT_KEY letter = {SCAN_NULL, static_cast<CHAR16>(u'a' + key.UnicodeChar - 1)};
    if (FindUsage(letter, false, usage)) {
      *modifiers = mods | ((mods & (kModifierLeftControl | kModifierRightControl)) ? 0 : kModifierLeftControl);
      return true;
    }
  }
  return mods != 0;
}

ORVEL_KEY_STATE_PROTOCOL *LiveKeyStateProtocol() { return &gLiveProtocol; }

EFI_STATUS InstallLiveKeyState(EFI_BOOT_SERVICES *bs, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *input) {
  if (!bs) return EFI_INVALID_PARAMETER;
  if (gLive.bs) CloseTimers();
  gLive = {};
  gLive.bs = bs;
  gLive.input = input;
  for (EFI_EVENT &timer : gLive.timers) {
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &timer);
    if (EFI_ERROR(status)) {
      CloseTimers();
      gLive.bs = nullptr;
      return status;
    }
  }

  UINTN handleCount = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_HANDLE handle = nullptr;
  VOID *old = nullptr;
  if (!EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gOrvelKeyStateProtocolGuid, nullptr, &handleCount, &handles))) {
    if (handleCount && !EFI_ERROR(bs->HandleProtocol(handles[0], &gOrvelKeyStateProtocolGuid, &old))) handle = handles[0];
    bs->FreePool(handles);
  }
  EFI_STATUS status;
  if (handle) {
    TakeStartKeys(static_cast<ORVEL_KEY_STATE_PROTOCOL *>(old));
    status = bs->ReinstallProtocolInterface(handle, &gOrvelKeyStateProtocolGuid, old, &gLiveProtocol);
  } else {
    status = bs->InstallProtocolInterface(&handle, &gOrvelKeyStateProtocolGuid, EFI_NATIVE_INTERFACE, &gLiveProtocol);
  }
  if (EFI_ERROR(status)) {
    CloseTimers();
    gLive.bs = nullptr;
    return status;
  }
  gLive.startActive = gLive.startCount != 0 || gLive.startModifiers != 0;
  return EFI_SUCCESS;
}
