// Console output through a small text-output protocol that records every OutputString call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/simple_text_out.h"
#include "lib/console.h"
#include "lib/firmware_services.h"
#include "lib/ui_error_log.h"

namespace {

// The protocol has to stay the first member, because RecordString casts the protocol pointer back
// to the whole record.
struct RecordingConsole {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
  std::vector<std::u16string> calls;
};

EFI_STATUS EFIAPI RecordString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
  reinterpret_cast<RecordingConsole *>(self)->calls.emplace_back(text);
  return EFI_SUCCESS;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gFirmware;
    out_.protocol.OutputString = RecordString;
    err_.protocol.OutputString = RecordString;
    table_.ConOut = &out_.protocol;
    table_.StdErr = &err_.protocol;
    gFirmware.SystemTable = &table_;
  }
  void TearDown() override { gFirmware = saved_; }

  static std::u16string Joined(const RecordingConsole &c) {
    std::u16string all;
    for (const auto &s : c.calls) all += s;
    return all;
  }

  FirmwareServices saved_;
  EFI_SYSTEM_TABLE table_ = {};
  RecordingConsole out_ = {}, err_ = {};
};

TEST_F(Console, WritesOneCharacterPerCallAndExpandsTabAndLineFeed) {
  EXPECT_EQ(ConsolePrint("a\tb\n"), 0u);
  // The tab becomes eight blanks and the line feed gains a carriage return: 1 + 8 + 1 + 2 gives
  // the twelve calls checked next.
  EXPECT_EQ(Joined(out_), u"a        b\r\n");
  ASSERT_EQ(out_.calls.size(), 12u);
  for (const auto &call : out_.calls) EXPECT_EQ(call.size(), 1u);
  EXPECT_TRUE(err_.calls.empty());
}

TEST_F(Console, FallsBackToStandardErrorThenDrops) {
  table_.ConOut = nullptr;
  ConsolePutChar('x');
  EXPECT_EQ(Joined(err_), u"x");
  table_.StdErr = nullptr;
  ConsolePrint("dropped %d\n", 1);
  gFirmware.SystemTable = nullptr;
  ConsolePrint("dropped\n");
  EXPECT_EQ(Joined(err_), u"x");
}

TEST_F(Console, UIErrorLogNamesTheFunctionButNotTheLine) {
  // The line number 321 is passed in but must not show up in the text.
  EXPECT_EQ(UIErrorLog("_UIPasswordTextFieldDrawInBuffer", 321, "no image (%x)", 0x55u), 1u);
  EXPECT_EQ(Joined(out_), u"**** ERROR _UIPasswordTextFieldDrawInBuffer no image (55)\r\n");
}

}  // namespace
