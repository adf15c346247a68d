// A small uchr layout for text-input and password-field tests: US-like letters, digits, minus, space and the
// editing keys, with per-keyboard-type changes so that one key gives different text on types 46, 47 and 45.
// Table 1 (shift or caps lock) gives capitals; the other keys are the same in both tables. One dead key (the quote key) composes e into e-acute, and
// F1 gives a three-unit sequence.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ui/resources/keyboard_layout.h"

namespace tiny_layout {

// Virtual key codes of the keys the tests press (through HIDUsageToVirtualKeyCode).
constexpr uint16_t kVkA = 0, kVkS = 1, kVkE = 14, kVkQ = 12, kVkY = 16, kVkZ = 6;
constexpr uint16_t kVkQuote = 39, kVkF1 = 122, kVkMinus = 27, kVkSpace = 49, kVkBackspace = 51;
constexpr uint16_t kVkGrave = 50, kVkBackslash = 42;  // high and low surrogate halves
constexpr uint16_t kVkLeft = 123, kVkRight = 124, kVkDown = 125, kVkUp = 126, kVkReturn = 36, kVkTab = 48;

constexpr uint16_t kHighHalf = 0xD83D, kLowHalf = 0xDE00;

struct Writer {
  std::vector<uint8_t> out;
  size_t Here() const { return out.size(); }
  void U8(uint8_t v) { out.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void Put16(size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
  }
};

using KeyMap = std::map<uint16_t, uint16_t>;

inline KeyMap BaseKeys(bool capitals) {
  // Letters at their virtual key codes, a..z.
  static const uint16_t kLetterVk[26] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,
                                         45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
  static const uint16_t kDigitVk[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};  // 0..9
  KeyMap keys;
  for (int i = 0; i < 26; i++) keys[kLetterVk[i]] = static_cast<uint16_t>((capitals ? 'A' : 'a') + i);
  for (int i = 0; i < 10; i++) keys[kDigitVk[i]] = static_cast<uint16_t>('0' + i);
  keys[kVkMinus] = '-';
  keys[kVkSpace] = ' ';
  keys[kVkBackspace] = 0x08;
  keys[kVkReturn] = 0x0D;
  keys[kVkTab] = 0x09;
  keys[kVkLeft] = 0x1C;
  keys[kVkRight] = 0x1D;
  keys[kVkUp] = 0x1E;
  keys[kVkDown] = 0x1F;
  keys[kVkGrave] = kHighHalf;
  keys[kVkBackslash] = kLowHalf;
  keys[kVkQuote] = 0x4000;  // state record 0: the dead acute
  if (!capitals) keys[kVkE] = 0x4001;  // state record 1: e, or e-acute after the dead key
  keys[kVkF1] = 0x8000;     // sequence 0
  return keys;
}

// Keys that differ by keyboard type: on 47 y and z swap and q gives "a"; on 45 the a key gives "q".
inline KeyMap KeysForType(uint32_t type, bool capitals) {
  KeyMap keys = BaseKeys(capitals);
  const uint16_t a = capitals ? 'A' : 'a';
  if (type == 47) {
    keys[kVkY] = static_cast<uint16_t>(a + 25);
    keys[kVkZ] = static_cast<uint16_t>(a + 24);
    keys[kVkQ] = a;
  } else if (type == 45) {
    keys[kVkA] = static_cast<uint16_t>(a + 16);
  }
  return keys;
}

// Entries for 46 (the default, first), 47 and 45 as the translator folds them (204 + (type - 1) mod 3).
inline std::vector<uint8_t> Build() {
  const uint32_t types[3] = {46, 47, 45};
  const uint16_t kTableSize = 128;
  Writer w;
  w.U16(0x1002);
  w.U16(0);
  w.U32(0);
  w.U32(3);
  const size_t entries = w.Here();
  for (int i = 0; i < 3 * 7; i++) w.U32(0);

  // Shared dead-key records, terminators and sequence.
  const size_t states = w.Here();
  w.U16(0x5001);
  w.U16(2);
  const size_t stateOffsets = w.Here();
  w.U32(0);
  w.U32(0);
  w.Put32(stateOffsets, static_cast<uint32_t>(w.Here()));
  w.U16(0xFFFF);  // the dead key alone: nothing, enters state 1
  w.U16(1);
  w.U16(0);
  w.U16(1);
  w.Put32(stateOffsets + 4, static_cast<uint32_t>(w.Here()));
  w.U16('e');
  w.U16(0);
  w.U16(1);
  w.U16(1);
  w.U16(1);
  w.U16(0x00E9);
  const size_t terminators = w.Here();
  w.U16(0x6001);
  w.U16(1);
  w.U16(0x00B4);
  const size_t sequences = w.Here();
  w.U16(0x7001);
  w.U16(1);
  w.U16(8);
  w.U16(14);
  w.U16('x');
  w.U16('y');
  w.U16('z');

  for (int e = 0; e < 3; e++) {
    const size_t entry = entries + 28 * e;
    const uint32_t folded = 204 + (types[e] - 1) % 3;
    w.Put32(entry, folded);
    w.Put32(entry + 4, folded);
    w.Put32(entry + 8, static_cast<uint32_t>(w.Here()));
    w.U16(0x3001);
    w.U16(0);
    w.U32(32);
    for (uint32_t m = 0; m < 32; m++) w.U8((m & 0x06) ? 1 : 0);  // shift or caps lock: capitals
    w.Put32(entry + 12, static_cast<uint32_t>(w.Here()));
    w.U16(0x4001);
    w.U16(kTableSize);
    w.U32(2);
    const size_t tableOffsets = w.Here();
    w.U32(0);
    w.U32(0);
    for (int t = 0; t < 2; t++) {
      w.Put32(tableOffsets + 4 * t, static_cast<uint32_t>(w.Here()));
      KeyMap keys = KeysForType(types[e], t == 1);
      for (uint16_t vk = 0; vk < kTableSize; vk++) w.U16(keys.count(vk) ? keys[vk] : 0xFFFF);
    }
    w.Put32(entry + 16, static_cast<uint32_t>(states));
    w.Put32(entry + 20, static_cast<uint32_t>(terminators));
    w.Put32(entry + 24, static_cast<uint32_t>(sequences));
  }
  return w.out;
}

// The layout record over bytes the caller keeps.
inline EFIKeyboardLayout Over(const std::vector<uint8_t> &bytes) {
  return {bytes.data(), static_cast<UINT32>(bytes.size())};
}

}  // namespace tiny_layout
