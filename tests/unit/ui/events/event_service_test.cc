// The event service: which copy is used, and the loader's own polling of pointer devices and the key state.
#include <vector>

#include "platform/key_state.h"
#include "sim/event_protocol.h"
#include "sim/key_state_script.h"
#include "sim/pointer_devices.h"
#include "ui/events/key_translation.h"
#include "unit/ui/ui_machine.h"

namespace {

struct Seen {
  UINT32 kind;
  UINT64 data;
  UINT32 modifiers;
  INT32 x, y;
  EFI_INPUT_KEY key;
  UINT16 usage;
  uint64_t at_us;
};

std::vector<Seen> gSeen;

VOID EFIAPI Recorder(InputEvent *event, VOID *) {
  Seen s = {event->Kind, event->Data, event->Modifiers, event->X, event->Y, {0, 0}, 0, simfw::NowUs()};
  if (event->Kind & 0xFF00 && event->Kind != kInputEventModifiersPressed && event->Kind != kInputEventModifiersReleased) {
    const InputEventKey *key = reinterpret_cast<const InputEventKey *>(event->Data);
    s.key = key->Key;
    s.usage = key->Usage;
    EXPECT_EQ(key->Count, 1);
  }
  gSeen.push_back(s);
}

std::vector<Seen> OfKind(UINT32 kind) {
  std::vector<Seen> out;
  for (const Seen &s : gSeen)
    if (s.kind == kind) out.push_back(s);
  return out;
}

class EventServiceTest : public UiMachine {
 protected:
  void SetUp() override {
    UiMachine::SetUp();
    gSeen.clear();
  }
  // The loader's own service with one device and the live key state; polling starts with the registration.
  void StartOwnService(uint64_t resolution = 1) {
    ASSERT_EQ(simfw::InstallFirmwareEventProtocol(6), EFI_SUCCESS);
    device_ = simfw::InstallPointerDevice(resolution, resolution);
    ASSERT_EQ(simfw::InstallScriptedKeyState(), EFI_SUCCESS);
    ASSERT_EQ(InstallEventService(simfw::FirmwareImageHandle()), EFI_SUCCESS);
    ASSERT_TRUE(EventServiceIsOwn());
    ASSERT_EQ(GetEventService()->RegisterHandler(0xFFFFFFFF, Recorder, &handle_, nullptr), EFI_SUCCESS);
    start_us_ = simfw::NowUs();
  }
  // A moment just after the n-th pointer tick (2 ms) or keyboard tick (10 ms) since polling started.
  uint64_t PointerTick(uint64_t n) { return start_us_ + n * 2000 + 1 - 2000; }
  uint64_t KeyboardTick(uint64_t n) { return start_us_ + n * 10000 + 1 - 10000; }
  void RunUntil(uint64_t us) { simfw::AdvanceUs(us - simfw::NowUs()); }
  void SetCursor(INT32 x, INT32 y) {
    ORVEL_EVENT_POINT p = {x, y};
    ASSERT_EQ(GetEventService()->SetCursorPosition(&p), EFI_SUCCESS);
  }

  EFI_HANDLE device_ = nullptr;
  ORVEL_EVENT_HANDLE handle_ = nullptr;
  uint64_t start_us_ = 0;
};

TEST_F(EventServiceTest, TheFirmwareCopyIsUsedFromRevision7) {
  ASSERT_EQ(simfw::InstallFirmwareEventProtocol(7), EFI_SUCCESS);
  ASSERT_EQ(InstallEventService(simfw::FirmwareImageHandle()), EFI_SUCCESS);
  EXPECT_FALSE(EventServiceIsOwn());
  EXPECT_EQ(GetEventService()->Revision, 7u);
  ASSERT_EQ(GetEventService()->RegisterHandler(kInputEventKeyStroke, Recorder, &handle_, nullptr), EFI_SUCCESS);
  simfw::SendFirmwareEvent({{}, kInputEventKeyPressed, 0, 0, 0, 0});
  InputEventKey key = {1, {0, u'q'}, 0x7014, 0};
  simfw::SendFirmwareEvent({{}, kInputEventKeyStroke, reinterpret_cast<UINT64>(&key), 0, 0, 0});
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].key.UnicodeChar, u'q');
}

TEST_F(EventServiceTest, AnOlderCopyGetsTheLoadersOwnAndNoneIsPassedOn) {
  EXPECT_EQ(InstallEventService(simfw::FirmwareImageHandle()), EFI_NOT_FOUND);
  EXPECT_EQ(GetEventService(), nullptr);
  ASSERT_EQ(simfw::InstallFirmwareEventProtocol(6), EFI_SUCCESS);
  ASSERT_EQ(InstallEventService(simfw::FirmwareImageHandle()), EFI_SUCCESS);
  EXPECT_TRUE(EventServiceIsOwn());
  EXPECT_EQ(GetEventService()->Revision, 7u);
  EXPECT_EQ(simfw::LoadedImage(simfw::FirmwareImageHandle())->Unload, RemoveEventService);
  ORVEL_EVENT_HANDLE h = nullptr;
  EXPECT_EQ(GetEventService()->RegisterHandler(0, Recorder, &h, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetEventService()->RegisterHandler(1, nullptr, &h, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetEventService()->RegisterHandler(1, Recorder, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ORVEL_EVENT_POINT outside = {1024, 10};
  EXPECT_EQ(GetEventService()->SetCursorPosition(&outside), EFI_INVALID_PARAMETER);
}

TEST_F(EventServiceTest, ClickDoubleClickAndThePlainClickAfterIt) {
  StartOwnService();
  SetCursor(200, 200);
  // Three press-release pairs 70 ticks long, each 300 ticks after the previous one.
  std::vector<simfw::PointerStep> steps;
  for (uint64_t n : {10, 310, 610}) {
    steps.push_back({PointerTick(n), 0, 0, true, false});
    steps.push_back({PointerTick(n + 70), 0, 0, false, false});
  }
  simfw::ScriptPointer(device_, steps);
  RunUntil(PointerTick(700));
  std::vector<UINT64> buttons;
  for (const Seen &s : OfKind(kInputEventPointerButton)) buttons.push_back(s.data);
  const UINT64 L = kInputButtonLeft;
  EXPECT_EQ(buttons, (std::vector<UINT64>{L | kInputActionDown, L | kInputActionUp, L | kInputActionClick,
                                          L | kInputActionDown, L | kInputActionUp, L | kInputActionDoubleClick,
                                          L | kInputActionDown, L | kInputActionUp, L | kInputActionClick}));
  for (const Seen &s : OfKind(kInputEventPointerButton)) EXPECT_EQ(std::make_pair(s.x, s.y), std::make_pair(200, 200));
}

TEST_F(EventServiceTest, LongOrWanderingPressesAreNoClicks) {
  StartOwnService();
  SetCursor(300, 300);
  simfw::ScriptPointer(device_, {{PointerTick(10), 0, 0, false, true},
                                 {PointerTick(85), 0, 0, false, false},  // held 75 ticks
                                 {PointerTick(100), 0, 0, false, true},
                                 {PointerTick(110), 3, 0, false, true},  // moves 6 pixels
                                 {PointerTick(120), 0, 0, false, false}});
  RunUntil(PointerTick(200));
  std::vector<UINT64> buttons;
  for (const Seen &s : OfKind(kInputEventPointerButton)) buttons.push_back(s.data);
  const UINT64 R = kInputButtonRight;
  EXPECT_EQ(buttons, (std::vector<UINT64>{R | kInputActionDown, R | kInputActionUp, R | kInputActionDown, R | kInputActionUp}));
}

TEST_F(EventServiceTest, MovementIsAcceleratedScaledAndClamped) {
  struct Row {
    uint64_t resolution;
    INT32 startX, startY;
    int32_t dx, dy;
    INT32 x, y;
  } rows[] = {
      {1, 100, 100, 40, 0, 340, 100},    // 40 counts x 6
      {1, 900, 700, 40, 40, 1024, 768},  // clamped at the edge
      {1, 10, 10, -40, -3, 0, 4},        // clamped at 0; 3 counts x 2
      {2, 100, 100, 10, 1, 120, 101},    // 10 x 4 / 2; 1 / 2 still moves one pixel
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.dx);
    TearDown();
    SetUp();
    StartOwnService(row.resolution);
    SetCursor(row.startX, row.startY);
    simfw::ScriptPointer(device_, {{PointerTick(5), row.dx, row.dy, false, false}});
    RunUntil(PointerTick(20));
    std::vector<Seen> moves = OfKind(kInputEventPointerMoved);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].data, kInputPointerMove);
    EXPECT_EQ(moves[0].x, row.x);
    EXPECT_EQ(moves[0].y, row.y);
  }
}

TEST_F(EventServiceTest, AHeldKeyStrikesAtOnceThenRepeatsAfterHalfASecond) {
  StartOwnService();
  // Held for exactly 60 keyboard ticks.
  simfw::ScriptKeyState({{KeyboardTick(3), 0, {0x04}}, {KeyboardTick(63), 0, {}}});
  RunUntil(KeyboardTick(100));
  std::vector<uint64_t> strokes;
  for (const Seen &s : OfKind(kInputEventKeyStroke)) {
    strokes.push_back((s.at_us - KeyboardTick(3)) / 10000);
    EXPECT_EQ(s.key.UnicodeChar, u'a');
    EXPECT_EQ(s.usage, 0x7004);
  }
  EXPECT_EQ(strokes, (std::vector<uint64_t>{0, 50, 55}));
  EXPECT_EQ(OfKind(kInputEventKeyPressed).size(), 1u);
}

TEST_F(EventServiceTest, CapsLockWithShift) {
  StartOwnService();
  const UINT16 shift = kModifierLeftShift;
  simfw::ScriptKeyState({{KeyboardTick(2), 0, {0x39}},  // caps lock pressed and released
                         {KeyboardTick(4), 0, {}},
                         {KeyboardTick(6), shift, {0x04}},  // shift + a
                         {KeyboardTick(8), shift, {}},
                         {KeyboardTick(10), shift, {0x1E}},  // shift + 1
                         {KeyboardTick(12), 0, {}},
                         {KeyboardTick(14), 0, {0x1E}},  // 1 alone
                         {KeyboardTick(16), 0, {}}});
  RunUntil(KeyboardTick(20));
  BOOLEAN caps = false;
  ASSERT_EQ(GetEventService()->IsCapsLockOn(&caps), EFI_SUCCESS);
  EXPECT_TRUE(caps);
  std::u16string strokes, presses;
  std::vector<UINT32> pressModifiers;
  for (const Seen &s : OfKind(kInputEventKeyStroke))
    if (s.key.UnicodeChar) strokes += s.key.UnicodeChar;
  for (const Seen &s : OfKind(kInputEventKeyPressed))
    if (s.key.UnicodeChar) {
      presses += s.key.UnicodeChar;
      pressModifiers.push_back(s.modifiers);
    }
  EXPECT_EQ(strokes, u"a!1");
  // Presses under caps lock carry both shift bits, so every key takes its shifted form.
  EXPECT_EQ(presses, u"A!!");
  EXPECT_EQ(pressModifiers, (std::vector<UINT32>{0x22, 0x22, 0x22}));
  std::vector<std::pair<UINT32, UINT32>> modifierEvents;
  for (const Seen &s : gSeen)
    if (s.kind == kInputEventModifiersPressed || s.kind == kInputEventModifiersReleased)
      modifierEvents.push_back({s.kind, s.modifiers});
  // Shift stays down from tick 6 to tick 12: one press and one release of its bit.
  EXPECT_EQ(modifierEvents, (std::vector<std::pair<UINT32, UINT32>>{{kInputEventModifiersPressed, shift},
                                                                    {kInputEventModifiersReleased, shift}}));
}

TEST_F(EventServiceTest, TranslationTable) {
  EXPECT_EQ(KeyTranslationTableSize(), 91u);
  struct Row {
    UINT16 usage;
    BOOLEAN shifted;
    UINT16 scan;
    CHAR16 character;
  } rows[] = {
      {0x7004, false, 0, u'a'},   {0x701D, true, 0, u'Z'},    {0x7027, true, 0, u')'},    {0x7028, false, 0, 13},
      {0x7029, false, 0x17, 0},   {0x702A, false, 0, 8},      {0x702B, false, 0, 9},      {0x702C, true, 0, 32},
      {0x7038, true, 0, u'?'},    {0x703A, false, 0x0B, 0},   {0x7045, false, 0x16, 0},   {0x7049, false, 7, 0},
      {0x704A, false, 5, 0},      {0x704B, false, 9, 0},      {0x704C, false, 8, 0},      {0x704D, false, 6, 0},
      {0x704E, false, 0x0A, 0},   {0x704F, false, 3, 0},      {0x7050, false, 4, 0},      {0x7051, false, 2, 0},
      {0x7052, false, 1, 0},      {0x7058, false, 0, 13},     {0x7059, true, 0, u'1'},    {0x7063, false, 0, u'.'},
      {0x7039, false, 0, 0},      {0x70E1, false, 0, 0},      {0x0704, false, 0, u'a'},
  };
  for (const Row &row : rows) {
    EFI_INPUT_KEY key = KeyTranslate(row.usage, row.shifted);
    EXPECT_EQ(key.ScanCode, row.scan) << std::hex << row.usage;
    EXPECT_EQ(key.UnicodeChar, row.character) << std::hex << row.usage;
  }
}

TEST_F(EventServiceTest, PollingStopsWithTheLastHandlerAndOnAnUnsupportedDevice) {
  StartOwnService();
  RunUntil(PointerTick(10));
  uint64_t reads = simfw::PointerReads(device_);
  EXPECT_GE(reads, 9u);
  EXPECT_EQ(GetEventService()->UnregisterHandler(handle_), EFI_SUCCESS);
  EXPECT_EQ(GetEventService()->UnregisterHandler(handle_), EFI_SUCCESS);  // still known until the next dispatch
  RunUntil(PointerTick(40));
  EXPECT_EQ(simfw::PointerReads(device_), reads);
  uint64_t keyReads = simfw::KeyStateReads();

  ASSERT_EQ(GetEventService()->RegisterHandler(0xFFFFFFFF, Recorder, &handle_, nullptr), EFI_SUCCESS);
  RunUntil(simfw::NowUs() + 20000);
  EXPECT_GT(simfw::KeyStateReads(), keyReads);
  simfw::SetPointerUnsupported(device_, true);
  RunUntil(simfw::NowUs() + 10000);
  reads = simfw::PointerReads(device_);
  RunUntil(simfw::NowUs() + 20000);
  EXPECT_EQ(simfw::PointerReads(device_), reads);
}

TEST_F(EventServiceTest, DevicesAddedLaterAreFound) {
  StartOwnService();
  SetCursor(50, 50);
  EFI_HANDLE second = simfw::InstallPointerDevice(1, 1);
  simfw::ScriptPointer(second, {{PointerTick(10), 1, 0, false, false}});
  RunUntil(PointerTick(20));
  ASSERT_EQ(OfKind(kInputEventPointerMoved).size(), 1u);
  EXPECT_EQ(OfKind(kInputEventPointerMoved)[0].x, 51);
  simfw::RemovePointerDevice(device_);
  simfw::ScriptPointer(second, {{PointerTick(30), 2, 0, false, false}});
  RunUntil(PointerTick(40));
  EXPECT_EQ(OfKind(kInputEventPointerMoved).back().x, 55);
}

}  // namespace
