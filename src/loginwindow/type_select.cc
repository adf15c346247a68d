// Finding users by name: the Narrix pane's exact lookup and the users pane's type-select, where the first
// letters typed pick the first user whose name starts with them.
#include "lib/ui_error_log.h"
#include "lib/utf.h"
#include "loginwindow/login_window_internal.h"
#include "ui/events/timers.h"
#include "ui/widgets/password_field.h"

namespace {

// Only A to Z are folded; other letters, such as accented ones, must match in their exact case.
CHAR16 FoldAscii(CHAR16 c) { return c >= u'A' && c <= u'Z' ? static_cast<CHAR16>(c - u'A' + u'a') : c; }

// One name as UTF-16 in a NUL-terminated buffer of kLWNameUnits; false when it does not decode.
BOOLEAN DecodeName(const CryptoUserName *name, CHAR16 *out) {
  out[0] = 0;
  if (!name->Bytes || name->Length == 0) return false;
  CHAR8 bytes[kLWNameUnits];
  // At most 255 bytes are taken, which leaves room for the terminator, so a longer name is
  // compared by its beginning alone. UTF-8 never needs more UTF-16 units than it has bytes, so the
  // result also fits in kLWNameUnits.
  UINT32 length = name->Length < kLWNameUnits - 1 ? name->Length : kLWNameUnits - 1;
  for (UINT32 i = 0; i < length; i++) bytes[i] = static_cast<CHAR8>(name->Bytes[i]);
  bytes[length] = 0;
  UINTN units = 0;
  return !EFI_ERROR(Utf8ToUtf16(bytes, length, out, &units, kLWNameUnits * sizeof(CHAR16))) && units > 0;
}

// Walks the text and fails at the first difference or when the name ends early. "jo" matches
// "John" as a prefix, but not exactly, since the name goes on. An empty text would be a prefix of
// every name, so _LW_UserNameMatches rejects it beforehand.
BOOLEAN Matches(const CHAR16 *name, const CHAR16 *text, BOOLEAN prefix) {
  UINTN i = 0;
  for (; text[i]; i++)
    if (!name[i] || FoldAscii(name[i]) != FoldAscii(text[i])) return false;
  return prefix || name[i] == 0;
}

UINT64 TypeSelectExpired_deferred(RunLoop *, UINT64 window, UINT64) {
  _LW_TypeSelectDestroy(reinterpret_cast<LoginWindow *>(window));
  return 0;
}

// Runs as a timer notification, so it only queues the cleanup; the field is destroyed later from
// the run loop.
VOID EFIAPI TypeSelectExpired(EFI_EVENT, VOID *context) {
  _LW_Post(TypeSelectExpired_deferred, static_cast<LoginWindow *>(context), "_LW_TypeSelectExpired");
}

}  // namespace

BOOLEAN _LW_UserNameMatches(const LWUserRef *user, const CHAR16 *text, BOOLEAN prefix) {
  if (!user || !text || !text[0] || !user->Names) return false;
  CHAR16 name[kLWNameUnits];
  for (UINT32 i = 0; i < user->NumberOfNames; i++)
    if (DecodeName(&user->Names[i], name) && Matches(name, text, prefix)) return true;
  return false;
}

// The guest is passed over in the list and tried last, and only on request, so a real user with a
// matching name wins over the guest even when listed after it.
LWUserRef *_LW_FindUser(const LoginWindow *lw, const CHAR16 *text, BOOLEAN prefix, BOOLEAN withGuest) {
  for (UINT32 i = 0; i < lw->userCount; i++)
    if (lw->users[i] != lw->guestUser && _LW_UserNameMatches(lw->users[i], text, prefix)) return lw->users[i];
  if (_LW_UserNameMatches(lw->masterUser, text, prefix)) return lw->masterUser;
  if (_LW_UserNameMatches(lw->recoveryUser, text, prefix)) return lw->recoveryUser;
  if (withGuest && _LW_UserNameMatches(lw->guestUser, text, prefix)) return lw->guestUser;
  return nullptr;
}

// The typed text is wiped before the field is destroyed. The field was never put on a screen, so
// it is destroyed directly and not through _LW_RemoveView. Calling this with no field is allowed.
VOID _LW_TypeSelectDestroy(LoginWindow *lw) {
  TimerDestroy(lw->typeSelectTimer);
  lw->typeSelectTimer = nullptr;
  if (lw->typeSelectField) {
    UIPasswordTextFieldZeroOut(lw->typeSelectField);
    DUViewDestroy(lw->typeSelectField);
    lw->typeSelectField = nullptr;
  }
}

UINTN _LW_TypeSelect(KeyboardCenter *center, KeyEvent *event) {
  LoginWindow *lw = center ? static_cast<LoginWindow *>(center->context) : nullptr;
  if (!lw || !event) return 1;
  TimerDestroy(lw->typeSelectTimer);
  lw->typeSelectTimer = TimerCreate(TypeSelectExpired, lw, kLWTypeSelectDelay, false);
  if (!lw->typeSelectField) {
    UIPasswordTextFieldImages images = {};
    INT32 width = 100;
    DURect frame = DURectMake((lw->screen->size.width - width) / 2, lw->screen->size.height - 64 - 17, width, 17);
    if (UIPasswordTextFieldCreate(&lw->typeSelectField, frame, &images, _LW_KeyboardLayout(lw), false) != 0) {
      lw->typeSelectField = nullptr;
      return UI_ERROR_LOG("type-select field create failed");
    }
    DUViewSetVisible(lw->typeSelectField, false);
  }
  UIPasswordTextFieldKeyDown(lw->typeSelectField, event->keyCode, event->modifiers);

  // Among the users shown; else the special users; a miss selects no tile.
  LWUserRef *found = nullptr;
  for (UINT32 type : kEFIKeyboardTypes) {
    const CHAR16 *typed = UIPasswordTextFieldGetPassword(lw->typeSelectField, type);
    if (typed && typed[0] && (found = _LW_FindUser(lw, typed, true, true))) break;
  }
  INT32 shown = -1;
  for (UINT32 i = 0; found && i < lw->userCount; i++)
    if (lw->users[i] == found) shown = static_cast<INT32>(i);
  if (shown >= 0) _LW_UsersPaneSelect(lw, static_cast<UINT32>(shown));
  else _LW_UsersPaneSelectNone(lw);
  _LW_Draw(lw);
  return 0;
}
