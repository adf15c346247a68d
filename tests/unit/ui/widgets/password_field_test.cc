// The password field on a simulated screen: keys through the screen's responders into three keyboard-type
// texts, recovery-key rules, select-all, the blinking cursor on the virtual clock, the caps-lock sign, glyphs.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/event_protocol.h"
#include "sim/image_conversion_protocol.h"
#include "sim/key_state_script.h"
#include "sim/png_writer.h"
#include "ui/events/responder.h"
#include "ui/resources/archive_images.h"
#include "ui/widgets/password_field.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/tiny_layout.h"
#include "unit/ui/ui_machine.h"

namespace {

// The names follow the key, not the text it gives: kUsageQ types "a" on type 47. Press adds 0x7000
// to form the full key code.
constexpr UINT16 kUsageA = 0x04, kUsageB = 0x05, kUsageQ = 0x14, kUsageS = 0x16, kUsageY = 0x1C;
constexpr UINT16 kUsage1 = 0x1E, kUsageBackspace = 0x2A, kUsageMinus = 0x2D, kUsageLeft = 0x50;
constexpr UINT16 kUsageGrave = 0x35, kUsageNonUsBackslash = 0x64;
constexpr UINT16 kUsageCapsLock = 0x39;
constexpr UINT32 kCommand = 0x08;

constexpr INT32 kWidth = 124, kHeight = 17;
// Each picture has a single colour of its own, so one pixel tells which of them was drawn there.
const DUPixel kDot = {0, 0, 0, 0}, kSelection = {200, 0, 0, 0}, kCaps = {0, 0, 200, 0}, kPlaceholder = {0, 200, 0, 0};

// Transparency counts as well, so a black dot is not mistaken for a fully transparent black pixel.
bool Same(DUPixel a, DUPixel b) {
  return a.blue == b.blue && a.green == b.green && a.red == b.red && a.transparency == b.transparency;
}

// The callback is a free function, so its records live outside the fixture and SetUp must clear
// them before each test.
int gChanges = 0;
std::vector<bool> gLengthChanged;
VOID Changed(DUView *field, VOID *) {
  gChanges++;
  // The flag has to be read here, inside the callback, because it is false again once the callback
  // has returned.
  gLengthChanged.push_back(UIPasswordTextFieldLengthDidChange(field));
}

// Each test gets a fresh screen, layout and set of pictures, then calls Make for the field. Keys
// normally go through the screen, so a field must be on it and have focus before Press reaches it.
class PasswordFieldTest : public UiMachine {
 protected:
  void SetUp() override {
    UiMachine::SetUp();
    gChanges = 0;
    gLengthChanged.clear();
    // The loader's own event service over a live key state: caps lock follows the caps-lock key.
    ASSERT_EQ(simfw::InstallFirmwareEventProtocol(6), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallScriptedKeyState(), EFI_SUCCESS);
    // Comes after the event protocol and the key state are installed, since the service runs over
    // both.
    ASSERT_EQ(InstallEventService(simfw::FirmwareImageHandle()), EFI_SUCCESS);
    ASSERT_EQ(DUScreenCreate(&screen_, DUColor(0, 0, 0, 0)), EFI_SUCCESS);
    bytes_ = tiny_layout::Build();
    // A keyboard layout is a pointer and a length over bytes held elsewhere, so bytes_ is a member
    // and lives as long as the field.
    layout_ = tiny_layout::Over(bytes_);
    dot_.assign(4 * 4, kDot);
    selection_.assign(1 * 17, kSelection);
    caps_.assign(8 * 8, kCaps);
    placeholder_.assign(30 * 10, kPlaceholder);
    // Sizes are height first: {17, 1} is a strip one pixel wide and as high as the field, {10, 30}
    // a placeholder 30 wide.
    images_ = {dot_.data(), {4, 4}, selection_.data(), {17, 1}, caps_.data(), {8, 8}, placeholder_.data(), {10, 30}, nullptr};
  }
  void TearDown() override {
    // The screen goes before the archive, because a field still on it may have been made with
    // images that point to glyphs_.
    DUScreenDestroy(screen_);
    ArchiveRelease(glyphs_);
    UiMachine::TearDown();
  }
  // The pictures are handed over at creation, so a test that wants glyphs must set images_.glyphs
  // before calling this. With onScreen false the caller has to destroy the field itself.
  DUView *Make(bool onScreen = true) {
    DUView *field = nullptr;
    EXPECT_EQ(UIPasswordTextFieldCreate(&field, DURectMake(100, 100, kWidth, kHeight), &images_, &layout_, false), 0u);
    if (onScreen) EXPECT_EQ(DUScreenAddView(screen_, field), EFI_SUCCESS);
    // Set after the field is made and placed, so gChanges counts only what the test does to it.
    UIPasswordTextFieldSetTextChangedCallback(field, Changed, nullptr);
    return field;
  }
  // Sends one key stroke to the screen and returns whether it was taken. It leaves the simulated
  // key state alone, which is why caps lock needs ToggleCapsLock instead.
  BOOLEAN Press(UINT16 usage, UINT32 modifiers = 0) {
    InputEventKey key = {1, {0, 0}, static_cast<UINT16>(0x7000 + usage), 0};
    // The event carries only the address of key, a local, so it is valid for this one dispatch.
    InputEvent event = {{}, kInputEventKeyStroke, reinterpret_cast<UINT64>(&key), modifiers, 0, 0};
    return DUScreenDispatchEvent(screen_, &event);
  }
  void TypeAll(std::initializer_list<UINT16> usages) {
    for (UINT16 u : usages) Press(u);
  }
  // Presses and releases the caps-lock key on the key state, long enough for the keyboard ticks to see both.
  void ToggleCapsLock() {
    simfw::SetKeyState(0, {static_cast<uint16_t>(0x7000 + kUsageCapsLock)});
    Advance(30000);
    simfw::SetKeyState(0, {});
    Advance(30000);
  }
  static std::u16string Password(DUView *field, UINT32 type) { return UIPasswordTextFieldGetPassword(field, type); }
  static DUPixel At(DUView *field, int x, int y) { return field->pixels[y * field->imageSize.width + x]; }
  // Counts left edges along row 8, the middle of the 17: a dot pixel whose left neighbour is not
  // one. It relies on the gap between dots; they are 4 wide and 6 apart, and touching dots would
  // count as one.
  static int DotRowCount(DUView *field) {
    int dots = 0;
    for (int x = 0; x < kWidth; x++)
      if (Same(At(field, x, 8), kDot) && (x == 0 || !Same(At(field, x - 1, 8), kDot))) dots++;
    return dots;
  }

  DUScreen *screen_ = nullptr;
  std::vector<uint8_t> bytes_;
  EFIKeyboardLayout layout_ = {};
  std::vector<DUPixel> dot_, selection_, caps_, placeholder_;
  UIPasswordTextFieldImages images_ = {};
  Archive *glyphs_ = nullptr;
  std::vector<uint8_t> archiveBytes_;
};

TEST_F(PasswordFieldTest, EveryKeyIsTypedForThreeKeyboardTypesAndTheDotsFollowType46) {
  DUView *field = Make();
  ASSERT_EQ(UIPasswordTextFieldSetFocus(field, true), 0u);
  EXPECT_TRUE(UIPasswordTextFieldIsEmpty(field));
  EXPECT_TRUE(Press(kUsageA));
  TypeAll({kUsageY, kUsageQ});
  // The same three keys, A, Y and Q, give a different text for each keyboard type, and each text
  // is kept separately.
  EXPECT_EQ(Password(field, 46), u"ayq");
  EXPECT_EQ(Password(field, 47), u"aza");
  EXPECT_EQ(Password(field, 45), u"qyq");
  // Any type but 45, 46 and 47 is expected to give null. The Password helper is not used here
  // because a string cannot be built from a null pointer.
  EXPECT_EQ(UIPasswordTextFieldGetPassword(field, 44), nullptr);
  EXPECT_EQ(DotRowCount(field), 3);
  // The ISO keyboard swaps two keys: one gives nothing on type 46, the other nothing on type 47.
  Press(kUsageNonUsBackslash);
  EXPECT_EQ(Password(field, 47), (std::u16string{u'a', u'z', u'a', tiny_layout::kHighHalf}));
  EXPECT_EQ(Password(field, 46), u"ayq");
  // The type 47 text has just grown to four characters, yet there are still three dots: they
  // follow type 46 alone. That key is also the one false in the list of length flags below.
  EXPECT_EQ(DotRowCount(field), 3);
  Press(kUsageGrave);
  EXPECT_EQ(Password(field, 46), (std::u16string{u'a', u'y', u'q', tiny_layout::kHighHalf}));
  EXPECT_EQ(DotRowCount(field), 4);
  // The callback hears every key; the length flag is set only while it runs after a count change.
  EXPECT_EQ(gLengthChanged, (std::vector<bool>{true, true, true, false, true}));
  EXPECT_FALSE(UIPasswordTextFieldLengthDidChange(field));
  // Index 4 is the end of the text and still valid: four dots of 6 pixels make 24. One past it
  // gives -1 and a line on the console.
  EXPECT_EQ(_UIPasswordTextField_WidthForCharactersUpToIndex(field, 4, false), 24);
  EXPECT_EQ(_UIPasswordTextField_WidthForCharactersUpToIndex(field, 5, false), -1);
  EXPECT_NE(Console().find("_UIPasswordTextField_WidthForCharactersUpToIndex (index:5 > textInputLength:4)"),
            std::string::npos);
}

TEST_F(PasswordFieldTest, AShippedLayoutGivesThreeDifferentTexts) {
  std::ifstream file(std::string(VELMAR_KEYBOARD_LAYOUT_DIR) + "/german.uchr", std::ios::binary);
  // Stops at a missing file, which would otherwise go on as an empty layout.
  ASSERT_TRUE(file);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EFIKeyboardLayout german = {bytes.data(), static_cast<UINT32>(bytes.size())};
  DUView *field = Make();
  ASSERT_EQ(UIPasswordSetKeyboardLayout(field, &german), 0u);
  UIPasswordTextFieldSetFocus(field, true);
  Press(kUsageGrave, 0x20);  // right shift
  Press(kUsageA);
  // With shift, this one key gives a different character on each of the three types, so a mix-up
  // between the texts would show.
  EXPECT_EQ(Password(field, 46), u">a");
  EXPECT_EQ(Password(field, 47), u"\u00b0a");
  EXPECT_EQ(Password(field, 45), u"\u00a6a");
  EXPECT_EQ(DotRowCount(field), 2);
}

TEST_F(PasswordFieldTest, CommandASelectsAllAndTheNextKeyReplacesTheText) {
  DUView *field = Make();
  UIPasswordTextFieldSetFocus(field, true);
  TypeAll({kUsageA, kUsageB});
  Press(kUsageS, kCommand);  // any other command chord does nothing
  EXPECT_FALSE(UIPasswordTextFieldRecord(field)->allSelected);
  Press(kUsageA, kCommand);
  EXPECT_TRUE(UIPasswordTextFieldRecord(field)->allSelected);
  EXPECT_EQ(Password(field, 46), u"ab");
  // Two typed letters, two calls: neither command chord reported a text change.
  EXPECT_EQ(gChanges, 2);
  // The selection spans the two dots (12 pixels); no cursor while selected.
  EXPECT_TRUE(Same(At(field, 5, 8), kSelection));
  // Dots are drawn over the selection. The first covers columns 0 to 3, so the selection shows in
  // the gap at 4 and 5, and it ends before column 12.
  EXPECT_TRUE(Same(At(field, 0, 8), kDot));
  EXPECT_FALSE(Same(At(field, 12, 8), kSelection));
  EXPECT_FALSE(Same(At(field, 12, 0), DUColor(100, 100, 100, 0)));
  Press(kUsageS);
  EXPECT_FALSE(UIPasswordTextFieldRecord(field)->allSelected);
  // The selection covers all three texts, so the new key must replace each of them and not just
  // the one shown as dots.
  for (UINT32 type : {46u, 47u, 45u}) EXPECT_EQ(Password(field, type), u"s");
  EXPECT_FALSE(Same(At(field, 5, 8), kSelection));
  // On type 47 the q key gives "a", so command-Q selects all as well.
  Press(kUsageQ, kCommand);
  EXPECT_TRUE(UIPasswordTextFieldRecord(field)->allSelected);
}

TEST_F(PasswordFieldTest, RecoveryKeyGroupsOfFourWithAutomaticDashes) {
  DUView *field = Make();
  UIPasswordTextFieldSetRecoveryKeyMode(field, true);
  UIPasswordTextFieldSetFocus(field, true);
  Press(kUsageA);  // lowercase is refused
  EXPECT_TRUE(UIPasswordTextFieldIsEmpty(field));
  Press(kUsage1);
  // Makes the letter keys give capitals, which this mode accepts, without touching the caps-lock
  // state.
  UIPasswordTextFieldSetForceCapsLock(field, true);
  TypeAll({kUsageA, kUsageB, kUsageS});
  // The digit and three letters complete a group of four, and the dash follows by itself.
  EXPECT_EQ(Password(field, 46), u"1ABS-");
  Press(kUsageBackspace);  // the dash goes with the character before it
  EXPECT_EQ(Password(field, 46), u"1AB");
  // A dash typed by hand is accepted after a group of only three.
  Press(kUsageMinus);
  Press(kUsageMinus);  // a dash after a dash is refused
  EXPECT_EQ(Password(field, 46), u"1AB-");
  UIPasswordTextFieldZeroOut(field);

  // The usages 0x04 to 0x1B are the 24 letters A to X, exactly six groups of four. With the five
  // dashes between them the text is 29 characters long, and no dash follows the last group.
  const UINT16 letters[] = {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                            0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B};
  for (UINT16 u : letters) Press(u);
  // Type 47 gives A for q, type 45 gives Q for a: the grouping is the same in all three.
  EXPECT_EQ(Password(field, 46), u"ABCD-EFGH-IJKL-MNOP-QRST-UVWX");
  EXPECT_EQ(Password(field, 47), u"ABCD-EFGH-IJKL-MNOP-ARST-UVWX");
  EXPECT_EQ(Password(field, 45), u"QBCD-EFGH-IJKL-MNOP-QRST-UVWX");
  // The dash key counts as printable too, so it is refused along with the letter and the digit.
  TypeAll({kUsageY, kUsage1, kUsageMinus});  // full: every printable key is refused
  EXPECT_EQ(Password(field, 46), u"ABCD-EFGH-IJKL-MNOP-QRST-UVWX");
  Press(kUsageBackspace);
  EXPECT_EQ(Password(field, 46), u"ABCD-EFGH-IJKL-MNOP-QRST-UVW");
  // Away from the end no dash is added or taken.
  Press(kUsageLeft);
  // The cursor now stands between V and W, so V goes and W stays.
  Press(kUsageBackspace);
  EXPECT_EQ(Password(field, 46), u"ABCD-EFGH-IJKL-MNOP-QRST-UW");
}

TEST_F(PasswordFieldTest, TheCursorBlinksOnTheVirtualClockAndTypingHoldsIt) {
  DUView *field = Make();
  // The cursor's colour. It is looked for on row 0, above the dots, so its column alone tells
  // where it stands.
  const DUPixel grey = DUColor(100, 100, 100, 0);
  EXPECT_FALSE(Same(At(field, 0, 0), grey));
  ASSERT_EQ(UIPasswordTextFieldSetFocus(field, true), 0u);
  EXPECT_TRUE(UIPasswordTextFieldHasFocus(field));
  EXPECT_TRUE(Same(At(field, 0, 0), grey));
  // The cursor changes every 575000 on the virtual clock. It is still shown at 574000, hidden at
  // 576000 and shown again at 1151000.
  Advance(574000);
  EXPECT_TRUE(Same(At(field, 0, 0), grey));
  Advance(2000);
  EXPECT_FALSE(Same(At(field, 0, 0), grey));
  Advance(575000);
  EXPECT_TRUE(Same(At(field, 0, 0), grey));
  // A key shows the cursor after the new character and starts the period again.
  Advance(400000);
  Press(kUsageA);
  // One dot is 6 wide, so the cursor after the first character stands at column 6.
  EXPECT_TRUE(Same(At(field, 6, 0), grey));
  // Without the restart the next change would come 174000 after the key, as the last one was at
  // 1150000 and the key came at 1551000. The cursor would then be hidden at this check.
  Advance(400000);
  EXPECT_TRUE(Same(At(field, 6, 0), grey));
  // Now 600000 have passed since the key, more than one period, so the cursor is hidden again.
  Advance(200000);
  EXPECT_FALSE(Same(At(field, 6, 0), grey));
  // Without focus: no cursor, no blink, no keys.
  ASSERT_EQ(UIPasswordTextFieldSetFocus(field, false), 0u);
  Advance(2000000);
  EXPECT_FALSE(Same(At(field, 6, 0), grey));
  // Without focus the field does not answer the key, so the dispatch reports it as not taken.
  EXPECT_FALSE(Press(kUsageB));
  EXPECT_EQ(Password(field, 46), u"a");
}

TEST_F(PasswordFieldTest, TheCapsLockSignShowsWhileFocusedAndCapsLockIsOn) {
  DUView *field = Make();
  // Looks one row inside the sign, which is 8 high and centred: (17 - 8) / 2 + 1 = 5.
  auto sign = [&] { return Same(At(field, kWidth - 16, (kHeight - 8) / 2 + 1), kCaps); };
  UIPasswordTextFieldSetFocus(field, true);
  EXPECT_FALSE(sign());
  ToggleCapsLock();
  // Checks that the event service really saw the key go down and up; the rest of the test depends
  // on it.
  ASSERT_TRUE(DUGetCapsLockState());
  Press(kUsageA);
  EXPECT_TRUE(sign());
  EXPECT_EQ(Password(field, 46), u"A");
  UIPasswordTextFieldSetFocus(field, false);
  EXPECT_FALSE(sign());
  UIPasswordTextFieldSetFocus(field, true);
  // The sign comes back with the focus alone, with no key typed in between.
  EXPECT_TRUE(sign());
  UIPasswordTextFieldSetForceCapsLock(field, true);
  Press(kUsageB);
  // Caps lock is still on here, but the forced state hides the sign while letters go on coming out
  // as capitals.
  EXPECT_FALSE(sign());
  UIPasswordTextFieldSetForceCapsLock(field, false);
  // The second toggle turns caps lock off, so with the forced state gone too the next letter is
  // lowercase. The final text shows the three cases in order: caps lock, forced, neither.
  ToggleCapsLock();
  Press(kUsageS);
  EXPECT_FALSE(sign());
  EXPECT_EQ(Password(field, 46), u"ABs");
}

TEST_F(PasswordFieldTest, ZeroOutWipesAllThreeTexts) {
  DUView *field = Make();
  UIPasswordTextFieldSetFocus(field, true);
  TypeAll({kUsageA, kUsageB, kUsageQ});
  UIPasswordTextField *f = UIPasswordTextFieldRecord(field);
  gChanges = 0;
  ASSERT_EQ(UIPasswordTextFieldZeroOut(field), 0u);
  // One wipe clears three texts but makes a single callback.
  EXPECT_EQ(gChanges, 1);
  // Compares every byte of each record, so lengths and positions must be zero as well as the
  // characters. The record and its text pointers stay in use after the wipe.
  for (EFITextInput *text : f->texts) {
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(text);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + sizeof(EFITextInput)), std::vector<uint8_t>(sizeof(EFITextInput), 0));
  }
  EXPECT_TRUE(UIPasswordTextFieldIsEmpty(field));
  EXPECT_EQ(DotRowCount(field), 0);
  // The placeholder shows again, its left 20 columns outside the field.
  EXPECT_TRUE(Same(At(field, 9, 8), kPlaceholder));
  // The placeholder is 30 wide with its left 20 columns cut off, so columns 0 to 9 of the field
  // show it and column 10 is the first without it.
  EXPECT_FALSE(Same(At(field, 10, 8), kPlaceholder));
  // The layout can change under the typed text.
  Press(kUsageA);
  EXPECT_EQ(UIPasswordSetKeyboardLayout(field, nullptr), 1u);
  EXPECT_NE(Console().find("keyboardLayout is NULL"), std::string::npos);
  std::vector<uint8_t> other = tiny_layout::Build();
  EFIKeyboardLayout otherLayout = tiny_layout::Over(other);
  // Replacing the layout keeps what was typed: the "a" from the old one stays in front of the "b"
  // from the new.
  EXPECT_EQ(UIPasswordSetKeyboardLayout(field, &otherLayout), 0u);
  Press(kUsageB);
  EXPECT_EQ(Password(field, 46), u"ab");
  // The other layout's bytes end with this test while the field lives until TearDown, so the
  // fixture's layout is put back.
  UIPasswordSetKeyboardLayout(field, &layout_);
  EXPECT_EQ(UIPasswordTextFieldZeroOut(nullptr), 1u);
  EXPECT_NE(Console().find("textField is nil"), std::string::npos);
}

TEST_F(PasswordFieldTest, GlyphsFromTheArchiveWithTheQuestionMarkFallback) {
  ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
  LWPixelBufferForgetDecoder();
  auto png = [](uint32_t colour, uint32_t width) {
    std::vector<uint32_t> pixels(width * 9, colour);
    return EncodePngBgrx(pixels.data(), width, 9, width);
  };
  // Glyphs are named by decimal character code: 65 is "A", and "_sel" marks its selected picture.
  // B has none, so it falls back to "?", which is narrower and has no selected picture.
  archiveBytes_ = BuildArchive({{"65.png", png(0xFF0000, 5)}, {"65_sel.png", png(0x00FF00, 5)}, {"?.png", png(0x0000FF, 3)}});
  ASSERT_EQ(ArchiveCreateWithData(archiveBytes_.data(), archiveBytes_.size(), &glyphs_), 0u);
  images_.glyphs = glyphs_;
  DUView *field = Make();
  UIPasswordTextFieldSetShowsCharacters(field, true);
  // Letters must be capitals to match 65.png; a lowercase "a" is 97 and would fall back to "?".
  UIPasswordTextFieldSetForceCapsLock(field, true);
  UIPasswordTextFieldSetFocus(field, true);
  TypeAll({kUsageA, kUsageB, kUsageA});
  // Each glyph counts with its own width: 5 + 3 + 5 = 13. They cover columns 0 to 4, 5 to 7 and 8
  // to 12, and the pixels checked below are the last column of each.
  EXPECT_EQ(_UIPasswordTextField_WidthForCharactersUpToIndex(field, 3, true), 13);
  const int y = (kHeight - 9) / 2 + 1;
  EXPECT_TRUE(Same(At(field, 4, y), DUColor(0xFF, 0, 0, 0)));
  EXPECT_TRUE(Same(At(field, 7, y), DUColor(0, 0, 0xFF, 0)));
  EXPECT_TRUE(Same(At(field, 12, y), DUColor(0xFF, 0, 0, 0)));
  EXPECT_TRUE(Same(At(field, 13, 0), DUColor(100, 100, 100, 0)));  // the cursor after them
  UIPasswordTextFieldSelectAll(field);
  EXPECT_TRUE(Same(At(field, 4, y), DUColor(0, 0xFF, 0, 0)));
  // With no selected picture of its own, the "?" keeps its normal one even when selected.
  EXPECT_TRUE(Same(At(field, 7, y), DUColor(0, 0, 0xFF, 0)));
}

TEST_F(PasswordFieldTest, TheFieldGoesWithItsGlyphCacheAndPixelsWiped) {
  ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
  LWPixelBufferForgetDecoder();
  std::vector<uint32_t> red(5 * 9, 0xFF0000);
  archiveBytes_ = BuildArchive({{"65.png", EncodePngBgrx(red.data(), 5, 9, 5)}, {"?.png", EncodePngBgrx(red.data(), 3, 9, 3)}});
  ASSERT_EQ(ArchiveCreateWithData(archiveBytes_.data(), archiveBytes_.size(), &glyphs_), 0u);
  images_.glyphs = glyphs_;
  DUView *field = Make();
  UIPasswordTextFieldSetRecoveryKeyMode(field, true);
  UIPasswordTextFieldSetShowsCharacters(field, true);
  UIPasswordTextFieldSetFocus(field, true);
  TypeAll({kUsageA, kUsageB, kUsageQ});
  // Notes the blocks in use before the removal, so that memory both taken and freed during it is
  // not judged.
  std::vector<void *> blocks;
  for (const simfw::PoolBlock &b : simfw::OutstandingPool()) blocks.push_back(b.address);
  // Read now because the record is gone once the field is destroyed.
  const void *cursor = UIPasswordTextFieldRecord(field)->cursor;
  // Started just before the removal, so the frees it records are those of the removal.
  FreeWatch watch;
  ASSERT_EQ(DUScreenRemoveView(screen_, field), EFI_SUCCESS);  // destroys the field
  // Everything the field held goes wiped: texts, record, pixels, the glyph cache and its pictures. Only the
  // view's own record (frame, flags) and the cursor's picture are not secret.
  int checked = 0;
  for (const auto &[block, zero] : watch.zeroed)
    if (block != field && block != cursor && std::find(blocks.begin(), blocks.end(), block) != blocks.end()) {
      EXPECT_TRUE(zero) << block;
      checked++;
    }
  // Without this floor the loop would also pass if it had matched no block at all.
  EXPECT_GE(checked, 5);
}

TEST_F(PasswordFieldTest, FocusOffTheScreenAndBadArguments) {
  DUView *field = Make(false);
  // Focusing a field that is on no screen still succeeds and sticks; the missing screen is only
  // reported on the console.
  EXPECT_EQ(UIPasswordTextFieldSetFocus(field, true), 0u);
  EXPECT_NE(Console().find("textField->screen is NULL"), std::string::npos);
  EXPECT_TRUE(UIPasswordTextFieldHasFocus(field));
  // There is no screen to dispatch through, so the key goes straight to the field with its full
  // code.
  UIPasswordTextFieldKeyDown(field, 0x7000 + kUsageA, 0);
  EXPECT_EQ(Password(field, 46), u"a");
  DUViewDestroy(field);
  DUView *none = nullptr;
  EXPECT_EQ(UIPasswordTextFieldCreate(&none, DURectMake(0, 0, 0, 17), &images_, &layout_, false), 1u);
  EXPECT_EQ(UIPasswordTextFieldCreate(nullptr, DURectMake(0, 0, 10, 17), &images_, &layout_, false), 1u);
  EXPECT_EQ(UIPasswordSetKeyboardLayout(nullptr, &layout_), 1u);
  EXPECT_NE(Console().find("textField is NULL"), std::string::npos);
}

}  // namespace
