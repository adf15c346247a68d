// Keyboard-layout translation over uchr layouts read in place. A layout comes from an archive or a file, so it
// is outside input: every structure is checked to lie inside the layout before it is read, and a layout that
// fails a check ends the translation with one console line naming the field.
#include "ui/resources/keyboard_layout.h"

#include "lib/console.h"
#include "lib/ui_error_log.h"

const UINT32 HIDUsageToVirtualKeyCode[256] = {
    255, 255, 255, 255, 0,   11,  8,   2,   14,  3,   5,   4,   34,  38,  40,  37,   // 0x00
    46,  45,  31,  35,  12,  15,  1,   17,  32,  9,   13,  7,   16,  6,   18,  19,   // 0x10
    20,  21,  23,  22,  26,  28,  25,  29,  36,  53,  51,  48,  49,  27,  24,  33,   // 0x20
    30,  42,  42,  41,  39,  50,  43,  47,  44,  57,  122, 120, 99,  118, 96,  97,   // 0x30
    98,  100, 101, 109, 103, 111, 105, 107, 113, 114, 115, 116, 117, 119, 121, 124,  // 0x40
    123, 125, 126, 71,  75,  67,  78,  69,  76,  83,  84,  85,  86,  87,  88,  89,   // 0x50
    91,  92,  82,  65,  10,  110, 127, 81,  105, 107, 113, 106, 64,  79,  80,  90,   // 0x60
    255, 255, 255, 255, 255, 114, 255, 255, 255, 255, 255, 255, 255, 255, 255, 74,   // 0x70
    72,  73,  255, 255, 255, 95,  255, 94,  255, 93,  255, 255, 255, 255, 255, 255,  // 0x80
    104, 102, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0x90
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xA0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xB0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xC0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xD0
    59,  56,  58,  55,  62,  60,  61,  54,  255, 255, 255, 255, 255, 255, 255, 255,  // 0xE0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xF0
};

namespace {

constexpr UINT16 kLayoutFormat = 0x1002;
constexpr UINT16 kKeyModifiersToTableNumFormat = 0x3001;
constexpr UINT16 kKeyToCharTableIndexFormat = 0x4001;
constexpr UINT16 kKeyStateRecordsIndexFormat = 0x5001;
constexpr UINT16 kKeyStateTerminatorsFormat = 0x6001;
constexpr UINT16 kKeySequenceDataIndexFormat = 0x7001;

constexpr UINT32 kHeaderSize = 12;
constexpr UINT32 kKeyboardTypeEntrySize = 28;
constexpr UINT32 kMaxModifiersToTableNumOffset = 0x4000;

constexpr UINT16 kOutputKindMask = 0xC000;
constexpr UINT16 kOutputStateRecord = 0x4000;
constexpr UINT16 kOutputSequence = 0x8000;
constexpr UINT16 kOutputIndexMask = 0x3FFF;
constexpr UINT16 kOutputNone1 = 0xFFFE;
constexpr UINT16 kOutputNone2 = 0xFFFF;

constexpr UINT16 kStateEntryFormatSingle = 1;
constexpr UINT16 kStateEntryFormatRange = 2;

// A display translation that ends without a state marks the saved half, so that it differs from a real key down.
constexpr UINT16 kDisplaySavedState = 0x8000;

constexpr INT32 kFailed = -1;

// Keyboard-type entry fields.
constexpr UINT32 kEntryModifiersOffset = 8;
constexpr UINT32 kEntryCharTableIndexOffset = 12;
constexpr UINT32 kEntryStateRecordsOffset = 16;
constexpr UINT32 kEntryTerminatorsOffset = 20;
constexpr UINT32 kEntrySequencesOffset = 24;

struct Translation {
  const UINT8 *data;
  UINT32 size;
  UINT32 entry;  // offset of the chosen keyboard-type entry
  CHAR16 *out;
  UINTN max;
  UINT16 *length;
};

bool Fits(const Translation &t, UINT64 offset, UINT64 length) {
  return offset <= t.size && length <= t.size - offset;
}

UINT8 Read8(const Translation &t, UINT64 offset) { return t.data[offset]; }
UINT16 Read16(const Translation &t, UINT64 offset) {
  return static_cast<UINT16>(t.data[offset] | (t.data[offset + 1] << 8));
}
UINT32 Read32(const Translation &t, UINT64 offset) {
  return static_cast<UINT32>(Read16(t, offset)) | (static_cast<UINT32>(Read16(t, offset + 2)) << 16);
}

INT32 Corrupt(const CHAR8 *field, UINT64 offset, UINT32 size) {
  ConsolePrint("EFIKeyTranslate - uchr may be corrupt, %s at %08lX outside the layout's %08X bytes\n", field, offset,
               size);
  return kFailed;
}

// The structure at `offset` must hold its `header` bytes and begin with its format word.
INT32 CheckStructure(const Translation &t, UINT64 offset, UINT32 header, UINT16 format, const CHAR8 *name) {
  if (!Fits(t, offset, header)) return Corrupt(name, offset, t.size);
  UINT16 found = Read16(t, offset);
  if (found != format) {
    ConsolePrint("EFIKeyTranslate - uchr may be corrupt, %sFormat %04X\n", name, found);
    return kFailed;
  }
  return 0;
}

INT32 EmitUnit(Translation &t, UINT16 unit) {
  if (*t.length >= t.max || *t.length == 0xFFFF) return kFailed;
  t.out[(*t.length)++] = static_cast<CHAR16>(unit);
  return 0;
}

INT32 EmitSequence(Translation &t, UINT16 value) {
  UINT32 base = Read32(t, t.entry + kEntrySequencesOffset);
  if (base == 0) return EmitUnit(t, value);
  if (CheckStructure(t, base, 4, kKeySequenceDataIndexFormat, "keySequenceDataIndex") != 0) return kFailed;
  UINT16 count = Read16(t, base + 2);
  UINT16 index = value & kOutputIndexMask;
  if (index >= count) return EmitUnit(t, value);
  if (!Fits(t, base + 4, (static_cast<UINT64>(count) + 1) * 2)) return Corrupt("keySequenceDataIndex", base, t.size);
  UINT64 start = base + static_cast<UINT64>(Read16(t, base + 4 + 2 * index));
  UINT64 end = base + static_cast<UINT64>(Read16(t, base + 4 + 2 * (index + 1)));
  if (end < start || !Fits(t, start, end - start)) return Corrupt("keySequenceData", start, t.size);
  for (UINT64 at = start; at + 2 <= end; at += 2) {
    if (EmitUnit(t, Read16(t, at)) != 0) return kFailed;  // cut short: what fitted stays
  }
  return 0;
}

INT32 EmitOutput(Translation &t, UINT16 value) {
  if ((value & kOutputKindMask) == kOutputSequence) return EmitSequence(t, value);
  if (value == kOutputNone1 || value == kOutputNone2) return 0;
  return EmitUnit(t, value);
}

INT32 EmitTerminator(Translation &t, UINT16 state) {
  UINT32 base = Read32(t, t.entry + kEntryTerminatorsOffset);
  if (base == 0 || state == 0) return 0;
  if (CheckStructure(t, base, 4, kKeyStateTerminatorsFormat, "keyStateTerminators") != 0) return kFailed;
  UINT16 count = Read16(t, base + 2);
  if (static_cast<UINT32>(state - 1) >= count) return 0;
  UINT64 at = base + 4 + 2 * static_cast<UINT64>(state - 1);
  if (!Fits(t, at, 2)) return Corrupt("keyStateTerminators", at, t.size);
  return EmitOutput(t, Read16(t, at));
}

UINT32 FoldKeyboardType(UINT32 type) {
  if (type >= 31 && type <= 193) return 204 + (type - 1) % 3;
  return type;
}

// The entry covering the type: entry 1 is the fallback, and is the answer when it is the only one.
UINT32 ChooseKeyboardTypeEntry(const Translation &t, UINT32 count, UINT32 type) {
  for (UINT32 i = 1; i < count; i++) {
    UINT32 entry = kHeaderSize + i * kKeyboardTypeEntrySize;
    if (Read32(t, entry) <= type && type <= Read32(t, entry + 4)) return entry;
  }
  return kHeaderSize;
}

// The key output for the key code in the table that the modifier byte selects; 0xFFFF when none.
INT32 LookUpKeyOutput(const Translation &t, UINT16 virtualKeyCode, UINT8 modifiers, UINT16 *output) {
  UINT32 mods = Read32(t, t.entry + kEntryModifiersOffset);
  if (mods > kMaxModifiersToTableNumOffset) {
    ConsolePrint(
        "EFIKeyTranslate - uchr may be corrupt, keyLayoutPtr %08lX, keyModsToTableNumPtr %08lX, "
        "keyModifiersToTableNumOffset %08X\n",
        reinterpret_cast<UINT64>(t.data), reinterpret_cast<UINT64>(t.data) + mods, mods);
    return kFailed;
  }
  if (CheckStructure(t, mods, 8, kKeyModifiersToTableNumFormat, "keyModifiersToTableNum") != 0) return kFailed;
  UINT32 table = Read16(t, mods + 2);
  if (modifiers < Read32(t, mods + 4)) {
    if (!Fits(t, mods + 8 + modifiers, 1)) return Corrupt("keyModifiersToTableNum", mods, t.size);
    table = Read8(t, mods + 8 + modifiers);
  }

  UINT32 index = Read32(t, t.entry + kEntryCharTableIndexOffset);
  if (CheckStructure(t, index, 8, kKeyToCharTableIndexFormat, "keyToCharTableIndex") != 0) return kFailed;
  UINT16 tableSize = Read16(t, index + 2);
  UINT32 tableCount = Read32(t, index + 4);
  *output = kOutputNone2;
  if (virtualKeyCode >= tableSize || table >= tableCount) return 0;
  UINT64 slot = index + 8 + 4 * static_cast<UINT64>(table);
  if (!Fits(t, slot, 4)) return Corrupt("keyToCharTableIndex", slot, t.size);
  UINT32 chars = Read32(t, slot);
  if (!Fits(t, chars, 2 * static_cast<UINT64>(tableSize))) return Corrupt("keyToCharTable", chars, t.size);
  *output = Read16(t, chars + 2 * static_cast<UINT64>(virtualKeyCode));
  return 0;
}

struct StateRecord {
  UINT16 noStateOutput;
  UINT16 nextFromNone;
  UINT16 entryCount;
  UINT16 entryFormat;
  UINT64 entries;  // offset of the first entry
};

INT32 LocateStateRecord(const Translation &t, UINT16 output, StateRecord *record) {
  UINT32 base = Read32(t, t.entry + kEntryStateRecordsOffset);
  if (base == 0) {
    ConsolePrint("EFIKeyTranslate - uchr may be corrupt, keyStateRecordsIndexOffset 0\n");
    return kFailed;
  }
  if (CheckStructure(t, base, 4, kKeyStateRecordsIndexFormat, "keyStateRecordsIndex") != 0) return kFailed;
  UINT16 count = Read16(t, base + 2);
  UINT16 index = output & kOutputIndexMask;
  if (index >= count) {
    ConsolePrint("EFIKeyTranslate - uchr may be corrupt, stateRecordIndex %04X >= keyStateRecordCount %04X\n", index,
                 count);
    return kFailed;
  }
  UINT64 slot = base + 4 + 4 * static_cast<UINT64>(index);
  if (!Fits(t, slot, 4)) return Corrupt("keyStateRecordsIndex", slot, t.size);
  UINT32 at = Read32(t, slot);
  if (!Fits(t, at, 8)) return Corrupt("keyStateRecord", at, t.size);
  record->noStateOutput = Read16(t, at);
  record->nextFromNone = Read16(t, at + 2);
  record->entryCount = Read16(t, at + 4);
  record->entryFormat = Read16(t, at + 6);
  record->entries = at + 8;
  UINT64 entrySize = record->entryFormat == kStateEntryFormatSingle  ? 4
                     : record->entryFormat == kStateEntryFormatRange ? 8
                                                                     : 0;
  if (!Fits(t, record->entries, entrySize * record->entryCount)) return Corrupt("keyStateRecord", at, t.size);
  return 0;
}

struct StateMatch {
  bool found;
  UINT16 output;
  UINT16 next;
};

INT32 FindStateEntry(const Translation &t, const StateRecord &record, UINT16 state, StateMatch *match) {
  match->found = false;
  if (record.entryFormat == kStateEntryFormatSingle) {
    for (UINT16 i = 0; i < record.entryCount; i++) {
      UINT64 at = record.entries + 4 * static_cast<UINT64>(i);
      UINT16 current = Read16(t, at);
      if (current > state) break;  // sorted by state
      if (current == state) {
        *match = {true, Read16(t, at + 2), 0};
        break;
      }
    }
    return 0;
  }
  if (record.entryFormat == kStateEntryFormatRange) {
    for (UINT16 i = 0; i < record.entryCount; i++) {
      UINT64 at = record.entries + 8 * static_cast<UINT64>(i);
      UINT32 first = Read16(t, at);
      if (first > state) break;
      if (state > first + Read8(t, at + 2)) continue;
      UINT16 delta = static_cast<UINT16>((state - first) * Read8(t, at + 3));
      UINT16 output = Read16(t, at + 4);
      UINT16 next = Read16(t, at + 6);
      if (output != kOutputNone1 && output != kOutputNone2) output = static_cast<UINT16>(output + delta);
      if (next != 0) next = static_cast<UINT16>(next + delta);
      *match = {true, output, next};
      break;
    }
    return 0;
  }
  ConsolePrint("EFIKeyTranslate - uchr may be corrupt, invalid stateEntryFormat %04X\n", record.entryFormat);
  return kFailed;
}

}  // namespace

UINT16 EFIVirtualKeyCodeForKeyCode(UINT16 keyCode, UINT32 keyboardType) {
  UINT16 usage = keyCode >= kEFIKeyCodeUsageBase ? static_cast<UINT16>(keyCode - kEFIKeyCodeUsageBase) : keyCode;
  if (usage > 255) usage = 255;
  if (keyboardType == kEFIKeyboardTypeIso) {
    if (usage == 0x35) usage = 0x64;
    else if (usage == 0x64) usage = 0x35;
  }
  return static_cast<UINT16>(HIDUsageToVirtualKeyCode[usage]);
}

INT32 EFIKeyTranslate(const EFIKeyboardLayout *layout, UINT16 virtualKeyCode, UINT16 keyAction,
                      UINT32 modifierKeyState, UINT32 keyboardType, UINT32 keyTranslateOptions,
                      UINT32 *deadKeyState, UINTN maxStringLength, UINT16 *actualStringLength,
                      CHAR16 *unicodeString) {
  Translation t = {};
  if (layout) t = {layout->data, layout->size, kHeaderSize, unicodeString, maxStringLength, actualStringLength};
  if (!layout || !t.data || t.size < kHeaderSize || Read16(t, 0) != kLayoutFormat || Read32(t, 8) == 0 ||
      keyAction > kEFIKeyActionDisplay || !deadKeyState || !actualStringLength || !unicodeString) {
    ConsolePrint("**** ERROR: EFIKeyTranslate invoked with invalid arguments\n");
    return kFailed;
  }

  *actualStringLength = 0;
  UINT32 previous = *deadKeyState;
  UINT16 working, saved;
  if (keyAction == kEFIKeyActionAutoKey) {
    working = saved = static_cast<UINT16>(previous >> 16);
  } else {
    working = static_cast<UINT16>(previous);
    saved = keyAction == kEFIKeyActionDown ? working : 0;
  }
  UINT16 newState = static_cast<UINT16>(previous);
  INT32 status = 0;

  UINT32 typeCount = Read32(t, 8);
  if (!Fits(t, kHeaderSize, static_cast<UINT64>(typeCount) * kKeyboardTypeEntrySize)) {
    status = Corrupt("keyboardTypeList", kHeaderSize, t.size);
  } else {
    t.entry = ChooseKeyboardTypeEntry(t, typeCount, FoldKeyboardType(keyboardType));
    UINT16 output = kOutputNone2;
    status = LookUpKeyOutput(t, virtualKeyCode, static_cast<UINT8>(modifierKeyState), &output);
    bool mayEnterState = keyAction != kEFIKeyActionUp && !(keyTranslateOptions & kEFIKeyTranslateNoDeadKeysMask);
    bool display = keyAction == kEFIKeyActionDisplay;

    if (status == 0 && (output & kOutputKindMask) != kOutputStateRecord) {
      if (working != 0) {
        // Any key outside the state machine ends the active state, with the state's own terminator first.
        newState = 0;
        saved = 0;
        if (!display) status = EmitTerminator(t, working);
      }
      if (status == 0) status = EmitOutput(t, output);
    } else if (status == 0) {
      StateRecord record = {};
      status = LocateStateRecord(t, output, &record);
      if (status == 0 && working == 0) {
        status = EmitOutput(t, record.noStateOutput);
        if (mayEnterState) newState = record.nextFromNone;
        if (status == 0 && (!mayEnterState || display)) status = EmitTerminator(t, record.nextFromNone);
      } else if (status == 0) {
        StateMatch match = {};
        status = FindStateEntry(t, record, working, &match);
        if (status == 0 && match.found) {
          status = EmitOutput(t, match.output);
          bool ranged = record.entryFormat == kStateEntryFormatRange;
          newState = ranged && mayEnterState ? match.next : 0;
          if (ranged && status == 0 && (!mayEnterState || display)) status = EmitTerminator(t, match.next);
          if (display && newState == 0) saved = kDisplaySavedState;
        } else if (status == 0) {
          // Not covered by the active state: the state's terminator, then the key as if no state were active.
          if (!display) status = EmitTerminator(t, working);
          if (status == 0) status = EmitOutput(t, record.noStateOutput);
          newState = mayEnterState ? record.nextFromNone : 0;
          saved = 0;
        }
      }
    }
  }

  *deadKeyState = (static_cast<UINT32>(saved) << 16) | newState;
  return status;
}

UINTN EFIConvertSingleVirtualKeyCode(const EFIKeyboardLayout *layout, UINT16 virtualKeyCode, UINT32 modifierKeyState,
                                     UINT32 keyboardType, CHAR16 *outBuffer, UINTN outSize, UINT16 *outLength) {
  if (!outBuffer) return UI_ERROR_LOG("outBuffer is NULL");
  if (!outLength) return UI_ERROR_LOG("outLength is NULL");
  __builtin_memset(outBuffer, 0, outSize);
  UINT32 deadKeyState = 0;
  INT32 status = EFIKeyTranslate(layout, virtualKeyCode, kEFIKeyActionDown, modifierKeyState, keyboardType, 0,
                                 &deadKeyState, outSize, outLength, outBuffer);
  if (status != 0) return UI_ERROR_LOG("EFIKeyTranslate returned %d\n", status);
  return 0;
}

BOOLEAN EFIIsNonPrintingCharacter(CHAR16 unit) {
  switch (unit) {
    case 0x01: case 0x03: case 0x04: case 0x08: case 0x09: case 0x0B: case 0x0C: case 0x0D:
    case 0x10: case 0x1B: case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x7F:
      return 1;
    default:
      return 0;
  }
}
