// Push buttons and radio groups driven by pointer and key events through the screen's dispatch.
#include <vector>

#include "ui/events/responder.h"
#include "ui/widgets/push_button.h"
#include "ui/widgets/radio_group.h"
#include "unit/ui/ui_machine.h"

namespace {

int gActions = 0;
VOID CountAction(DUView *, InputEvent *, VOID *) { gActions++; }

class ButtonTest : public UiMachine {
 protected:
  void SetUp() override {
    UiMachine::SetUp();
    gActions = 0;
    ASSERT_EQ(DUScreenCreate(&screen_, DUColor(0, 0, 0, 0)), EFI_SUCCESS);
    normal_.assign(20 * 10, DUColor(0x10, 0, 0, 0));
    selected_.assign(20 * 10, DUColor(0x20, 0, 0, 0));
    highlighted_.assign(20 * 10, DUColor(0x30, 0, 0, 0));
  }
  void TearDown() override {
    DUScreenDestroy(screen_);
    UiMachine::TearDown();
  }
  DUView *Make(INT32 x, INT32 y) {
    DUView *b = nullptr;
    EXPECT_EQ(ButtonCreate(&b, normal_.data(), selected_.data(), highlighted_.data(), {10, 20}, {x, y}), EFI_SUCCESS);
    EXPECT_EQ(ButtonSetAction(b, CountAction, nullptr), EFI_SUCCESS);
    EXPECT_EQ(DUScreenAddView(screen_, b), EFI_SUCCESS);
    return b;
  }
  BOOLEAN Pointer(UINT64 action, INT32 x, INT32 y) {
    InputEvent e = {{}, kInputEventPointerButton, kInputButtonLeft | action, 0, x, y};
    return DUScreenDispatchEvent(screen_, &e);
  }
  BOOLEAN Move(INT32 x, INT32 y) {
    InputEvent e = {{}, kInputEventPointerMoved, kInputPointerMove, 0, x, y};
    return DUScreenDispatchEvent(screen_, &e);
  }
  static UINT32 State(DUView *b) { return ButtonRecord(b)->state; }

  DUScreen *screen_ = nullptr;
  std::vector<DUPixel> normal_, selected_, highlighted_;
};

TEST_F(ButtonTest, PressDragOutAndReleaseOutsideRestoresTheImageWithoutAction) {
  DUView *b = Make(100, 100);
  EXPECT_TRUE(Pointer(kInputActionDown, 105, 105));
  EXPECT_EQ(State(b), kButtonStateHighlighted);
  EXPECT_EQ(Pixel(105, 105), 0x300000u);  // drawn at once
  EXPECT_EQ(b->responder->eventMask, kButtonPressedEventMask);
  EXPECT_FALSE(Move(300, 300));
  EXPECT_EQ(State(b), kButtonStateNormal);
  EXPECT_EQ(Pixel(105, 105), 0x100000u);
  EXPECT_FALSE(Move(110, 105));
  EXPECT_EQ(State(b), kButtonStateHighlighted);
  EXPECT_FALSE(Pointer(kInputActionUp, 300, 300));
  EXPECT_EQ(State(b), kButtonStateNormal);
  EXPECT_EQ(gActions, 0);
  EXPECT_EQ(b->responder->eventMask, kButtonEventMask);
  // A press and release inside runs the action once and consumes the release.
  EXPECT_TRUE(Pointer(kInputActionDown, 105, 105));
  EXPECT_TRUE(Pointer(kInputActionUp, 105, 105));
  EXPECT_EQ(gActions, 1);
  EXPECT_EQ(State(b), kButtonStateNormal);
  EXPECT_FALSE(Pointer(kInputActionDoubleClick, 105, 105));
  EXPECT_EQ(gActions, 2);
}

TEST_F(ButtonTest, TogglesInARadioGroup) {
  DUView *group = nullptr;
  ASSERT_EQ(RadioGroupCreate(&group, DURectMake(0, 0, 300, 100)), EFI_SUCCESS);
  DUView *a = Make(10, 10), *b = Make(50, 10);
  for (DUView *v : {a, b}) {
    ASSERT_EQ(ButtonSetToggle(v, true), EFI_SUCCESS);
    ASSERT_EQ(ButtonSetGroup(v, group), EFI_SUCCESS);
  }
  ASSERT_EQ(RadioGroupSelect(group, a), EFI_SUCCESS);
  EXPECT_EQ(State(a), kButtonStateSelected);

  EXPECT_TRUE(Pointer(kInputActionDown, 55, 15));
  // In a group the highlight waits 175 ms.
  EXPECT_EQ(State(b), kButtonStateNormal);
  Advance(176000);
  EXPECT_EQ(State(b), kButtonStateHighlighted);
  EXPECT_TRUE(Pointer(kInputActionUp, 55, 15));
  EXPECT_EQ(State(b), kButtonStateSelected);
  EXPECT_EQ(State(a), kButtonStateNormal);
  DUView *selected = nullptr;
  ASSERT_EQ(RadioGroupSelected(group, &selected), EFI_SUCCESS);
  EXPECT_EQ(selected, b);
  EXPECT_EQ(gActions, 1);

  // Pressing the selected button only consumes the event.
  EXPECT_TRUE(Pointer(kInputActionDown, 55, 15));
  EXPECT_FALSE(ButtonRecord(b)->pressed);
  EXPECT_EQ(State(b), kButtonStateSelected);
  EXPECT_EQ(gActions, 1);

  EXPECT_EQ(RadioGroupSelect(a, b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RadioGroupSelect(group, group), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RadioGroupSelected(a, &selected), EFI_INVALID_PARAMETER);
  DUViewDestroy(group);
  for (DUView *v : {a, b}) ButtonSetGroup(v, nullptr);
}

TEST_F(ButtonTest, AToggleWithoutGroupAlternates) {
  DUView *b = Make(10, 10);
  ASSERT_EQ(ButtonSetToggle(b, true), EFI_SUCCESS);
  std::vector<UINT32> states;
  for (int i = 0; i < 3; i++) {
    Pointer(kInputActionDown, 15, 15);
    Pointer(kInputActionUp, 15, 15);
    states.push_back(State(b));
  }
  EXPECT_EQ(states, (std::vector<UINT32>{kButtonStateSelected, kButtonStateNormal, kButtonStateSelected}));
}

TEST_F(ButtonTest, ActOnPressRunsOnceAndADisabledButtonIgnoresEverything) {
  DUView *b = Make(10, 10);
  ASSERT_EQ(ButtonSetActOnPress(b, true), EFI_SUCCESS);
  Pointer(kInputActionDown, 15, 15);
  EXPECT_EQ(gActions, 1);
  Pointer(kInputActionUp, 15, 15);
  EXPECT_EQ(gActions, 1);
  ASSERT_EQ(ButtonDisable(b), EFI_SUCCESS);
  EXPECT_FALSE(Pointer(kInputActionDown, 15, 15));
  EXPECT_FALSE(ButtonHandleEvent(b, nullptr, nullptr));
  InputEvent e = {{}, kInputEventPointerButton, kInputButtonLeft | kInputActionDown, 0, 15, 15};
  EXPECT_FALSE(ButtonHandleEvent(b, &e, nullptr));
  EXPECT_EQ(gActions, 1);
  EXPECT_EQ(State(b), kButtonStateNormal);
}

TEST_F(ButtonTest, KeyEquivalentsMatchByCharacterOrUsage) {
  DUView *b = Make(10, 10);
  InputEventKey enter = {1, {0, 13}, 0x7028, 0}, x = {1, {0, u'x'}, 0x701B, 0}, pad = {1, {0, 13}, 0x7058, 0};
  InputEvent e = {{}, kInputEventKeyStroke, reinterpret_cast<UINT64>(&enter), 0, 0, 0};
  EXPECT_FALSE(DUScreenDispatchEvent(screen_, &e));  // no key equivalent yet
  ASSERT_EQ(ButtonSetKeyEquivalent(b, 13, true, 0, false), EFI_SUCCESS);
  EXPECT_TRUE(DUScreenDispatchEvent(screen_, &e));
  e.Data = reinterpret_cast<UINT64>(&pad);
  EXPECT_TRUE(DUScreenDispatchEvent(screen_, &e));
  ASSERT_EQ(ButtonSetKeyEquivalent(b, 0, false, 0x7028, true), EFI_SUCCESS);
  EXPECT_FALSE(DUScreenDispatchEvent(screen_, &e));  // same character, other usage
  e.Data = reinterpret_cast<UINT64>(&x);
  EXPECT_FALSE(DUScreenDispatchEvent(screen_, &e));
  e.Data = reinterpret_cast<UINT64>(&enter);
  EXPECT_TRUE(DUScreenDispatchEvent(screen_, &e));
  EXPECT_EQ(gActions, 3);
}

TEST_F(ButtonTest, ImageKeysCarryTheStateAndLabelsDrawBesideTheImage) {
  DUView *b = Make(200, 200);
  UINT64 base = b->imageKey & 0xFFFFFF;
  EXPECT_EQ(b->imageKey, base | (1ull << 25));
  ASSERT_EQ(ButtonSetState(b, kButtonStateSelected), EFI_SUCCESS);
  EXPECT_EQ(b->imageKey, base | (1ull << 26));
  EXPECT_EQ(ButtonRecord(b)->statePressed, kButtonStateNormal);
  // A 40 x 30 button with a 6 x 4 label: the label sits at (x + 24, y + 30 - 4 - 11).
  std::vector<DUPixel> big(40 * 30, DUColor(0x10, 0, 0, 0));
  ASSERT_EQ(ButtonSetImages(b, big.data(), big.data(), big.data(), {30, 40}), EFI_SUCCESS);
  ASSERT_EQ(DUViewSetFrame(b, DURectMake(200, 200, 40, 30)), EFI_SUCCESS);
  DUView *label = nullptr;
  ASSERT_EQ(DUViewCreate(&label, DURectMake(0, 0, 6, 4)), EFI_SUCCESS);
  std::vector<DUPixel> text(6 * 4, DUColor(0, 0xEE, 0, 0));
  label->pixels = text.data();
  label->imageSize = {4, 6};
  ASSERT_EQ(ButtonSetLabel(b, label), EFI_SUCCESS);
  ASSERT_EQ(DUScreenDraw(screen_), EFI_SUCCESS);
  EXPECT_EQ(Pixel(224, 215), 0x00EE00u);
  EXPECT_EQ(Pixel(229, 218), 0x00EE00u);
  EXPECT_EQ(Pixel(223, 215), 0x100000u);
  EXPECT_EQ(Pixel(224, 219), 0x100000u);
  ButtonSetLabel(b, nullptr);
  label->pixels = nullptr;
  DUViewDestroy(label);
}

}  // namespace
