// The event protocol: pointer and keyboard input delivered as event records to registered handlers.
#pragma once

#include "efi/simple_text_in.h"
#include "platform/settings.h"

inline constexpr EFI_GUID gOrvelEventProtocolGuid = kOrvelEventProtocolGuid;

// Firmware copies below this revision lack services the login window needs; the loader then installs its own.
constexpr UINT64 kOrvelEventProtocolRevision = 7;

// Event kinds. A handler's kind mask receives every event whose kind shares a bit with it, which is why the
// pointer-button kind carries the button and action bits.
constexpr UINT32 kInputEventPointerMoved = 1;
constexpr UINT32 kInputEventPointerButton = 110;
constexpr UINT32 kInputEventKeyStroke = 256;
constexpr UINT32 kInputEventKeyPressed = 512;
constexpr UINT32 kInputEventModifiersPressed = 1024;
constexpr UINT32 kInputEventModifiersReleased = 2048;

// Pointer event data: 1 for a move, else a button OR an action.
constexpr UINT64 kInputPointerMove = 1;
constexpr UINT64 kInputButtonLeft = 0x20;
constexpr UINT64 kInputButtonRight = 0x40;
constexpr UINT64 kInputActionDown = 0x02;
constexpr UINT64 kInputActionUp = 0x04;
constexpr UINT64 kInputActionClick = 0x08;
constexpr UINT64 kInputActionDoubleClick = 0x10;

// The key of a key event. Usage is the keyboard page (0x07) in the high byte and the HID usage in the low one.
struct InputEventKey {
  UINT16 Count;
  EFI_INPUT_KEY Key;
  UINT16 Usage;
  UINT16 Reserved;
};
static_assert(offsetof(InputEventKey, Key) == 2);
static_assert(offsetof(InputEventKey, Usage) == 6);
static_assert(sizeof(InputEventKey) == 10);

struct InputEvent {
  UINT8 Time[8];  // the first eight bytes of an EFI_TIME: year to second
  UINT32 Kind;
  UINT64 Data;       // pointer kinds: see above; key kinds: an InputEventKey pointer; modifier kinds: 0
  UINT32 Modifiers;  // key-state modifier bits; for the two modifier kinds, the bits that changed
  INT32 X;
  INT32 Y;
};
static_assert(offsetof(InputEvent, Kind) == 8);
static_assert(offsetof(InputEvent, Data) == 16);
static_assert(offsetof(InputEvent, Modifiers) == 24);
static_assert(offsetof(InputEvent, X) == 28);
static_assert(sizeof(InputEvent) == 40);

struct ORVEL_EVENT_POINT {
  INT32 X;
  INT32 Y;
};

typedef VOID *ORVEL_EVENT_HANDLE;
typedef VOID(EFIAPI *ORVEL_EVENT_HANDLER)(InputEvent *Event, VOID *Context);

// The handle that UnregisterHandler reads as "every handler".
inline ORVEL_EVENT_HANDLE OrvelEventAllHandlers() { return reinterpret_cast<ORVEL_EVENT_HANDLE>(~static_cast<UINTN>(0)); }

struct ORVEL_EVENT_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *RegisterHandler)(UINT32 KindMask, ORVEL_EVENT_HANDLER Handler, ORVEL_EVENT_HANDLE *Handle, VOID *Context);
  EFI_STATUS(EFIAPI *UnregisterHandler)(ORVEL_EVENT_HANDLE Handle);
  EFI_STATUS(EFIAPI *SetCursorPosition)(const ORVEL_EVENT_POINT *Position);
  EFI_STATUS(EFIAPI *SetEventName)(ORVEL_EVENT_HANDLE Handle, const CHAR8 *Name);
  EFI_STATUS(EFIAPI *IsCapsLockOn)(BOOLEAN *State);
};
static_assert(offsetof(ORVEL_EVENT_PROTOCOL, RegisterHandler) == 8);
static_assert(offsetof(ORVEL_EVENT_PROTOCOL, IsCapsLockOn) == 40);
static_assert(sizeof(ORVEL_EVENT_PROTOCOL) == 48);
