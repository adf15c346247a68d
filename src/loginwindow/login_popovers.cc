// The hint popover (what the user can do about a forgotten password) and the guest popover, both toolkit
// popovers: the window fills one description with the frame pieces and the stacked items, the popover draws
// them, owns their pictures and calls an item's callback when it is clicked.
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_window_internal.h"
#include "ui/drawing/screen.h"
#include "ui/widgets/popover.h"

namespace {

constexpr INT32 kLWZPopover = kDUZOrderDefault + 100;
constexpr UINT32 kPopoverFadeMs = 100;
constexpr INT32 kPopoverWidth = 380;

struct PopoverParts {
  UIPopoverInfo info;
  LoginWindow *lw;
  INT32 s;
};

VOID AddItem(PopoverParts *parts, DUPixel *image, DUPixel *pressed, DUSize size, INT32 spaceAfter,
             UIPopoverCallback callback) {
  UIPopoverInfo &info = parts->info;
  if (!image || size.width <= 0 || size.height <= 0 || info.itemCount == kUIPopoverMaxItems) {
    FreePoolIfAny(image);
    FreePoolIfAny(pressed);
    return;
  }
  info.items[info.itemCount++] = {image, pressed, size, spaceAfter, callback, parts->lw};
}

VOID AddImage(PopoverParts *parts, const CHAR8 *name, INT32 spaceAfter) {
  DUSize size = {};
  DUPixel *image = _LW_CopyImage(parts->lw, name, &size);  // before size is read
  AddItem(parts, image, nullptr, size, spaceAfter, nullptr);
}

// A picture the user record lends: copied, so that the popover owns everything it draws.
VOID AddBorrowed(PopoverParts *parts, const DUPixel *pixels, DUSize size, INT32 spaceAfter) {
  if (!pixels || size.width <= 0 || size.height <= 0) return;
  UINTN bytes = static_cast<UINTN>(size.width) * static_cast<UINTN>(size.height) * sizeof(DUPixel);
  AddItem(parts, static_cast<DUPixel *>(AllocateCopyPool(bytes, pixels)), nullptr, size, spaceAfter, nullptr);
}

// A button item: its picture, the pressed picture (same size) and what a click does.
VOID AddButton(PopoverParts *parts, const CHAR8 *up, const CHAR8 *down, UIPopoverCallback callback,
               INT32 spaceAfter) {
  DUSize size = {}, pressedSize = {};
  DUPixel *image = _LW_CopyImage(parts->lw, up, &size);
  DUPixel *pressed = _LW_CopyImage(parts->lw, down, &pressedSize);
  if (pressed && (pressedSize.width != size.width || pressedSize.height != size.height)) {
    UI_ERROR_LOG("%s does not match the size of %s", down, up);
    FreePoolIfAny(pressed);
    pressed = nullptr;
  }
  AddItem(parts, image, pressed, size, spaceAfter, callback);
}

// Clicks post the pane change, so the popover's own call is over before the change removes it.
VOID ResetWithMasterClicked(DUView *, UINT32, VOID *lw) {
  _LW_Post(_LW_LoginPane_GoTo_MasterPasswordPane, static_cast<LoginWindow *>(lw), "_LW_LoginPane_GoTo_MasterPasswordPane");
}
VOID ResetWithRecoveryClicked(DUView *, UINT32, VOID *lw) {
  _LW_Post(_LW_LoginPane_GoTo_RecoveryPasswordPane, static_cast<LoginWindow *>(lw),
           "_LW_LoginPane_GoTo_RecoveryPasswordPane");
}
VOID CloudResetClicked(DUView *, UINT32, VOID *lw) {
  _LW_Post(_LW_EndRun_deferred, static_cast<LoginWindow *>(lw), "_LW_CloudReset", kLWExitCloudReset);
}
VOID GuestClicked(DUView *, UINT32, VOID *lw) {
  _LW_Post(_LW_EndRun_deferred, static_cast<LoginWindow *>(lw), "_LW_Guest", kLWExitGuest);
}

VOID StartParts(PopoverParts *parts, LoginWindow *lw) {
  *parts = {};
  parts->lw = lw;
  parts->s = static_cast<INT32>(lw->scale);
  UIPopoverInfo &info = parts->info;
  info.width = kPopoverWidth * parts->s;
  info.topFrameImage = _LW_CopyImage(lw, "loginui_popover_top.png", &info.topFrameSize);
  info.tileFrameImage = _LW_CopyImage(lw, "loginui_popover_tile.png", &info.tileFrameSize);
  info.bottomFrameImage = _LW_CopyImage(lw, "loginui_popover_bottom.png", &info.bottomFrameSize);
  info.upArrowImage = _LW_CopyImage(lw, "loginui_popover_uparrow.png", &info.upArrowSize);
  info.upArrowX = -1;
  info.ownsImages = true;
}

// Makes the popover, puts it on the screen over the login views, transparent until it fades in, and lets it
// take the pointer. Null (logged) when any step fails; the pictures are released either way.
DUView *MakePopover(PopoverParts *parts) {
  LoginWindow *lw = parts->lw;
  DUView *view = nullptr;
  if (UIPopoverCreate(&view, &parts->info) != 0) {
    UIPopoverFreeImages(&parts->info);
    return nullptr;
  }
  DUViewSetZOrder(view, kLWZPopover);
  DUViewSetTransparency(view, 255);
  EFI_STATUS status = DUScreenAddView(lw->screen, view);
  if (EFI_ERROR(status)) {
    UI_ERROR_LOG("DUScreenAddView(popover) failed with err: %d", static_cast<INT32>(status));
    DUViewDestroy(view);
    return nullptr;
  }
  if (UIPopoverRegisterForEvents(view) != 0) {
    _LW_RemoveView(lw, view);
    return nullptr;
  }
  return view;
}

VOID RemovePopover(LoginWindow *lw, DUView **popover) {
  DUView *view = *popover;
  if (!view) return;
  *popover = nullptr;
  if (view->screen && view->responder) UIPopoverUnregisterForEvents(view);
  _LW_RemoveView(lw, view);
}

const LWUserGraphics *Graphics(const LWUserRef *user) { return user ? user->PrivateContext : nullptr; }

}  // namespace

BOOLEAN _LW_HintAvailable(const LoginWindow *lw) {
  if (lw->masterUser || lw->recoveryUser) return true;
  const LWUserGraphics *g = Graphics(lw->selectedUser);
  return lw->selectedUser && ((g && g->hint) || lw->selectedUser->AllowsCloudReset);
}

VOID _LW_RemoveHintPopover(LoginWindow *lw) { RemovePopover(lw, &lw->hintPopover); }

VOID _LW_RemoveGuestPopover(LoginWindow *lw) { RemovePopover(lw, &lw->guestPopover); }

UINT64 _LW_LoginPane_ForgotPassword(RunLoop *, UINT64 window, UINT64) {
  LoginWindow *lw = reinterpret_cast<LoginWindow *>(window);
  if (!lw) return UI_ERROR_LOG("lw is NULL");
  // The message ribbon, when the preferences give one, comes with the hint.
  if (lw->messageRibbon && !lw->messageRibbon->visible) {
    _LW_PositionUIElements(lw, 0, 0);
    DUViewSetTransparency(lw->messageRibbon, 0);
    DUViewSetVisible(lw->messageRibbon, true);
  }
  if (!_LW_HintAvailable(lw) || !lw->selectedUser) return 0;
  _LW_RemoveHintPopover(lw);
  PopoverParts parts;
  StartParts(&parts, lw);
  INT32 s = parts.s;
  const LWUserGraphics *g = Graphics(lw->selectedUser);
  BOOLEAN hasHint = g && g->hint;
  if (lw->selectedUser == lw->masterUser) {
    AddImage(&parts, hasHint ? "loginui_master_popmsg_with_hint_title.png" : "loginui_master_popmsg_title.png", 10 * s);
    if (hasHint) AddBorrowed(&parts, g->hint, g->hintSize, 15 * s);
  } else if (lw->selectedUser == lw->recoveryUser) {
    AddImage(&parts, hasHint ? "loginui_recovery_popmsg_with_hint_title.png" : "loginui_recovery_popmsg_title.png",
             10 * s);
    if (hasHint) AddBorrowed(&parts, g->hint, g->hintSize, 15 * s);
    // Whom to call, joined to the service records they will ask for.
    if (g && g->contact)
      AddBorrowed(&parts, g->contact, g->contactSize, kUIPopoverJoined);
    else
      AddImage(&parts, "loginui_recovery_popmsg_call_orvel.png", kUIPopoverJoined);
    if (g && g->serviceRecords)
      AddBorrowed(&parts, g->serviceRecords, g->serviceRecordsSize, 15 * s);
    else
      AddImage(&parts, "loginui_recovery_popmsg_service_records.png", 15 * s);
  } else {
    AddImage(&parts, "loginui_popmsg_passhint_title.png", 10 * s);
    if (hasHint) AddBorrowed(&parts, g->hint, g->hintSize, 15 * s);
    // The ways to reset come under a divider and their heading, only those that can work here.
    BOOLEAN anyButton = lw->masterUser || lw->recoveryUser || lw->selectedUser->AllowsCloudReset;
    if (anyButton) {
      AddImage(&parts, "loginui_hint_divider_line.png", 12 * s);
      AddImage(&parts, "loginui_popmsg_if_you_forgot_title.png", 6 * s);
    }
    if (lw->masterUser)
      AddButton(&parts, "loginui_popmsg_reset_with_master_up.png", "loginui_popmsg_reset_with_master_down.png",
                ResetWithMasterClicked, 3 * s);
    if (lw->recoveryUser)
      AddButton(&parts, "loginui_popmsg_reset_with_recovery_up.png", "loginui_popmsg_reset_with_recovery_down.png",
                ResetWithRecoveryClicked, 3 * s);
    if (lw->selectedUser->AllowsCloudReset)
      AddButton(&parts, "loginui_reset_with_nimbra_up.png", "loginui_reset_with_nimbra_down.png", CloudResetClicked,
                3 * s);
  }
  parts.info.centerTitle = true;
  // The arrow points at the password-hint button; the layout centres the popover on the screen.
  if (lw->passwordHintButton) {
    INT32 left = lw->screen->size.width / 2 - parts.info.width / 2;
    INT32 x = lw->passwordHintButton->frame.x + lw->passwordHintButton->frame.width / 2 - left;
    if (x >= 0 && x < parts.info.width) parts.info.upArrowX = x;
  }
  lw->hintPopover = MakePopover(&parts);
  if (!lw->hintPopover) return 1;
  _LW_PositionUIElements(lw, 0, 0);
  _LW_FadeViews(lw, &lw->hintPopover, 1, 0, kPopoverFadeMs);
  return 0;
}

VOID _LW_ShowGuestPopover(LoginWindow *lw) {
  _LW_RemoveGuestPopover(lw);
  PopoverParts parts;
  StartParts(&parts, lw);
  // The message and its button are apart by the popover's middle margin.
  if (lw->recoveryMessage) {
    AddImage(&parts, "loginui_popmsg_guest_warning_msg.png", 0);
    AddButton(&parts, "loginui_popmsg_guest_warning_button_up.png", "loginui_popmsg_guest_warning_button_down.png",
              GuestClicked, 0);
  } else {
    AddImage(&parts, "loginui_popmsg_guest_info_msg.png", 0);
    AddButton(&parts, "loginui_popmsg_guest_info_button_up.png", "loginui_popmsg_guest_info_button_down.png",
              GuestClicked, 0);
  }
  parts.info.centerTitle = true;  // the message is centred; the button, the only other item, is too
  lw->guestPopover = MakePopover(&parts);
  if (!lw->guestPopover) return;
  // Placed where the hint goes.
  INT32 passwordHeight = lw->passwordNoFocusFrame ? lw->passwordNoFocusFrame->frame.height : 0;
  DUViewSetOrigin(lw->guestPopover, {(lw->screen->size.width - lw->guestPopover->frame.width) / 2,
                                     lw->screen->size.height / 2 + 32 * parts.s - passwordHeight / 2});
  _LW_FadeViews(lw, &lw->guestPopover, 1, 0, kPopoverFadeMs);
}
