// Text typed on simfw's live keyboard: each character becomes a key pressed and released on the virtual clock,
// as a person at a US keyboard would type it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/key_state_script.h"

namespace simfw {

constexpr uint64_t kTypingKeyDownUs = 60'000;  // each key is held this long, then released for as long

// Appends the key-state steps that type `text` from `start_us` on (a line feed is Return). False, with the
// character in *error, for a character no key types.
bool TypingSteps(const std::string &text, uint64_t start_us, std::vector<KeyStateStep> *steps, std::string *error);

}  // namespace simfw
