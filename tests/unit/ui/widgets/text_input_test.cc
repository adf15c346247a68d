// The typed text buffer: keys through a layout, editing and moving, surrogate pairs, the 1024-unit limit.
#include <string>
#include <vector>

#include "ui/widgets/text_input.h"
#include "unit/ui/tiny_layout.h"
#include "unit/ui/ui_machine.h"

namespace {

using namespace tiny_layout;

class TextInputTest : public UiMachine {
 protected:
  bool WithDisplay() override { return false; }
  void SetUp() override {
    UiMachine::SetUp();
    bytes_ = Build();
    layout_ = Over(bytes_);
    ASSERT_EQ(EFITextInputCreate(&text_), 0u);
  }
  void TearDown() override {
    EFITextInputDestroy(text_);
    UiMachine::TearDown();
  }
  UINTN Type(uint16_t vk, UINT8 modifiers = 0, UINT32 type = 46) {
    return EFITextInputAppend(text_, &layout_, vk, modifiers, type);
  }
  std::u16string Text() const { return std::u16string(EFITextInputCharacters(text_)); }

  std::vector<uint8_t> bytes_;
  EFIKeyboardLayout layout_ = {};
  EFITextInput *text_ = nullptr;
};

TEST_F(TextInputTest, EditingAndMovingKeys) {
  struct Step {
    uint16_t vk;
    UINT8 modifiers;
    const char16_t *text;
    UINT32 index;
  };
  const Step steps[] = {
      {kVkBackspace, 0, u"", 0},  // nothing before index 0
      {kVkLeft, 0, u"", 0},
      {kVkA, 0, u"a", 1},
      {kVkS, 0x02, u"aS", 2},
      {kVkE, 0, u"aSe", 3},
      {kVkLeft, 0, u"aSe", 2},
      {kVkLeft, 0, u"aSe", 1},
      {kVkQ, 0, u"aqSe", 2},     // typed at the index
      {kVkBackspace, 0, u"aSe", 1},
      {kVkDown, 0, u"aSe", 3},
      {kVkRight, 0, u"aSe", 3},  // already at the end
      {kVkUp, 0, u"aSe", 0},
      {kVkBackspace, 0, u"aSe", 0},
      {kVkRight, 0, u"aSe", 1},
      {kVkReturn, 0, u"aSe", 1},  // ignored controls
      {kVkTab, 0, u"aSe", 1},
      {kVkF1, 0, u"aSe", 1},      // a three-unit sequence is not typed
      {kVkSpace, 0, u"a Se", 2},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(testing::Message() << "vk " << s.vk << " then index " << s.index);
    ASSERT_EQ(Type(s.vk, s.modifiers), 0u);
    EXPECT_EQ(Text(), s.text);
    EXPECT_EQ(text_->insertionIndex, s.index);
  }
}

TEST_F(TextInputTest, SurrogatePairsCountAsOneAndGoTogether) {
  // "z", a pair typed as two keys, "y".
  for (uint16_t vk : {kVkZ, kVkGrave, kVkBackslash, kVkY}) Type(vk);
  EXPECT_EQ(Text(), (std::u16string{u'z', kHighHalf, kLowHalf, u'y'}));
  EXPECT_EQ(EFITextInputLength(text_), 4u);
  EXPECT_EQ(EFITextInputCharacterCount(text_), 3u);
  Type(kVkLeft);
  EXPECT_EQ(text_->insertionIndex, 3u);
  Type(kVkLeft);  // over the pair
  EXPECT_EQ(text_->insertionIndex, 1u);
  EXPECT_EQ(EFITextInputCharactersBeforeInsertionPoint(text_), 1u);
  Type(kVkRight);
  EXPECT_EQ(text_->insertionIndex, 3u);
  EXPECT_EQ(EFITextInputCharactersBeforeInsertionPoint(text_), 2u);
  Type(kVkBackspace);  // removes both halves
  EXPECT_EQ(Text(), u"zy");
  EXPECT_EQ(text_->insertionIndex, 1u);
  // A lone low half before the index is one unit.
  Type(kVkBackslash);
  Type(kVkBackspace);
  EXPECT_EQ(Text(), u"zy");
  EXPECT_EQ(EFITextInputCharacterCount(text_), 2u);
}

TEST_F(TextInputTest, TheTextHoldsAtMost1024Units) {
  for (int i = 0; i < 1024; i++) ASSERT_EQ(Type(kVkA), 0u);
  EXPECT_EQ(EFITextInputLength(text_), 1024u);
  ASSERT_EQ(Type(kVkS), 0u);  // the 1025th unit
  EXPECT_EQ(EFITextInputLength(text_), 1024u);
  EXPECT_EQ(text_->characters[1023], u'a');
  EXPECT_EQ(text_->characters[1024], 0);
  EXPECT_EQ(text_->characters[1025], 0);
  // Editing keys still work on a full text, and freed room can be used again.
  Type(kVkUp);
  Type(kVkS);
  EXPECT_EQ(text_->characters[0], u'a');
  Type(kVkDown);
  Type(kVkBackspace);
  EXPECT_EQ(EFITextInputLength(text_), 1023u);
  // A pair does not fit in the one unit left: it is refused whole.
  const CHAR16 pair[2] = {kHighHalf, kLowHalf};
  EFITextInputInsert(text_, pair, 2);
  EXPECT_EQ(EFITextInputLength(text_), 1023u);
  EFITextInputInsert(text_, pair, 1);
  EXPECT_EQ(EFITextInputLength(text_), 1024u);
}

TEST_F(TextInputTest, DeadKeyStateIsTheTexts) {
  Type(kVkQuote);
  EXPECT_EQ(Text(), u"");
  EXPECT_NE(text_->deadKeyState & 0xFFFF, 0u);
  Type(kVkE);
  EXPECT_EQ(Text(), u"\u00e9");
  EXPECT_EQ(text_->deadKeyState & 0xFFFF, 0u);
  // Two texts keep their own states.
  EFITextInput *other = nullptr;
  ASSERT_EQ(EFITextInputCreate(&other), 0u);
  Type(kVkQuote);
  EFITextInputAppend(other, &layout_, kVkE, 0, 46);
  Type(kVkE);
  EXPECT_EQ(std::u16string(EFITextInputCharacters(other)), u"e");
  EXPECT_EQ(Text(), u"\u00e9\u00e9");
  EFITextInputDestroy(other);
}

TEST_F(TextInputTest, FailuresLeaveTheTextAlone) {
  Type(kVkA);
  EXPECT_EQ(EFITextInputAppend(text_, nullptr, kVkS, 0, 46), 1u);
  EXPECT_NE(Console().find("layout is NULL: Impossible to append any input!"), std::string::npos);
  std::vector<uint8_t> broken = bytes_;
  broken[0] = 0;  // not a uchr header
  EFIKeyboardLayout bad = Over(broken);
  text_->deadKeyState = 0x00010001;
  EXPECT_EQ(EFITextInputAppend(text_, &bad, kVkS, 0, 46), 1u);
  EXPECT_NE(Console().find("EFIKeyTranslate returned -1"), std::string::npos);
  EXPECT_EQ(Text(), u"a");
  EXPECT_EQ(text_->deadKeyState, 0x00010001u);
  EXPECT_EQ(EFITextInputAppend(nullptr, &layout_, kVkS, 0, 46), 1u);
}

TEST_F(TextInputTest, ZeroWipesTheWholeRecord) {
  for (uint16_t vk : {kVkA, kVkS, kVkQuote}) Type(vk);
  EFITextInputZero(text_);
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(text_);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + sizeof(EFITextInput)), std::vector<uint8_t>(sizeof(EFITextInput), 0));
  EXPECT_EQ(EFITextInputCreate(nullptr), 1u);
  EFITextInputDestroy(nullptr);
}

}  // namespace
