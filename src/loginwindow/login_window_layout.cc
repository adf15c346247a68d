// Where every view of the window goes, from the screen size and scale; the shake moves the field group by an
// offset. A failed placement is logged and leaves the view where it was.
#include "lib/ui_error_log.h"
#include "loginwindow/login_window_internal.h"

namespace {

// The measures that one layout pass shares, filled once in _LW_PositionUIElements: the screen's
// width and height, the scale as a whole number, and the middle column, which is half the width
// rounded down. Most distances below are written for scale 1 and multiplied by s; those without s
// stay the same at each scale.
struct Geometry {
  INT32 W, H, s, cx;
};

INT32 Width(const DUView *v) { return v ? v->frame.width : 0; }
INT32 Height(const DUView *v) { return v ? v->frame.height : 0; }

// A null view gives EFI_NOT_FOUND, so a caller that passes the result to Log records a missing
// view as a failure. Optional views are therefore tested before they get here.
EFI_STATUS Place(DUView *view, INT32 x, INT32 y) {
  if (!view) return EFI_NOT_FOUND;
  return DUViewSetOrigin(view, {x, y});
}

// The line number logged is the one in this helper, whoever calls it, so the step name is what
// tells the callers apart.
VOID Log(const CHAR8 *step, EFI_STATUS status) {
  if (EFI_ERROR(status)) UIErrorLog(step, __LINE__, "failed: 0x%X", status);
}

// The button centres start 94 * s apart. The mean of the two widths is the centre distance at
// which the buttons would just touch, so mean - 94 * s is their overlap. At scale 1 with both 120
// wide the overlap is 26, which is over 16, so each moves out by (26 + 16) / 2 = 21; the centres
// are then 136 apart and a gap of 16 remains.
VOID PositionFooterButtons(LoginWindow *lw, const Geometry &g) {
  if (!lw->restartButton || !lw->shutdownButton) return;
  INT32 top = g.H - 94 * g.s;
  INT32 left = g.cx - 47 * g.s, right = g.cx + 47 * g.s;
  INT32 mean = (Width(lw->restartButton) + Width(lw->shutdownButton)) / 2;
  if (mean - 94 * g.s > 16 * g.s) {
    INT32 move = ((mean - 94 * g.s) + 16 * g.s) / 2;
    left -= move;
    right += move;
  }
  Log("_LW__PositionFooterButtons", Place(lw->restartButton, left - Width(lw->restartButton) / 2, top));
  Log("_LW__PositionFooterButtons", Place(lw->shutdownButton, right - Width(lw->shutdownButton) / 2, top));
}

// The top-right corner: the flag picker at the edge, the battery to its left (at the edge without it).
VOID PositionSystemUIServer(LoginWindow *lw, const Geometry &g) {
  INT32 right = g.W - 4 * g.s;
  if (DUView *flag = lw->flagPickerButton) {
    Log("_LW__PositionSystemUIServer", Place(flag, right - Width(flag), 2));
    // A hidden picker is placed too but takes no room, so the layout has to run again when its
    // visibility changes, or the battery would keep the wrong place.
    if (flag->visible) right = flag->frame.x;
  }
  if (!lw->batteryView) return;
  Log("_LW__PositionSystemUIServer", Place(lw->batteryView, right - Width(lw->batteryView), 2));
}

// The field sits in the middle of its frame.
EFI_STATUS PlaceFieldInFrame(DUView *field, const DUView *frame) {
  // Reads the frame's current position, so the frame must be placed before its field. With a frame
  // 40 high and a field 17 high the field starts 11 below the frame's top.
  return Place(field, frame->frame.x + (frame->frame.width - field->frame.width) / 2,
               frame->frame.y + (frame->frame.height - field->frame.height) / 2);
}

EFI_STATUS PositionPasswordViews(LoginWindow *lw, const Geometry &g, INT32 dx, INT32 dy) {
  DUView *pwFrames[] = {lw->passwordFocusFrame, lw->passwordNoFocusFrame, lw->masterFocusFrame, lw->masterNoFocusFrame};
  DUView *nameFrames[] = {lw->nameFocusFrame, lw->nameNoFocusFrame};
  DUView *recoveryFrames[] = {lw->recoveryFocusFrame, lw->recoveryNoFocusFrame};
  // The master frames are not in this test because they may be missing; the loop below skips them.
  // If one of the others is missing, nothing in the field group moves.
  if (!lw->passwordField || !lw->nameField || !lw->recoveryField || !lw->passwordFocusFrame ||
      !lw->passwordNoFocusFrame || !lw->nameFocusFrame || !lw->nameNoFocusFrame || !lw->recoveryFocusFrame ||
      !lw->recoveryNoFocusFrame)
    return UI_ERROR_LOG("Validation of text fields failed --> ABORT");
  INT32 pwHeight = Height(lw->passwordNoFocusFrame);
  // A failed placement does not stop the rest; the last failure is what the caller gets.
  EFI_STATUS last = EFI_SUCCESS, status;
  for (DUView *f : pwFrames) {
    if (!f) continue;
    status = Place(f, g.cx - Width(f) / 2 + dx, g.H / 2 - Height(f) / 2 + 8 * g.s + dy);
    if (EFI_ERROR(status)) last = status;
  }
  // Stacked upward from the password frame's unshifted top: the name field's height plus a gap of
  // 12 * s above half the password frame's height.
  INT32 nameTop = g.H / 2 - pwHeight / 2 - Height(lw->nameField) - 12 * g.s;
  for (DUView *f : nameFrames) {
    status = Place(f, g.cx - Width(f) / 2 + dx, nameTop + dy);
    if (EFI_ERROR(status)) last = status;
  }
  INT32 recoveryTop = lw->passwordNoFocusFrame->frame.y;
  for (DUView *f : recoveryFrames) {
    status = Place(f, g.cx - Width(f) / 2 + dx, recoveryTop);  // the password frame carries dy
    if (EFI_ERROR(status)) last = status;
  }
  // The login and master panes share passwordField, so the pane state decides which frame it is
  // centred in and must be set before the layout runs.
  DUView *pwFrame = lw->paneState == kLWPaneMaster && lw->masterNoFocusFrame ? lw->masterNoFocusFrame
                                                                            : lw->passwordNoFocusFrame;
  // The fields get no dx or dy of their own: they follow frames that have already been shifted,
  // and adding the offset again would move them twice as far as their frames.
  if (EFI_ERROR(status = PlaceFieldInFrame(lw->passwordField, pwFrame))) last = status;
  if (EFI_ERROR(status = PlaceFieldInFrame(lw->nameField, lw->nameNoFocusFrame))) last = status;
  status = Place(lw->recoveryField, lw->recoveryNoFocusFrame->frame.x + 22, lw->recoveryNoFocusFrame->frame.y + 15 * g.s);
  if (EFI_ERROR(status)) last = status;
  return last;
}

// Works from the frames and fields as they now stand, so it must follow PositionPasswordViews;
// that is also how these buttons take part in the shake.
VOID PositionUserPaneButtons(LoginWindow *lw, const Geometry &g) {
  DUView *frame = _LW_ActivePasswordFrame(lw);
  DUView *field = _LW_ActivePasswordField(lw);
  if (!frame || !field) return;
  INT32 overlap = 8 * g.s;
  if (DUView *back = lw->goBackButton) {
    // For the guest user the back button is centred on the screen and set below the top of the
    // name field, instead of beside a password frame.
    if (lw->selectedUser && lw->selectedUser == lw->guestUser && lw->nameField) {
      Log("_LW__PositionUserPaneButtons",
          Place(back, g.cx - Width(back) / 2, lw->nameField->frame.y + Height(back) + 6));
    } else {
      // The Narrix pane asks for a name, so there the button hangs on the name frame. It reaches 8
      // * s into the frame: at scale 1 a button 28 wide beside a frame at x = 400 starts at 380
      // and ends at 408.
      DUView *left = lw->paneState == kLWPaneNarrix ? lw->nameNoFocusFrame : frame;
      DUView *leftField = lw->paneState == kLWPaneNarrix ? lw->nameField : field;
      if (left && leftField)
        Log("_LW__PositionUserPaneButtons",
            Place(back, left->frame.x - Width(back) + overlap,
                  leftField->frame.y + (leftField->frame.height - Height(back)) / 2));
    }
  }
  // Both buttons are measured from the frame's right edge. At scale 1 with that edge at 600, the
  // go button starts at 592, overlapping the frame by 8, and the hint button ends at 576, inside
  // the frame.
  INT32 right = frame->frame.x + frame->frame.width;
  INT32 middle = frame->frame.y + frame->frame.height / 2;
  if (lw->goButton)
    Log("_LW__PositionUserPaneButtons", Place(lw->goButton, right - overlap, middle - Height(lw->goButton) / 2));
  if (lw->passwordHintButton)
    Log("_LW__PositionUserPaneButtons", Place(lw->passwordHintButton, right - 24 * g.s - Width(lw->passwordHintButton),
                                              middle - Height(lw->passwordHintButton) / 2));
}

}  // namespace

// Only the recovery pane has a password entry of its own; the master pane types into
// passwordField.
DUView *_LW_ActivePasswordField(const LoginWindow *lw) {
  return lw->paneState == kLWPaneRecovery ? lw->recoveryField : lw->passwordField;
}

// The master pair is used only when both of its pictures were loaded. Otherwise the pane falls
// back to the password pair, so a focus change never switches between frames of two kinds.
VOID _LW_ActivePasswordFrames(const LoginWindow *lw, DUView **focus, DUView **noFocus) {
  if (lw->paneState == kLWPaneRecovery) {
    *focus = lw->recoveryFocusFrame;
    *noFocus = lw->recoveryNoFocusFrame;
  } else if (lw->paneState == kLWPaneMaster && lw->masterFocusFrame && lw->masterNoFocusFrame) {
    *focus = lw->masterFocusFrame;
    *noFocus = lw->masterNoFocusFrame;
  } else {
    *focus = lw->passwordFocusFrame;
    *noFocus = lw->passwordNoFocusFrame;
  }
}

DUView *_LW_ActivePasswordFrame(const LoginWindow *lw) {
  DUView *focus, *noFocus;
  _LW_ActivePasswordFrames(lw, &focus, &noFocus);
  return noFocus ? noFocus : focus;
}

// Fails only without a window or screen; a view that cannot be placed is logged and the result is
// still 0. The order matters, since the field buttons read the positions that the password step
// has just set.
EFI_STATUS _LW_PositionUIElements(LoginWindow *lw, INT32 dx, INT32 dy) {
  if (!lw || !lw->screen) return UI_ERROR_LOG("lw is NULL");
  Geometry g = {lw->screen->size.width, lw->screen->size.height, static_cast<INT32>(lw->scale),
                lw->screen->size.width / 2};
  PositionFooterButtons(lw, g);
  PositionSystemUIServer(lw, g);
  EFI_STATUS status = PositionPasswordViews(lw, g, dx, dy);
  if (status != 0) UIErrorLog("_LW__PositionPasswordViews", __LINE__, "failed: 0x%X", status);
  // The popover's top lies 24 * s below the resting top of the password frame. It is computed from
  // the screen and not from the frame, so it stays still during a shake.
  if (lw->hintPopover) {
    Log("_LW__PositionHintView",
        Place(lw->hintPopover, g.cx - Width(lw->hintPopover) / 2,
              g.H / 2 + 32 * g.s - Height(lw->passwordNoFocusFrame) / 2));
  }
  PositionUserPaneButtons(lw, g);
  // The bottom edge of the users view is 8 * s above the middle of the screen, whatever its
  // height.
  if (!lw->usersView)
    UIErrorLog("_LW__PositionUsersCarouselViews", __LINE__, "No lw->usersCarouselView or lw->singleUserView");
  else
    Log("_LW__PositionUsersCarouselViews",
        Place(lw->usersView, g.cx - Width(lw->usersView) / 2, g.H / 2 - 8 * g.s - Height(lw->usersView)));
  // The ribbon is optional, so its absence is not logged. Its bottom edge is 129 * s above the
  // screen's bottom, which leaves 35 * s to the tops of the footer buttons.
  if (lw->messageRibbon)
    Log("_LW_PositionMessageView",
        Place(lw->messageRibbon, g.cx - Width(lw->messageRibbon) / 2, g.H - 129 * g.s - Height(lw->messageRibbon)));
  return 0;
}
