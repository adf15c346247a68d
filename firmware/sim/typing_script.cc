/*
 * Turns text into timed keyboard states, two per character: one with the key down and one with
 * nothing held. Characters are first mapped to a key and its shift state, and the first one
 * without a key stops the conversion.
 */
#include "sim/typing_script.h"

namespace simfw {

namespace {

constexpr uint16_t kLeftShift = 0x02;

// The HID usage and modifiers of a character on a US keyboard; false for one it has no key for.
bool UsageOf(char c, uint16_t *usage, uint16_t *modifiers) {
  // Each plain string and its shifted partner share positions, so one index serves both. '1' and
  // '!' are at 0 and give 0x1E; '0' and ')' are at 9 and give 0x27.
  static const std::string kDigits = "1234567890", kShiftedDigits = "!@#$%^&*()";
  static const std::string kPunctuation = "-=[]\\;'`,./", kShiftedPunctuation = "_+{}|:\"~<>?";
  // Indexed by position in either punctuation string, so all three must keep the same order and
  // length.
  static const uint16_t kPunctuationUsages[] = {0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
  *modifiers = 0;
  if (c >= 'a' && c <= 'z') return (*usage = static_cast<uint16_t>(0x04 + (c - 'a'))), true;
  if (c >= 'A' && c <= 'Z') return (*modifiers = kLeftShift), (*usage = static_cast<uint16_t>(0x04 + (c - 'A'))), true;
  if (c == '\n') return (*usage = 0x28), true;
  if (c == '\t') return (*usage = 0x2B), true;
  if (c == ' ') return (*usage = 0x2C), true;
  if (size_t at = kDigits.find(c); at != std::string::npos) return (*usage = static_cast<uint16_t>(0x1E + at)), true;
  if (size_t at = kShiftedDigits.find(c); at != std::string::npos)
    return (*modifiers = kLeftShift), (*usage = static_cast<uint16_t>(0x1E + at)), true;
  if (size_t at = kPunctuation.find(c); at != std::string::npos) return (*usage = kPunctuationUsages[at]), true;
  if (size_t at = kShiftedPunctuation.find(c); at != std::string::npos)
    return (*modifiers = kLeftShift), (*usage = kPunctuationUsages[at]), true;
  return false;
}

}  // namespace

bool TypingSteps(const std::string &text, uint64_t start_us, std::vector<KeyStateStep> *steps, std::string *error) {
  uint64_t at = start_us;
  for (char c : text) {
    uint16_t usage = 0, modifiers = 0;
    if (!UsageOf(c, &usage, &modifiers)) {
      // Steps already appended for earlier characters stay in the vector.
      if (error) *error = std::string("no key types '") + c + "'";
      return false;
    }
    steps->push_back({at, modifiers, {usage}});
    // The empty state separates equal letters: "aa" from 0 presses at 0 and 120000, with releases
    // at 60000 and 180000.
    steps->push_back({at + kTypingKeyDownUs, 0, {}});
    at += 2 * kTypingKeyDownUs;
  }
  return true;
}

}  // namespace simfw
