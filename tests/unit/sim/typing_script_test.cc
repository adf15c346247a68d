// Text typed on simfw's live keyboard: each character a press and a release, shifted where a US keyboard needs it.
#include "sim/typing_script.h"

#include <gtest/gtest.h>

namespace {

// Checks how simfw::TypingSteps turns text into timed keyboard states, and that it refuses text
// holding a character without a key.
TEST(TypingSteps, EachCharacterIsAPressAndARelease) {
  std::vector<simfw::KeyStateStep> steps;
  std::string error;
  ASSERT_TRUE(simfw::TypingSteps("aZ1!\n", 1000, &steps, &error)) << error;
  // Modifier 0x02 is left Shift; '1' and '!' share usage 0x1E and differ only in it.
  struct Want {
    uint16_t modifiers, usage;
  } want[] = {{0, 0x04}, {0x02, 0x1D}, {0, 0x1E}, {0x02, 0x1E}, {0, 0x28}};
  ASSERT_EQ(steps.size(), 2 * std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    const simfw::KeyStateStep &down = steps[2 * i], &up = steps[2 * i + 1];
    // Steps are evenly spaced: the third character goes down at 1000 + 4 * kTypingKeyDownUs.
    EXPECT_EQ(down.at_us, 1000 + 2 * i * simfw::kTypingKeyDownUs);
    EXPECT_EQ(down.modifiers, want[i].modifiers);
    EXPECT_EQ(down.usages, std::vector<uint16_t>{want[i].usage});
    EXPECT_EQ(up.at_us, down.at_us + simfw::kTypingKeyDownUs);
    EXPECT_EQ(up.modifiers, 0);
    EXPECT_TRUE(up.usages.empty());
  }
}

TEST(TypingSteps, ACharacterNoKeyTypesIsRefused) {
  std::vector<simfw::KeyStateStep> steps;
  std::string error;
  // C3 A9 is the UTF-8 form of é; the two typeable letters before it do not save the call.
  EXPECT_FALSE(simfw::TypingSteps("ok\xc3\xa9", 0, &steps, &error));
  EXPECT_NE(error.find("no key types"), std::string::npos) << error;
}

}  // namespace
