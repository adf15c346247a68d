// Keyboard-layout translation: a small hand-made layout for the state machine and the corrupt-layout checks, and
// the layouts that tools/uchr builds from assets/keyboard_layouts, read back by the translator.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "lib/driver_lib.h"
#include "sim/simfw.h"
#include "ui/resources/keyboard_layout.h"

namespace {

constexpr UINT16 kDown = kEFIKeyActionDown;

// One keyboard-type entry, two tables of eight keys, three state records (a dead key, a letter it composes, a
// ranged record), two terminators (a unit and a sequence) and two sequences. Offsets are kept for corrupting.
struct MiniLayout {
  std::vector<UINT8> b;
  size_t entry = 12, mods, index, table0, table1, records, record[3], terms, seqs;

  size_t Here() { return b.size(); }
  void U8(UINT8 v) { b.push_back(v); }
  void U16(UINT16 v) { U8(v & 0xFF), U8(v >> 8); }
  void U32(UINT32 v) { U16(v & 0xFFFF), U16(v >> 16); }
  void Set16(size_t at, UINT16 v) { b[at] = v & 0xFF, b[at + 1] = v >> 8; }
  void Set32(size_t at, UINT32 v) { Set16(at, v & 0xFFFF), Set16(at + 2, v >> 16); }

  MiniLayout() {
    U16(0x1002), U16(1), U32(0), U32(1);
    for (int i = 0; i < 7; i++) U32(0);
    mods = Here();
    U16(0x3001), U16(0), U32(3), U8(0), U8(1), U8(9), U8(0);  // none: table 0, command: 1, shift: table 9 (none)
    index = Here();
    U16(0x4001), U16(8), U32(2), U32(0), U32(0);
    table0 = Here();
    for (UINT16 v : {0x78, 0x4000, 0x4001, 0x8000, 0x4002, 0xFFFE, 0x8005, 0x4003}) U16(v);  // 0x78 'x'
    table1 = Here();
    for (int i = 0; i < 8; i++) U16(u'Q');
    Set32(index + 8, table0), Set32(index + 12, table1);
    records = Here();
    U16(0x5001), U16(3), U32(0), U32(0), U32(0);
    record[0] = Here();  // dead key: enters state 1; pressed again gives its accent
    U16(0xFFFF), U16(1), U16(1), U16(1), U16(1), U16(u'^');
    record[1] = Here();  // 'e', composed in states 1 and 3
    U16(u'e'), U16(0), U16(2), U16(1), U16(1), U16(u'ê'), U16(3), U16(u'ë');
    record[2] = Here();  // 'n', entering state 2; states 1..3 give 'a'.. and stay in their state
    U16(u'n'), U16(2), U16(1), U16(2), U16(1), U8(2), U8(1), U16(u'a'), U16(1);
    for (int i = 0; i < 3; i++) Set32(records + 4 + 4 * i, record[i]);
    terms = Here();
    U16(0x6001), U16(2), U16(u'^'), U16(0x8001);
    seqs = Here();
    U16(0x7001), U16(2), U16(10), U16(16), U16(20);
    for (UINT16 v : {u'a', u'b', u'c', u't', u't'}) U16(v);
    Set32(entry + 8, mods), Set32(entry + 12, index), Set32(entry + 16, records), Set32(entry + 20, terms);
    Set32(entry + 24, seqs);
  }
  EFIKeyboardLayout View() const { return {b.data(), static_cast<UINT32>(b.size())}; }
};

struct Result {
  INT32 status;
  std::u16string text;
};

class KeyboardLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simfw::Reset();
    ASSERT_EQ(EfiInitializeDriverLib(simfw::FirmwareImageHandle(), simfw::SystemTable()), EFI_SUCCESS);
  }

  // Translates one key with the running dead-key state.
  Result Key(const EFIKeyboardLayout &layout, UINT16 vk, UINT32 mods = 0, UINT16 action = kDown,
             UINT32 type = 46, UINT32 options = 0, UINTN max = 16) {
    CHAR16 out[32] = {};
    UINT16 length = 0xABCD;
    INT32 status = EFIKeyTranslate(&layout, vk, action, mods, type, options, &state_, max, &length, out);
    EXPECT_LE(length, max);
    return {status, std::u16string(out, length)};
  }

  UINT32 state_ = 0;
};

TEST_F(KeyboardLayoutTest, DeadKeyComposesEndsWithItsTerminatorOrGivesItsAccentTwice) {
  MiniLayout m;
  EFIKeyboardLayout l = m.View();
  struct Row {
    std::vector<UINT16> keys;
    std::u16string text;
  } rows[] = {
      {{1, 2}, u"ê"},         // composed by the state's entry
      {{1, 0}, u"^x"},        // a plain key: terminator, then the key
      {{1, 1}, u"^"},         // the dead key twice
      {{1, 5}, u"^"},         // a key without output still ends the state
      {{1, 3}, u"^abc"},      // terminator, then a sequence
      {{4, 2}, u"ntte"},      // state 2 is not among 'e's entries: its terminator (a sequence), then 'e'
      {{1, 4}, u"a"},         // ranged entry, first state
      {{4, 4}, u"nb"},        // ranged entry raised by one for state 2
  };
  for (const Row &row : rows) {
    state_ = 0;
    std::u16string text;
    for (UINT16 vk : row.keys) {
      Result r = Key(l, vk);
      ASSERT_EQ(r.status, 0);
      text += r.text;
    }
    EXPECT_EQ(text, row.text) << "keys " << row.keys[0] << "," << row.keys[1];
  }
  state_ = 0;
  EXPECT_EQ(Key(l, 1).text, u"");
  EXPECT_EQ(state_, 1u);  // low half: state 1; the key went down with no state
  EXPECT_EQ(Key(l, 2).text, u"ê");
  EXPECT_EQ(state_, 0x10000u);  // back to no state; the key went down in state 1
  EXPECT_EQ(Key(l, 2, 0, kEFIKeyActionAutoKey).text, u"ê");  // auto-repeat reproduces the composed letter
  EXPECT_EQ(Key(l, 2).text, u"e");

  state_ = 2;  // a ranged entry keeps its (raised) next state
  EXPECT_EQ(Key(l, 4).text, u"b");
  EXPECT_EQ(state_ & 0xFFFF, 2u);
}

TEST_F(KeyboardLayoutTest, NoDeadKeysAndKeyUpEmitTheAccentAtOnce) {
  MiniLayout m;
  EFIKeyboardLayout l = m.View();
  EXPECT_EQ(Key(l, 1, 0, kDown, 46, kEFIKeyTranslateNoDeadKeysMask).text, u"^");
  EXPECT_EQ(state_, 0u);
  EXPECT_EQ(Key(l, 4, 0, kEFIKeyActionUp).text, u"ntt");
  EXPECT_EQ(state_, 0u);
  EXPECT_EQ(Key(l, 1, 0, kEFIKeyActionDisplay).text, u"^");
}

TEST_F(KeyboardLayoutTest, KeysAndTablesOutsideTheLayoutGiveNothing) {
  MiniLayout m;
  EFIKeyboardLayout l = m.View();
  struct Row {
    UINT16 vk;
    UINT32 mods;
    std::u16string text;
  } rows[] = {
      {8, 0, u""},                     // beyond the table size
      {0, kEFILayoutModifierShift, u""},   // table 9 of 2
      {0, kEFILayoutModifierCommand, u"Q"},
      {0, 0x07, u"x"},                 // beyond the modifier entries: the default table
      {0, 0x100 | kEFILayoutModifierCommand, u"Q"},  // only the low byte counts
      {5, 0, u""},                     // 0xFFFE
      {6, 0, u"\x8005"},               // a sequence index beyond the count is a unit of its own
  };
  for (const Row &row : rows) {
    Result r = Key(l, row.vk, row.mods);
    EXPECT_EQ(r.status, 0) << row.vk;
    EXPECT_EQ(r.text, row.text) << row.vk << " mods " << row.mods;
  }
}

TEST_F(KeyboardLayoutTest, OutputThatDoesNotFitKeepsWhatFits) {
  MiniLayout m;
  EFIKeyboardLayout l = m.View();
  Result r = Key(l, 3, 0, kDown, 46, 0, 2);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.text, u"ab");
  EXPECT_EQ(Key(l, 0, 0, kDown, 46, 0, 0).status, -1);
  Key(l, 1);
  r = Key(l, 0, 0, kDown, 46, 0, 1);  // the terminator fits, the key does not
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.text, u"^");
  EXPECT_EQ(state_, 0u);
}

TEST_F(KeyboardLayoutTest, InvalidArgumentsAreRefusedWithoutTouchingTheState) {
  MiniLayout m;
  EFIKeyboardLayout l = m.View();
  std::vector<UINT8> other = m.b;
  other[0] = 0x03;  // format 0x1003
  EFIKeyboardLayout wrongFormat = {other.data(), static_cast<UINT32>(other.size())};
  std::vector<UINT8> none = m.b;
  none[8] = 0;  // no keyboard-type entries
  EFIKeyboardLayout noEntries = {none.data(), static_cast<UINT32>(none.size())};
  EFIKeyboardLayout tooShort = {m.b.data(), 11};
  EFIKeyboardLayout noData = {nullptr, 100};
  CHAR16 out[8];
  UINT16 length;
  UINT32 state = 0x12345;
  struct Row {
    const EFIKeyboardLayout *layout;
    UINT16 action;
    UINT32 *state;
    UINT16 *length;
    CHAR16 *out;
  } rows[] = {
      {nullptr, kDown, &state, &length, out},   {&noData, kDown, &state, &length, out},
      {&tooShort, kDown, &state, &length, out}, {&wrongFormat, kDown, &state, &length, out},
      {&noEntries, kDown, &state, &length, out}, {&l, 4, &state, &length, out},
      {&l, kDown, nullptr, &length, out},        {&l, kDown, &state, nullptr, out},
      {&l, kDown, &state, &length, nullptr},
  };
  for (const Row &row : rows) {
    simfw::ClearConsoleText();
    EXPECT_EQ(EFIKeyTranslate(row.layout, 0, row.action, 0, 46, 0, row.state, 8, row.length, row.out), -1);
    EXPECT_EQ(simfw::ConsoleText(), "**** ERROR: EFIKeyTranslate invoked with invalid arguments\r\n");
    EXPECT_EQ(state, 0x12345u);
  }
}

TEST_F(KeyboardLayoutTest, CorruptLayoutsFailWithOneLineNamingTheField) {
  struct Row {
    const char *what;
    std::function<void(MiniLayout &)> corrupt;
    UINT16 vk;
    UINT32 startState;
    std::string line;
  } rows[] = {
      {"modifiers past 0x4000", [](MiniLayout &m) { m.Set32(m.entry + 8, 0x4001); }, 0, 0,
       "keyModifiersToTableNumOffset 00004001\r\n"},
      {"modifier format", [](MiniLayout &m) { m.Set16(m.mods, 0x3002); }, 0, 0, "keyModifiersToTableNumFormat 3002"},
      {"modifier entries past the end", [](MiniLayout &m) { m.Set32(m.entry + 8, m.b.size() - 4); }, 0, 0,
       "keyModifiersToTableNum at"},
      {"character index format", [](MiniLayout &m) { m.Set16(m.index, 0x4000); }, 0, 0,
       "keyToCharTableIndexFormat 4000"},
      {"table past the end", [](MiniLayout &m) { m.Set32(m.index + 8, m.b.size() - 8); }, 0, 0, "keyToCharTable at"},
      {"table index past the end", [](MiniLayout &m) { m.Set32(m.index + 4, 0x40000000); m.Set32(m.mods + 8, 0xFF); }, 0, 0,
       "keyToCharTableIndex at"},
      {"no state records", [](MiniLayout &m) { m.Set32(m.entry + 16, 0); }, 1, 0,
       "keyStateRecordsIndexOffset 0\r\n"},
      {"state records format", [](MiniLayout &m) { m.Set16(m.records, 0x5002); }, 1, 0,
       "keyStateRecordsIndexFormat 5002"},
      {"record index", [](MiniLayout &) {}, 7, 0, "stateRecordIndex 0003 >= keyStateRecordCount 0003"},
      {"record past the end", [](MiniLayout &m) { m.Set32(m.records + 4, m.b.size() - 2); }, 1, 0,
       "keyStateRecord at"},
      {"entries past the end", [](MiniLayout &m) { m.Set16(m.record[1] + 4, 0x7FFF); }, 2, 1, "keyStateRecord at"},
      {"entry format", [](MiniLayout &m) { m.Set16(m.record[1] + 6, 3); }, 2, 1, "invalid stateEntryFormat 0003"},
      {"terminator format", [](MiniLayout &m) { m.Set16(m.terms, 0x6000); }, 0, 1, "keyStateTerminatorsFormat 6000"},
      {"terminators past the end", [](MiniLayout &m) { m.Set32(m.entry + 20, m.b.size() - 2); }, 0, 1,
       "keyStateTerminators at"},
      {"sequence format", [](MiniLayout &m) { m.Set16(m.seqs, 0x7002); }, 3, 0, "keySequenceDataIndexFormat 7002"},
      {"sequence past the end", [](MiniLayout &m) { m.Set16(m.seqs + 6, 0xFFF0); }, 3, 0, "keySequenceData at"},
      {"sequence ends before it starts", [](MiniLayout &m) { m.Set16(m.seqs + 6, 8); }, 3, 0, "keySequenceData at"},
      {"keyboard types past the end", [](MiniLayout &m) { m.Set32(8, 1000); }, 0, 0, "keyboardTypeList at"},
  };
  for (const Row &row : rows) {
    MiniLayout m;
    row.corrupt(m);
    EFIKeyboardLayout l = m.View();
    simfw::ClearConsoleText();
    state_ = 0xABCD0000u | row.startState;
    Result r = Key(l, row.vk);
    EXPECT_EQ(r.status, -1) << row.what;
    std::string console = simfw::ConsoleText();
    EXPECT_EQ(console.rfind("EFIKeyTranslate - uchr may be corrupt, ", 0), 0u) << row.what << ": " << console;
    EXPECT_NE(console.find(row.line), std::string::npos) << row.what << ": " << console;
    EXPECT_EQ(console.find('\n'), console.size() - 1) << row.what;
    EXPECT_NE(state_ >> 16, 0xABCDu) << row.what << ": the state is written back";
  }
}

TEST_F(KeyboardLayoutTest, ConvertSingleKeyZeroesTheBufferAndReportsFailures) {
  MiniLayout m;
  EFIKeyboardLayout l = m.View();
  CHAR16 out[8];
  UINT16 length = 0;
  for (CHAR16 &c : out) c = u'?';
  EXPECT_EQ(EFIConvertSingleVirtualKeyCode(&l, 2, 0, 46, out, 8, &length), 0u);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(out[0], u'e');
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[3], 0);   // eight bytes
  EXPECT_EQ(out[4], u'?');
  EXPECT_EQ(EFIConvertSingleVirtualKeyCode(&l, 1, 0, 46, out, 8, &length), 0u);  // a fresh state each time
  EXPECT_EQ(length, 0);

  struct Row {
    CHAR16 *out;
    UINT16 *length;
    UINTN size;
    const char *log;
  } rows[] = {
      {nullptr, &length, 8, "outBuffer is NULL"},
      {out, nullptr, 8, "outLength is NULL"},
      {out, &length, 2, "EFIKeyTranslate returned -1"},  // the sequence "abc" does not fit
  };
  for (const Row &row : rows) {
    simfw::ClearConsoleText();
    EXPECT_EQ(EFIConvertSingleVirtualKeyCode(&l, 3, 0, 46, row.out, row.size, row.length), 1u);
    EXPECT_NE(simfw::ConsoleText().find(std::string("**** ERROR EFIConvertSingleVirtualKeyCode ") + row.log),
              std::string::npos)
        << simfw::ConsoleText();
  }
}

TEST(KeyboardLayoutCodes, IsoSwapAndClamping) {
  EXPECT_EQ(EFIVirtualKeyCodeForKeyCode(0x7035, 47), 10);
  EXPECT_EQ(EFIVirtualKeyCodeForKeyCode(0x7064, 47), 50);
  for (UINT32 type : {45u, 46u, 205u}) {
    EXPECT_EQ(EFIVirtualKeyCodeForKeyCode(0x7035, type), 50);
    EXPECT_EQ(EFIVirtualKeyCodeForKeyCode(0x7064, type), 10);
  }
  EXPECT_EQ(EFIVirtualKeyCodeForKeyCode(0x7004, 47), 0);     // 'a' is not swapped
  EXPECT_EQ(EFIVirtualKeyCodeForKeyCode(0x70E1, 46), 56);    // left shift
  EXPECT_EQ(EFIVirtualKeyCodeForKeyCode(0x7000 + 0x1E0, 46), kEFINoVirtualKeyCode);  // clamped to 255
  EXPECT_EQ(EFIVirtualKeyCodeForKeyCode(0x7001, 46), kEFINoVirtualKeyCode);
}

TEST(KeyboardLayoutCodes, NonPrintingCharacters) {
  const std::u16string nonPrinting = u"\x01\x03\x04\x08\x09\x0B\x0C\x0D\x10\x1B\x1C\x1D\x1E\x1F\x7F";
  for (UINT32 c = 0; c < 0x100; c++) {
    EXPECT_EQ(EFIIsNonPrintingCharacter(static_cast<CHAR16>(c)) != 0,
              nonPrinting.find(static_cast<char16_t>(c)) != std::u16string::npos)
        << c;
  }
}

// ---- Layouts built by tools/uchr -------------------------------------------------------------------------------

class BuiltLayoutTest : public KeyboardLayoutTest {
 protected:
  EFIKeyboardLayout Load(const char *name) {
    std::ifstream f(std::string(VELMAR_KEYBOARD_LAYOUT_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f) << name;
    files_.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return {files_.back().data(), static_cast<UINT32>(files_.back().size())};
  }
  // Types firmware key codes (usage, modifier byte) on a keyboard type, as the password field does.
  std::u16string Type(const EFIKeyboardLayout &l, std::vector<std::pair<UINT16, UINT32>> keys, UINT32 type = 46) {
    state_ = 0;
    std::u16string text;
    for (auto [usage, mods] : keys) {
      Result r = Key(l, EFIVirtualKeyCodeForKeyCode(0x7000 + usage, type), mods, kDown, type);
      EXPECT_EQ(r.status, 0) << "usage " << usage;
      text += r.text;
    }
    return text;
  }
  std::vector<std::vector<UINT8>> files_;
};

constexpr UINT32 kShift = kEFILayoutModifierShift, kOption = kEFILayoutModifierOption,
                 kCaps = kEFILayoutModifierCapsLock;

TEST_F(BuiltLayoutTest, TypedTextOnEachLayout) {
  EFIKeyboardLayout us = Load("us.uchr"), de = Load("german.uchr"), fr = Load("french.uchr"),
                    def = Load("loginui_keyboard_layout.uchr");
  struct Row {
    const EFIKeyboardLayout *layout;
    std::vector<std::pair<UINT16, UINT32>> keys;
    UINT32 type;
    std::u16string text;
  } rows[] = {
      {&us, {{0x0B, kShift}, {0x0C, 0}, {0x1E, kShift}, {0x04, kCaps}, {0x2C, 0}}, 46, u"Hi!A "},
      {&def, {{0x0B, kShift}, {0x0C, 0}}, 46, u"Hi"},
      {&us, {{0x08, kOption}, {0x08, 0}, {0x18, kOption}, {0x18, kShift}}, 46, u"éÜ"},
      {&us, {{0x11, kOption}, {0x16, 0}}, 46, u"˜s"},               // tilde does not compose 's'
      {&us, {{0x0C, kOption}, {0x2C, 0}}, 46, u"ˆ "},               // accent, then the space
      {&de, {{0x1C, 0}, {0x1D, 0}, {0x2D, 0}, {0x33, 0}}, 46, u"zyßö"},
      {&de, {{0x35, 0}, {0x08, 0}, {0x2E, 0}, {0x08, kShift}}, 47, u"êÉ"},   // ^ e, ´ E
      {&de, {{0x2E, kShift}, {0x0C, 0}, {0x2E, 0}, {0x2E, 0}}, 47, u"ì´"},   // ` i, ´ ´
      {&de, {{0x35, 0}, {0x16, 0}}, 47, u"^s"},                    // 's' is outside the state machine
      {&de, {{0x2E, 0}, {0x1D, 0}}, 47, u"ý"},                     // 'y' is composed by acute only, not ^,
      {&de, {{0x35, 0}, {0x1D, 0}}, 47, u"^y"},                    // so ^ then y gives both
      {&fr, {{0x14, 0}, {0x1A, 0}, {0x33, 0}, {0x04, 0}, {0x1E, 0}, {0x1E, kShift}}, 46, u"azmq&1"},
      {&fr, {{0x2F, 0}, {0x08, 0}, {0x2F, kShift}, {0x18, 0}, {0x31, 0}, {0x14, kShift}}, 46, u"êüÀ"},
  };
  for (const Row &row : rows) EXPECT_EQ(Type(*row.layout, row.keys, row.type), row.text) << &row - rows;
}

TEST_F(BuiltLayoutTest, TheIsoKeyAndAThirdTypeGiveThreeTexts) {
  EFIKeyboardLayout de = Load("german.uchr");
  // Shift + the key left of 1: on the ISO type the swap reaches the section key's degree sign; the third type
  // has a layout entry of its own.
  EXPECT_EQ(Type(de, {{0x35, kShift}}, 46), u">");
  EXPECT_EQ(Type(de, {{0x35, kShift}}, 47), u"°");
  EXPECT_EQ(Type(de, {{0x35, kShift}}, 45), u"¦");
  EXPECT_EQ(Type(de, {{0x35, 0}}, 45), u"|");
  EXPECT_EQ(Type(de, {{0x64, 0}}, 47), u"<");  // the ISO key
  EXPECT_EQ(Type(de, {{0x35, 0}, {0x2C, 0}}, 46), u"< ");
  EXPECT_EQ(Type(de, {{0x35, kShift}}, 20), u">");  // a type no entry covers takes the first entry
}

TEST_F(BuiltLayoutTest, SequencesGiveLettersBeyondSixteenBitsAndAreCutShort) {
  EFIKeyboardLayout math = Load("us_math.uchr");
  EXPECT_EQ(Type(math, {{0x04, kOption}, {0x04, kShift | kOption}, {0x37, kOption}}), u"𝐚𝐀...");
  EXPECT_EQ(Type(math, {{0x35, kOption}, {0x05, 0}, {0x35, kOption}, {0x2C, 0}}), u"𝕓𝕕 ");
  EXPECT_EQ(Type(math, {{0x08, 0}, {0x0B, kShift}}), u"eH");  // the rest is the US layout

  state_ = 0;
  Result r = Key(math, EFIVirtualKeyCodeForKeyCode(0x7037, 46), kOption, kDown, 46, 0, 2);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.text, u"..");
  r = Key(math, EFIVirtualKeyCodeForKeyCode(0x7004, 46), kOption, kDown, 46, 0, 1);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.text, u"\xD835");  // the high surrogate only
}

}  // namespace
