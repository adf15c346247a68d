// The hint popover (what the user can do about a forgotten password) and the guest popover: one view drawn
// from the popover frame pieces and the stacked message images, with its buttons pinned on top.
#include "lib/pool.h"
#include "lib/ui_error_log.h"
#include "loginwindow/login_window_internal.h"
#include "ui/archive_images.h"
#include "ui/compositing.h"
#include "ui/constraints.h"
#include "ui/push_button.h"
#include "ui/screen.h"

namespace {

constexpr INT32 kLWZPopover = kDUZOrderDefault + 100;
constexpr UINT32 kPopoverFadeMs = 100;
constexpr UINT32 kMaxItems = 8;

struct PopoverItem {
  DUPixel *pixels;  // owned until the popover is drawn
  DUSize size;
  INT32 gapAfter;
  DUView *button;  // a button takes the item's place instead of pixels
};

struct PopoverPlan {
  PopoverItem items[kMaxItems];
  UINT32 count;
};

// Frame pieces are copied, not composited: their soft edges keep their own transparency over the screen.
VOID CopyInto(DUPixel *dst, DUSize dstSize, const DUPixel *src, DUSize srcSize, DUPoint at) {
  if (!src) return;
  for (INT32 y = 0; y < srcSize.height; y++) {
    INT32 dy = at.y + y;
    if (dy < 0 || dy >= dstSize.height) continue;
    for (INT32 x = 0; x < srcSize.width; x++) {
      INT32 dx = at.x + x;
      if (dx < 0 || dx >= dstSize.width) continue;
      dst[static_cast<UINTN>(dy) * dstSize.width + dx] = src[static_cast<UINTN>(y) * srcSize.width + x];
    }
  }
}

VOID AddImage(LoginWindow *lw, PopoverPlan *plan, const CHAR8 *name, INT32 gapAfter) {
  if (plan->count == kMaxItems) return;
  DUSize size;
  DUPixel *pixels = _LW_CopyImage(lw, name, &size);
  if (!pixels) return;
  plan->items[plan->count++] = {pixels, size, gapAfter, nullptr};
}

// A picture the user record lends: copied, so that the popover owns everything it draws.
VOID AddBorrowed(PopoverPlan *plan, const DUPixel *pixels, DUSize size, INT32 gapAfter) {
  if (!pixels || size.width <= 0 || size.height <= 0 || plan->count == kMaxItems) return;
  UINTN bytes = static_cast<UINTN>(size.width) * static_cast<UINTN>(size.height) * sizeof(DUPixel);
  DUPixel *copy = static_cast<DUPixel *>(AllocateCopyPool(bytes, pixels));
  if (copy) plan->items[plan->count++] = {copy, size, gapAfter, nullptr};
}

VOID AddButton(LoginWindow *lw, PopoverPlan *plan, const CHAR8 *up, const CHAR8 *down, ButtonAction action,
               INT32 gapAfter) {
  if (plan->count == kMaxItems) return;
  DUView *button = ArchiveButtonCreate(lw->loginuiArchive, up, down, down, action, lw);
  if (!button) return;
  plan->items[plan->count++] = {nullptr, {button->frame.height, button->frame.width}, gapAfter, button};
}

VOID FreePlan(PopoverPlan *plan) {
  for (UINT32 i = 0; i < plan->count; i++) {
    FreePoolIfAny(plan->items[i].pixels);
    if (plan->items[i].button) DUViewDestroy(plan->items[i].button);
  }
  plan->count = 0;
}

// Draws the frame (top, tiled middle, bottom, the up arrow above) and the items into one view, adds it and its
// buttons to the screen, and fades it in. The buttons' views land in buttons[] (up to three).
DUView *BuildPopover(LoginWindow *lw, PopoverPlan *plan, INT32 arrowX, DUView **buttons, UINT32 buttonSlots) {
  INT32 s = static_cast<INT32>(lw->scale);
  INT32 width = 380 * s;
  DUSize topSize = {}, tileSize = {}, bottomSize = {}, arrowSize = {};
  DUPixel *top = _LW_CopyImage(lw, "loginui_popover_top.png", &topSize);
  DUPixel *tile = _LW_CopyImage(lw, "loginui_popover_tile.png", &tileSize);
  DUPixel *bottom = _LW_CopyImage(lw, "loginui_popover_bottom.png", &bottomSize);
  DUPixel *arrow = _LW_CopyImage(lw, "loginui_popover_uparrow.png", &arrowSize);
  INT32 contentTop = arrowSize.height + topSize.height;
  INT32 height = contentTop + bottomSize.height;
  for (UINT32 i = 0; i < plan->count; i++) height += plan->items[i].size.height + plan->items[i].gapAfter;

  DUView *view = nullptr;
  DUPixel *pixels = static_cast<DUPixel *>(AllocateZeroPool(static_cast<UINTN>(width) * height * sizeof(DUPixel)));
  if (pixels && DUViewCreate(&view, DURectMake(0, 0, width, height)) != EFI_SUCCESS) view = nullptr;
  if (!view) {
    FreePoolIfAny(pixels);
    FreePlan(plan);
  } else {
    DUSize size = {height, width};
    for (INT32 i = 0; i < width * height; i++) pixels[i] = DUColor(0, 0, 0, 255);
    if (tile && tileSize.height > 0)
      for (INT32 y = arrowSize.height; y < height - bottomSize.height; y += tileSize.height)
        CopyInto(pixels, size, tile, tileSize, {0, y});
    CopyInto(pixels, size, top, topSize, {0, arrowSize.height});
    CopyInto(pixels, size, bottom, bottomSize, {0, height - bottomSize.height});
    CopyInto(pixels, size, arrow, arrowSize, {arrowX - arrowSize.width / 2, 0});
    _LW_SetViewImage(view, pixels, size);
    DUViewSetZOrder(view, kLWZPopover);
    DUViewSetTransparency(view, 255);
    if (EFI_ERROR(DUScreenAddView(lw->screen, view))) {
      DUViewDestroy(view);
      view = nullptr;
      FreePlan(plan);
    }
  }
  FreePoolIfAny(top);
  FreePoolIfAny(tile);
  FreePoolIfAny(bottom);
  FreePoolIfAny(arrow);
  if (!view) return nullptr;

  INT32 y = contentTop;
  UINT32 nextButton = 0;
  for (UINT32 i = 0; i < plan->count; i++) {
    PopoverItem &item = plan->items[i];
    INT32 x = (width - item.size.width) / 2;
    if (item.pixels) {
      DURect all = DURectMake(0, 0, width, height);
      DUCompositePixelBuffers(view->pixels, view->imageSize, &all, item.pixels, item.size, {x, y}, 0, nullptr);
      FreePoolIfAny(item.pixels);
      item.pixels = nullptr;
    } else if (item.button) {
      DUViewSetZOrder(item.button, kLWZPopover + 1);
      DUViewSetTransparency(item.button, 255);
      if (EFI_ERROR(DUScreenAddView(lw->screen, item.button))) {
        DUViewDestroy(item.button);
      } else {
        DUViewPin(view, kDUAnchorTopLeft, item.button, kDUAnchorTopLeft, {x, y});
        if (nextButton < buttonSlots) buttons[nextButton++] = item.button;
      }
      item.button = nullptr;
    }
    y += item.size.height + item.gapAfter;
  }
  plan->count = 0;
  view->dirty = true;
  return view;
}

VOID ShowPopover(LoginWindow *lw, DUView *popover, DUView *const *buttons, UINT32 count) {
  _LW_PositionUIElements(lw, 0, 0);
  DUView *all[4] = {popover};
  for (UINT32 i = 0; i < count && i < 3; i++) all[i + 1] = buttons[i];
  _LW_FadeViews(lw, all, 4, 0, kPopoverFadeMs);
}

VOID RemovePopover(LoginWindow *lw, DUView **popover, DUView **buttons, UINT32 count) {
  for (UINT32 i = 0; i < count; i++) {
    if (buttons[i] && buttons[i]->screen) _LW_RemoveView(lw, buttons[i]);
    buttons[i] = nullptr;
  }
  _LW_RemoveView(lw, *popover);
  *popover = nullptr;
}

VOID ResetWithMasterClicked(DUView *, InputEvent *, VOID *lw) {
  _LW_Post(_LW_LoginPane_GoTo_MasterPasswordPane, static_cast<LoginWindow *>(lw), "_LW_LoginPane_GoTo_MasterPasswordPane");
}
VOID ResetWithRecoveryClicked(DUView *, InputEvent *, VOID *lw) {
  _LW_Post(_LW_LoginPane_GoTo_RecoveryPasswordPane, static_cast<LoginWindow *>(lw),
           "_LW_LoginPane_GoTo_RecoveryPasswordPane");
}
VOID CloudResetClicked(DUView *, InputEvent *, VOID *lw) {
  _LW_Post(_LW_EndRun_deferred, static_cast<LoginWindow *>(lw), "_LW_CloudReset", kLWExitCloudReset);
}
VOID GuestClicked(DUView *, InputEvent *, VOID *lw) {
  _LW_Post(_LW_EndRun_deferred, static_cast<LoginWindow *>(lw), "_LW_Guest", kLWExitGuest);
}

const LWUserGraphics *Graphics(const LWUserRef *user) { return user ? user->PrivateContext : nullptr; }

}  // namespace

BOOLEAN _LW_HintAvailable(const LoginWindow *lw) {
  if (lw->masterUser || lw->recoveryUser) return true;
  const LWUserGraphics *g = Graphics(lw->selectedUser);
  return lw->selectedUser && ((g && g->hint) || lw->selectedUser->AllowsCloudReset);
}

VOID _LW_RemoveHintPopover(LoginWindow *lw) { RemovePopover(lw, &lw->hintPopover, lw->hintButtons, 3); }

VOID _LW_RemoveGuestPopover(LoginWindow *lw) { RemovePopover(lw, &lw->guestPopover, &lw->guestButton, 1); }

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
  INT32 s = static_cast<INT32>(lw->scale);
  PopoverPlan plan = {};
  const LWUserGraphics *g = Graphics(lw->selectedUser);
  BOOLEAN hasHint = g && g->hint;
  if (lw->selectedUser == lw->masterUser) {
    AddImage(lw, &plan, hasHint ? "loginui_master_popmsg_with_hint_title.png" : "loginui_master_popmsg_title.png", 10 * s);
    if (hasHint) AddBorrowed(&plan, g->hint, g->hintSize, 15 * s);
  } else if (lw->selectedUser == lw->recoveryUser) {
    AddImage(lw, &plan, hasHint ? "loginui_recovery_popmsg_with_hint_title.png" : "loginui_recovery_popmsg_title.png",
             10 * s);
    if (g && g->contact)
      AddBorrowed(&plan, g->contact, g->contactSize, 0);
    else
      AddImage(lw, &plan, "loginui_recovery_popmsg_call_orvel.png", 0);
    if (g && g->serviceRecords)
      AddBorrowed(&plan, g->serviceRecords, g->serviceRecordsSize, 15 * s);
    else
      AddImage(lw, &plan, "loginui_recovery_popmsg_service_records.png", 15 * s);
  } else {
    AddImage(lw, &plan, "loginui_popmsg_passhint_title.png", 10 * s);
    if (hasHint) AddBorrowed(&plan, g->hint, g->hintSize, 15 * s);
    BOOLEAN anyButton = lw->masterUser || lw->recoveryUser || lw->selectedUser->AllowsCloudReset;
    if (anyButton) {
      AddImage(lw, &plan, "loginui_hint_divider_line.png", 12 * s);
      AddImage(lw, &plan, "loginui_popmsg_if_you_forgot_title.png", 6 * s);
    }
    if (lw->masterUser)
      AddButton(lw, &plan, "loginui_popmsg_reset_with_master_up.png", "loginui_popmsg_reset_with_master_down.png",
                ResetWithMasterClicked, 3 * s);
    if (lw->recoveryUser)
      AddButton(lw, &plan, "loginui_popmsg_reset_with_recovery_up.png", "loginui_popmsg_reset_with_recovery_down.png",
                ResetWithRecoveryClicked, 3 * s);
    if (lw->selectedUser->AllowsCloudReset)
      AddButton(lw, &plan, "loginui_reset_with_nimbra_up.png", "loginui_reset_with_nimbra_down.png", CloudResetClicked,
                3 * s);
  }
  // The arrow points at the password-hint button.
  INT32 width = 380 * s;
  INT32 arrowX = width / 2;
  if (lw->passwordHintButton)
    arrowX = lw->passwordHintButton->frame.x + lw->passwordHintButton->frame.width / 2 -
             (lw->screen->size.width / 2 - width / 2);
  lw->hintPopover = BuildPopover(lw, &plan, arrowX, lw->hintButtons, 3);
  if (lw->hintPopover) ShowPopover(lw, lw->hintPopover, lw->hintButtons, 3);
  return 0;
}

VOID _LW_ShowGuestPopover(LoginWindow *lw) {
  _LW_RemoveGuestPopover(lw);
  PopoverPlan plan = {};
  INT32 s = static_cast<INT32>(lw->scale);
  if (lw->recoveryMessage) {
    AddImage(lw, &plan, "loginui_popmsg_guest_warning_msg.png", 6 * s);
    AddButton(lw, &plan, "loginui_popmsg_guest_warning_button_up.png", "loginui_popmsg_guest_warning_button_down.png",
              GuestClicked, 3 * s);
  } else {
    AddImage(lw, &plan, "loginui_popmsg_guest_info_msg.png", 6 * s);
    AddButton(lw, &plan, "loginui_popmsg_guest_info_button_up.png", "loginui_popmsg_guest_info_button_down.png",
              GuestClicked, 3 * s);
  }
  lw->guestPopover = BuildPopover(lw, &plan, 190 * s, &lw->guestButton, 1);
  if (!lw->guestPopover) return;
  // Placed where the hint goes.
  INT32 pwHeight = lw->passwordNoFocusFrame ? lw->passwordNoFocusFrame->frame.height : 0;
  DUViewSetOrigin(lw->guestPopover, {(lw->screen->size.width - lw->guestPopover->frame.width) / 2,
                                     lw->screen->size.height / 2 + 32 * s - pwHeight / 2});
  DUView *all[2] = {lw->guestPopover, lw->guestButton};
  _LW_FadeViews(lw, all, 2, 0, kPopoverFadeMs);
}
