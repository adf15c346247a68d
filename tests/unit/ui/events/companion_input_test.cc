// What the companion gives the loader on standard firmware: a key state fed by the extended text input, an
// event protocol too old to use, and absolute pointers bridged to simple ones; checked through the loader's
// own event service on the virtual clock.
#include <deque>
#include <vector>

#include "common/event_protocol_stub.h"
#include "common/live_key_state.h"
#include "common/maker_protocols.h"
#include "common/pointer_bridge.h"
#include "common/usb_tablet.h"
#include "unit/ui/ui_machine.h"

namespace {

struct TimedKey {
  uint64_t at_us;
  EFI_KEY_DATA data;
};

// An extended text input whose strokes arrive at scripted moments.
struct FakeTextInput {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL protocol;
  std::deque<TimedKey> keys;
};
FakeTextInput gInput;

EFI_STATUS EFIAPI FakeReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *data) {
  if (gInput.keys.empty() || gInput.keys.front().at_us > simfw::NowUs()) return EFI_NOT_READY;
  *data = gInput.keys.front().data;
  gInput.keys.pop_front();
  return EFI_SUCCESS;
}

struct TimedPosition {
  uint64_t at_us;
  UINT64 x, y;
  UINT32 buttons;
};

// An absolute pointer on axes 0..0x7FFF, reporting each scripted position once it is due.
struct FakeTablet {
  EFI_ABSOLUTE_POINTER_PROTOCOL protocol;
  EFI_ABSOLUTE_POINTER_MODE mode;
  std::deque<TimedPosition> steps;
};
FakeTablet gTablet;

EFI_STATUS EFIAPI FakeTabletReset(EFI_ABSOLUTE_POINTER_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI FakeTabletGetState(EFI_ABSOLUTE_POINTER_PROTOCOL *, EFI_ABSOLUTE_POINTER_STATE *state) {
  if (gTablet.steps.empty() || gTablet.steps.front().at_us > simfw::NowUs()) return EFI_NOT_READY;
  const TimedPosition &p = gTablet.steps.front();
  *state = {p.x, p.y, 0, p.buttons};
  gTablet.steps.pop_front();
  return EFI_SUCCESS;
}

struct Seen {
  UINT32 kind;
  UINT64 data;
  UINT32 modifiers;
  INT32 x, y;
  CHAR16 character;
  UINT16 usage;
};
std::vector<Seen> gSeen;

VOID EFIAPI Record(InputEvent *event, VOID *) {
  Seen s = {event->Kind, event->Data, event->Modifiers, event->X, event->Y, 0, 0};
  if (event->Kind == kInputEventKeyStroke || event->Kind == kInputEventKeyPressed) {
    const InputEventKey *key = reinterpret_cast<const InputEventKey *>(event->Data);
    s.character = key->Key.UnicodeChar;
    s.usage = key->Usage;
  }
  gSeen.push_back(s);
}

std::vector<Seen> OfKind(UINT32 kind) {
  std::vector<Seen> out;
  for (const Seen &s : gSeen)
    if (s.kind == kind) out.push_back(s);
  return out;
}

EFI_KEY_DATA Char(CHAR16 c, UINT32 shift = 0) { return {{SCAN_NULL, c}, {shift, 0}}; }

class CompanionInputTest : public UiMachine {
 protected:
  void SetUp() override {
    UiMachine::SetUp();
    gSeen.clear();
    gInput = {};
    gInput.protocol.ReadKeyStrokeEx = FakeReadKeyStrokeEx;
    gTablet = {};
    gTablet.protocol = {FakeTabletReset, FakeTabletGetState, nullptr, &gTablet.mode};
    gTablet.mode.AbsoluteMaxX = gTablet.mode.AbsoluteMaxY = 0x7FFF;
  }
  // The companion's protocols, then the loader's service with one recorder.
  void Start(std::vector<UINT16> startKeys = {}, UINT16 startModifiers = 0, bool tablet = false) {
    EFI_BOOT_SERVICES *bs = simfw::BootServices();
    ASSERT_EQ(InstallKeyState(bs, startModifiers, startKeys.data(), startKeys.size()), EFI_SUCCESS);
    ASSERT_EQ(InstallLiveKeyState(bs, &gInput.protocol), EFI_SUCCESS);
    ASSERT_EQ(InstallEventProtocolStub(bs), EFI_SUCCESS);
    if (tablet) {
      EFI_HANDLE handle = nullptr;
      ASSERT_EQ(bs->InstallProtocolInterface(&handle, &EFI_ABSOLUTE_POINTER_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &gTablet.protocol),
                EFI_SUCCESS);
      UINTN bridged = 0;
      ASSERT_EQ(InstallPointerBridges(bs, &bridged), EFI_SUCCESS);
      ASSERT_EQ(bridged, 1u);
    }
    ASSERT_EQ(InstallEventService(simfw::FirmwareImageHandle()), EFI_SUCCESS);
    ASSERT_TRUE(EventServiceIsOwn());
    ORVEL_EVENT_HANDLE handle = nullptr;
    ASSERT_EQ(GetEventService()->RegisterHandler(0xFFFFFFFF, Record, &handle, nullptr), EFI_SUCCESS);
    start_us_ = simfw::NowUs();
  }
  uint64_t Ms(uint64_t ms) { return start_us_ + ms * 1000; }
  void RunUntilMs(uint64_t ms) { simfw::AdvanceUs(Ms(ms) - simfw::NowUs()); }
  static UINT16 LiveModifiers(UINTN *count) {
    ORVEL_KEY_STATE_PROTOCOL *keys = nullptr;
    EXPECT_EQ(simfw::BootServices()->LocateProtocol(&gOrvelKeyStateProtocolGuid, nullptr, reinterpret_cast<void **>(&keys)),
              EFI_SUCCESS);
    UINT16 modifiers = 0;
    UINT16 buffer[32];
    *count = 32;
    EXPECT_EQ(keys->ReadKeyState(&modifiers, count, buffer), EFI_SUCCESS);
    return modifiers;
  }

  uint64_t start_us_ = 0;
};

}  // namespace

TEST(KeyDataToUsage, UsEfiKeysBecomeUsagesAndModifierBits) {
  constexpr UINT32 V = EFI_SHIFT_STATE_VALID;
  struct Row {
    const char *label;
    EFI_KEY_DATA data;
    bool known;
    UINT16 usage, modifiers;
  } rows[] = {
      {"letter", Char(u'a'), true, 0x7004, 0},
      {"capital without shift state", Char(u'A'), true, 0x7004, kModifierLeftShift},
      {"capital with right shift", Char(u'A', V | EFI_RIGHT_SHIFT_PRESSED), true, 0x7004, kModifierRightShift},
      {"shifted digit", Char(u'!'), true, 0x701E, kModifierLeftShift},
      {"zero", Char(u'0'), true, 0x7027, 0},
      {"slash", Char(u'/'), true, 0x7038, 0},
      {"question mark", Char(u'?'), true, 0x7038, kModifierLeftShift},
      {"return", Char(u'\r'), true, 0x7028, 0},
      {"backspace", Char(u'\b'), true, 0x702A, 0},
      {"space with alt and command", Char(u' ', V | EFI_LEFT_ALT_PRESSED | EFI_LEFT_LOGO_PRESSED), true, 0x702C,
       kModifierLeftAlt | kModifierLeftCommand},
      {"escape", {{SCAN_ESC, 0}, {0, 0}}, true, 0x7029, 0},
      {"F12", {{SCAN_F12, 0}, {0, 0}}, true, 0x7045, 0},
      {"up arrow with right control", {{SCAN_UP, 0}, {V | EFI_RIGHT_CONTROL_PRESSED, 0}}, true, 0x7052,
       kModifierRightControl},
      {"folded control-c", Char(3), true, 0x7006, kModifierLeftControl},
      {"control-c with state", Char(u'c', V | EFI_LEFT_CONTROL_PRESSED), true, 0x7006, kModifierLeftControl},
      {"shift state without the valid bit", Char(u'a', EFI_LEFT_SHIFT_PRESSED), true, 0x7004, 0},
      {"modifiers alone", Char(0, V | EFI_LEFT_SHIFT_PRESSED | EFI_RIGHT_ALT_PRESSED), true, 0,
       kModifierLeftShift | kModifierRightAlt},
      {"nothing", Char(0, V), false, 0, 0},
      {"not on a US keyboard", Char(u'\u00e9'), false, 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    UINT16 usage = 0xFFFF, modifiers = 0xFFFF;
    EXPECT_EQ(KeyDataToUsage(&row.data, &usage, &modifiers), row.known);
    if (row.known) {
      EXPECT_EQ(usage, row.usage);
      EXPECT_EQ(modifiers, row.modifiers);
    }
  }
}

TEST_F(CompanionInputTest, StartKeysLastUntilTheFirstStrokeThenStrokesBecomeKeyEvents) {
  gInput.keys = {{Ms(200), Char(u'q')}, {Ms(400), Char(u'Q')}};
  Start({KeyUsage(0x15)}, kModifierLeftCommand);  // command-R held at start
  RunUntilMs(150);
  std::vector<Seen> pressed = OfKind(kInputEventKeyPressed);
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0].usage, 0x7015);
  EXPECT_EQ(pressed[0].modifiers, kModifierLeftCommand);
  RunUntilMs(600);
  std::vector<Seen> strokes = OfKind(kInputEventKeyStroke);
  ASSERT_EQ(strokes.size(), 3u);  // r, q, Q: each held far shorter than the repeat delay
  EXPECT_EQ(strokes[1].character, u'q');
  EXPECT_EQ(strokes[2].character, u'Q');
  EXPECT_EQ(strokes[2].modifiers, kModifierLeftShift);
  EXPECT_EQ(OfKind(kInputEventModifiersReleased).size(), 2u);  // command at the first stroke, shift after Q
  UINTN held = 0;
  EXPECT_EQ(LiveModifiers(&held), 0);
  EXPECT_EQ(held, 0u);
}

TEST_F(CompanionInputTest, TheSameKeyTwiceIsTwoStrokesAndTheKeyboardsRepeatOneHeldKey) {
  // Two separate taps of l, then x held: the keyboard repeats it every 31 ms from 500 ms on.
  gInput.keys = {{Ms(100), Char(u'l')}, {Ms(180), Char(u'l')}, {Ms(300), Char(u'x')}};
  for (uint64_t t = 800; t < 1600; t += 31) gInput.keys.push_back({Ms(t), Char(u'x')});
  Start();
  RunUntilMs(2000);
  std::vector<char16_t> pressed;
  for (const Seen &s : OfKind(kInputEventKeyPressed)) pressed.push_back(s.character);
  EXPECT_EQ(pressed, (std::vector<char16_t>{u'l', u'l', u'x', u'x'}));  // x: the tap, then the held stretch
  size_t xStrokes = 0;
  for (const Seen &s : OfKind(kInputEventKeyStroke)) xStrokes += s.character == u'x';
  // The held stretch lasts about 830 ms: the tap, its first stroke, then the loader's own repeat every 50 ms
  // from half a second on (7 more); a gap between the keyboard's repeats would start the delay again.
  EXPECT_GE(xStrokes, 1u + 1u + 6u);
  EXPECT_LE(xStrokes, 1u + 1u + 8u);
}

TEST_F(CompanionInputTest, KeysBeyondTheSlotsWaitAndASmallBufferIsTold) {
  const char16_t *typed = u"abcdefghij";  // ten keys in one burst, two more than the slots
  for (int i = 0; typed[i]; i++) gInput.keys.push_back({0, Char(typed[i])});
  EFI_BOOT_SERVICES *bs = simfw::BootServices();
  ASSERT_EQ(InstallLiveKeyState(bs, &gInput.protocol), EFI_SUCCESS);
  ORVEL_KEY_STATE_PROTOCOL *keys = LiveKeyStateProtocol();
  UINT16 modifiers = 0, buffer[16] = {};
  UINTN count = 4;
  EXPECT_EQ(keys->ReadKeyState(&modifiers, &count, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, kLiveKeySlots);
  count = 16;
  EXPECT_EQ(keys->ReadKeyState(&modifiers, &count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(keys->ReadKeyState(&modifiers, &count, buffer), EFI_SUCCESS);
  EXPECT_EQ(count, kLiveKeySlots);
  EXPECT_EQ(buffer[0], 0x7004);
  simfw::AdvanceUs(kLiveKeyHoldTime / 10 + 1000);
  count = 16;
  EXPECT_EQ(keys->ReadKeyState(&modifiers, &count, buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], 0x700C);  // i
  EXPECT_EQ(buffer[1], 0x700D);  // j
}

TEST_F(CompanionInputTest, TabletPositionsBecomeExactPixelsWhereverTheLoaderPutItsPointer) {
  // 0x7FFF spans the 1024 x 768 screen: x = p * 1023 / 0x7FFF rounded.
  gTablet.steps = {{Ms(50), 0x4000, 0x2000, 0},  // (512, 192)
                   {Ms(100), 0x4000, 0x2000, EFI_ABSP_TouchActive},
                   {Ms(150), 0x4000, 0x2000, 0},
                   {Ms(300), 0x7FFF, 0x7FFF, 0},   // the far corner
                   {Ms(400), 0x0010, 0x0000, EFI_ABS_AltActive}};  // (0, 0), right button
  Start({}, 0, true);
  ORVEL_EVENT_POINT elsewhere = {900, 700};
  ASSERT_EQ(GetEventService()->SetCursorPosition(&elsewhere), EFI_SUCCESS);
  RunUntilMs(500);
  std::vector<Seen> moves = OfKind(kInputEventPointerMoved);
  ASSERT_FALSE(moves.empty());
  std::vector<std::pair<INT32, INT32>> places;
  for (const Seen &s : OfKind(kInputEventPointerButton)) places.push_back({s.x, s.y});
  std::vector<UINT64> buttons;
  for (const Seen &s : OfKind(kInputEventPointerButton)) buttons.push_back(s.data);
  const UINT64 L = kInputButtonLeft, R = kInputButtonRight;
  EXPECT_EQ(buttons, (std::vector<UINT64>{L | kInputActionDown, L | kInputActionUp, L | kInputActionClick,
                                          R | kInputActionDown}));
  EXPECT_EQ(places, (std::vector<std::pair<INT32, INT32>>{{512, 192}, {512, 192}, {512, 192}, {0, 0}}));
  bool corner = false;
  for (const Seen &s : moves) corner |= s.x == 1023 && s.y == 767;
  EXPECT_TRUE(corner);
}

namespace {

// A tablet's report: three buttons and five bits of padding, 16-bit absolute X and Y on 0..0x7FFF, a relative wheel.
const std::vector<UINT8> kTabletDescriptor = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,  // generic desktop, mouse, pointer
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,  // buttons
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01,                                                              // padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xFF, 0x7F, 0x35, 0x00, 0x46, 0xFF, 0x7F,
    0x75, 0x10, 0x95, 0x02, 0x81, 0x02,                                                              // X, Y absolute
    0x05, 0x01, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06,              // wheel
    0xC0, 0xC0};

std::vector<UINT8> WithReportId(std::vector<UINT8> d, UINT8 id) {
  d.insert(d.begin() + 6, {0x85, id});
  return d;
}

}  // namespace

TEST(HidPointerLayout, AbsoluteAxesAndButtonsAreFoundAndRead) {
  HidPointerLayout layout;
  ASSERT_EQ(HidFindAbsolutePointer(kTabletDescriptor.data(), kTabletDescriptor.size(), &layout), EFI_SUCCESS);
  EXPECT_EQ(layout.reportId, 0);
  EXPECT_EQ(layout.x.offset, 8u);
  EXPECT_EQ(layout.y.offset, 24u);
  EXPECT_EQ(layout.maxX, 0x7FFF);
  EXPECT_EQ(layout.reportBits, 48u);
  const UINT8 report[] = {0x03, 0x34, 0x12, 0xFF, 0x7F, 0x00};  // both buttons, x 0x1234, y at its maximum
  EFI_ABSOLUTE_POINTER_STATE state;
  ASSERT_TRUE(HidReadPointerReport(&layout, report, sizeof(report), &state));
  EXPECT_EQ(state.CurrentX, 0x1234u);
  EXPECT_EQ(state.CurrentY, 0x7FFFu);
  EXPECT_EQ(state.ActiveButtons, EFI_ABSP_TouchActive | EFI_ABS_AltActive);
  EXPECT_FALSE(HidReadPointerReport(&layout, report, 4, &state));  // Y cut off

  std::vector<UINT8> tagged = WithReportId(kTabletDescriptor, 2);
  ASSERT_EQ(HidFindAbsolutePointer(tagged.data(), tagged.size(), &layout), EFI_SUCCESS);
  EXPECT_EQ(layout.reportId, 2);
  const UINT8 second[] = {0x02, 0x01, 0x10, 0x00, 0x20, 0x00, 0x00};
  const UINT8 other[] = {0x03, 0x01, 0x10, 0x00, 0x20, 0x00, 0x00};
  ASSERT_TRUE(HidReadPointerReport(&layout, second, sizeof(second), &state));
  EXPECT_EQ(state.CurrentX, 0x10u);
  EXPECT_EQ(state.CurrentY, 0x20u);
  EXPECT_EQ(state.ActiveButtons, EFI_ABSP_TouchActive);
  EXPECT_FALSE(HidReadPointerReport(&layout, other, sizeof(other), &state));
}

TEST(HidPointerLayout, RelativeMiceAndBrokenDescriptorsAreRefused) {
  std::vector<UINT8> relative = kTabletDescriptor;
  relative[53] = 0x06;  // X and Y input: data, variable, relative
  std::vector<UINT8> longItem = {0xFE, 0x10, 0x00};  // a long item claiming 16 bytes that are not there
  struct Row {
    const char *label;
    std::vector<UINT8> descriptor;
    EFI_STATUS status;
  } rows[] = {
      {"relative axes", relative, EFI_UNSUPPORTED},
      {"cut inside an item", {kTabletDescriptor.begin(), kTabletDescriptor.begin() + 42}, EFI_INVALID_PARAMETER},
      {"long item past the end", longItem, EFI_INVALID_PARAMETER},
      {"no pointer at all", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0}, EFI_UNSUPPORTED},  // a keyboard collection
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    HidPointerLayout layout;
    EXPECT_EQ(HidFindAbsolutePointer(row.descriptor.data(), row.descriptor.size(), &layout), row.status);
  }
}
