// The keyboard center: firmware key notifications through the event protocol, dispatched in the run loop to
// the action slots.
#include <string>
#include <vector>

#include "sim/event_protocol.h"
#include "ui/events/keyboard_center.h"
#include "unit/ui/ui_machine.h"

namespace {

struct Call {
  int slot;
  UINT16 keyCode;
  UINT16 modifiers;
  BOOLEAN keyDown;
  bool operator==(const Call &) const = default;
};
std::vector<Call> gCalls;

template <int Slot>
UINTN Record(KeyboardCenter *, KeyEvent *event) {
  gCalls.push_back({Slot, event->keyCode, event->modifiers, event->keyDown});
  return 0;
}

constexpr int kAfter = kKeyboardActionAfterEveryKey;

UINT64 ExitNow(RunLoop *, UINT64, UINT64) {
  RunLoopExit();
  return 0;
}

class KeyboardCenterTest : public UiMachine {
 protected:
  bool WithDisplay() override { return false; }
  void SetUp() override {
    UiMachine::SetUp();
    gCalls.clear();
    ASSERT_EQ(simfw::InstallFirmwareEventProtocol(7), EFI_SUCCESS);
    ASSERT_EQ(InstallEventService(simfw::FirmwareImageHandle()), EFI_SUCCESS);
    ASSERT_EQ(KeyboardCenterCreate(&center_, this), 0u);
    FillAll();
  }
  void TearDown() override {
    KeyboardCenterDestroy(center_);
    UiMachine::TearDown();
  }
  void FillAll() {
    KeyboardActions *a = KeyboardCenterActions(center_);
    *a = {Record<0>, Record<1>, Record<2>, Record<3>, Record<4>, Record<5>, Record<6>,
          Record<7>, Record<8>, Record<9>, Record<10>, Record<11>, Record<12>, Record<13>};
  }
  static void Key(UINT16 usage, UINT32 modifiers, UINT32 kind = kInputEventKeyStroke) {
    InputEventKey key = {1, {0, 0}, static_cast<UINT16>(0x7000 + usage), 0};
    simfw::SendFirmwareEvent({{}, kind, reinterpret_cast<UINT64>(&key), modifiers, 0, 0});
  }
  static void Modifiers(UINT32 kind, UINT32 changed) { simfw::SendFirmwareEvent({{}, kind, 0, changed, 0, 0}); }
  // Runs what the notifications posted.
  static void Drain() {
    ASSERT_EQ(RunLoopExecuteDeferredFunc(ExitNow, 0, 0, "ExitNow"), 0);
    ASSERT_EQ(RunLoopRun(), 0u);
  }

  KeyboardCenter *center_ = nullptr;
};

TEST_F(KeyboardCenterTest, KeysReachTheirSlotsThenTheAfterEveryKeyHook) {
  ASSERT_EQ(KeyboardCenterStart(center_), 0u);
  struct Row {
    UINT16 usage;
    UINT16 modifiers;
    int slot;
  };
  const Row rows[] = {
      {0x52, 0, kKeyboardActionUp},
      {0x51, 0, kKeyboardActionDown},
      {0x50, 0, kKeyboardActionLeft},
      {0x4F, 0, kKeyboardActionRight},
      {0x29, 0, kKeyboardActionEscape},
      {0x28, 0, kKeyboardActionEnter},
      {0x58, 0, kKeyboardActionEnter},
      {0x2B, 0x02, kKeyboardActionTab},
      {0x3E, 0x80, kKeyboardActionCommandF5},
      {0x3E, 0x00, kKeyboardActionOtherKey},
      {0x3A, 0x0F, kKeyboardActionAllModifiersF1},
      {0x3A, 0x8B, kKeyboardActionOtherKey},  // command, shift, control: no option
      {0x3B, 0xF0, kKeyboardActionAllModifiersF2},
      {0x3B, 0x07, kKeyboardActionOtherKey},
      {0x2C, 0x08, kKeyboardActionCommandSpace},
      {0x2C, 0x00, kKeyboardActionOtherKey},
      {0x2A, 0x00, kKeyboardActionOtherKey},
      {0x04, 0x88, kKeyboardActionOtherKey},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "usage " << std::hex << r.usage << " modifiers " << r.modifiers);
    gCalls.clear();
    Key(r.usage, r.modifiers);
    Drain();
    const UINT16 code = static_cast<UINT16>(0x7000 + r.usage);
    EXPECT_EQ(gCalls, (std::vector<Call>{{r.slot, code, r.modifiers, true}, {kAfter, code, r.modifiers, true}}));
  }
  EXPECT_EQ(center_->eventCount, sizeof(rows) / sizeof(rows[0]));
}

TEST_F(KeyboardCenterTest, ModifierChangesAndTheMostRecentKey) {
  ASSERT_EQ(KeyboardCenterStart(center_), 0u);
  Modifiers(kInputEventModifiersPressed, 0x02);
  Drain();
  Modifiers(kInputEventModifiersReleased, 0x02);
  Drain();
  EXPECT_EQ(gCalls, (std::vector<Call>{{kKeyboardActionModifiersChanged, 0xFFFF, 0x02, true},
                                       {kKeyboardActionModifiersChanged, 0xFFFF, 0x02, false}}));
  // Key presses are not listened to; two strokes before the loop runs each dispatch their own key.
  gCalls.clear();
  Key(0x04, 0, kInputEventKeyPressed);
  Key(0x52, 0);
  Key(0x51, 0);
  Drain();
  EXPECT_EQ(gCalls, (std::vector<Call>{{kKeyboardActionUp, 0x7052, 0, true}, {kAfter, 0x7052, 0, true},
                                       {kKeyboardActionDown, 0x7051, 0, true}, {kAfter, 0x7051, 0, true}}));
  EXPECT_EQ(center_->eventCount, 4u);
  // Command and F5 seen in one keyboard tick: the stroke comes first, the modifier change right after it,
  // before the loop runs; the stroke still reaches its slot.
  gCalls.clear();
  Key(0x3E, 0x08);
  Modifiers(kInputEventModifiersPressed, 0x08);
  Drain();
  EXPECT_EQ(gCalls, (std::vector<Call>{{kKeyboardActionCommandF5, 0x703E, 0x08, true},
                                       {kAfter, 0x703E, 0x08, true},
                                       {kKeyboardActionModifiersChanged, 0xFFFF, 0x08, true}}));
}

TEST_F(KeyboardCenterTest, EmptySlotsStillRunTheHook) {
  ASSERT_EQ(KeyboardCenterStart(center_), 0u);
  ASSERT_EQ(KeyboardCenterClearActions(center_), 0u);
  Key(0x28, 0);
  Drain();
  EXPECT_TRUE(gCalls.empty());
  KeyboardCenterActions(center_)->afterEveryKey = Record<kAfter>;
  Key(0x28, 0x01);
  Drain();
  Modifiers(kInputEventModifiersPressed, 0x01);  // no hook after a modifier change
  Drain();
  EXPECT_EQ(gCalls, (std::vector<Call>{{kAfter, 0x7028, 0x01, true}}));
}

TEST_F(KeyboardCenterTest, StartAndStopRefuseTheWrongState) {
  EXPECT_EQ(KeyboardCenterStop(center_), 1u);
  EXPECT_NE(Console().find("**** ERROR KeyboardCenterStop kcenter->priv.eventHandle is NULL, keyboard center was not started?"),
            std::string::npos);
  ASSERT_EQ(KeyboardCenterStart(center_), 0u);
  EXPECT_EQ(simfw::FirmwareEventHandlers(), 1u);
  EXPECT_EQ(KeyboardCenterStart(center_), 1u);
  EXPECT_NE(Console().find("kcenter->priv.eventHandle is not NULL, keyboard center was already started?"), std::string::npos);
  EXPECT_EQ(KeyboardCenterStop(center_), 0u);
  EXPECT_EQ(simfw::FirmwareEventHandlers(), 0u);
  Key(0x28, 0);
  EXPECT_EQ(center_->eventCount, 0u);
  // Started again after a stop.
  EXPECT_EQ(KeyboardCenterStart(center_), 0u);

  simfw::ClearConsoleText();
  EXPECT_EQ(KeyboardCenterCreate(nullptr, nullptr), 1u);
  EXPECT_EQ(KeyboardCenterStart(nullptr), 1u);
  EXPECT_EQ(KeyboardCenterStop(nullptr), 1u);
  EXPECT_EQ(KeyboardCenterClearActions(nullptr), 1u);
  EXPECT_EQ(KeyboardCenterActions(nullptr), nullptr);
  EXPECT_EQ(ConsoleCount("kcenter is NULL"), 5);
  _KA_KeyboardEventHandler(nullptr, nullptr);
  EXPECT_NE(Console().find("inUserData is NULL, expected KeyboardCenterRef"), std::string::npos);
  UINT32 before = center_->eventCount;
  _KA_KeyboardEventHandler(nullptr, center_);
  EXPECT_EQ(center_->eventCount, before + 1);
  EXPECT_EQ(center_->priv.lastKey.keyCode, 1);
  EXPECT_EQ(center_->priv.lastKey.modifiers, 1);
  EXPECT_NE(Console().find("**** ERROR __keyCodeFromOrvelEvent event is NULL"), std::string::npos);
  EXPECT_NE(Console().find("**** ERROR __modifiersFromOrvelEvent event is NULL"), std::string::npos);
}

TEST_F(KeyboardCenterTest, NoEventServiceIsReported) {
  RemoveEventService(nullptr);
  ASSERT_EQ(GetEventService(), nullptr);
  EXPECT_EQ(KeyboardCenterStart(center_), 1u);
  EXPECT_NE(Console().find("**** ERROR __OrvelEventProtocol ObtainCurrentOrvelEventProtocol failed! Impossible to get "
                           "ORVEL_EVENT_PROTOCOL"),
            std::string::npos);
}

}  // namespace
