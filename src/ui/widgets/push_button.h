// Push buttons: views of kind 1 with a normal, a selected and a highlighted image, pressed by the pointer or a
// key equivalent, optionally toggling and optionally one of a radio group.
#pragma once

#include "ui/drawing/view.h"

constexpr UINT32 kButtonStateNormal = 1;
constexpr UINT32 kButtonStateSelected = 2;
constexpr UINT32 kButtonStateHighlighted = 3;

// Event masks: pointer down, up, click and both buttons plus key strokes; and the same with moves while pressed.
constexpr UINT32 kButtonEventMask = 366;
constexpr UINT32 kButtonPressedEventMask = 511;

// Highlight delay of a button in a group (100-nanosecond units).
constexpr UINT64 kButtonGroupHighlightDelay = 1750000;

typedef VOID (*ButtonAction)(DUView *button, InputEvent *event, VOID *userData);

struct Button {
  DUPixel *images[3];  // normal, selected, highlighted; each size.width x size.height
  DUSize size;
  UINT32 state;
  UINT32 statePressed;  // the state before the press
  BOOLEAN pressed;
  BOOLEAN pointerInside;
  BOOLEAN highlightPending;
  BOOLEAN toggle;
  BOOLEAN actOnPress;
  CHAR16 keyCharacter;
  BOOLEAN matchCharacter;
  UINT16 keyUsage;
  BOOLEAN matchUsage;
  ButtonAction action;
  VOID *actionData;
  DUView *group;
  DUView *label;
  BOOLEAN responderEnabled;
  EFI_EVENT highlightTimer;
};

// Copies the three images (EFI_OUT_OF_RESOURCES when a copy fails); the button registers as a responder now
// when its view is on a screen, else when it is added to one.
EFI_STATUS ButtonCreate(DUView **out, const DUPixel *normal, const DUPixel *selected, const DUPixel *highlighted,
                        DUSize size, DUPoint origin);
Button *ButtonRecord(DUView *button);
EFI_STATUS ButtonSetImages(DUView *button, const DUPixel *normal, const DUPixel *selected, const DUPixel *highlighted,
                           DUSize size);
EFI_STATUS ButtonSetState(DUView *button, UINT32 state);
EFI_STATUS ButtonSetAction(DUView *button, ButtonAction action, VOID *userData);
EFI_STATUS ButtonSetActOnPress(DUView *button, BOOLEAN on);
EFI_STATUS ButtonSetToggle(DUView *button, BOOLEAN on);
// Either match may be off; with both off keys are ignored.
EFI_STATUS ButtonSetKeyEquivalent(DUView *button, CHAR16 character, BOOLEAN matchCharacter, UINT16 usage, BOOLEAN matchUsage);
// The button draws the label's pixels beside its image; it does not own the label.
EFI_STATUS ButtonSetLabel(DUView *button, DUView *label);
EFI_STATUS ButtonSetGroup(DUView *button, DUView *group);
// Turns the responder off and unregisters it.
EFI_STATUS ButtonDisable(DUView *button);
// The responder handler (exposed for the screen's dispatch and tests).
BOOLEAN ButtonHandleEvent(DUView *button, InputEvent *event, VOID *userData);
