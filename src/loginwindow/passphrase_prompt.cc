// The console passphrase prompt. Two kinds of line are read from the text console: a choice (echoed as typed:
// a user's number, the recovery key, restart or shut down) and a secret (one '*' per character, never the
// character; the recovery key also shows its group dashes). The choices are listed when there is more than one
// user, and whenever Escape is pressed on an empty secret. A secret goes to the verify callback the same way
// the window's fields do (_LoginUICheckPassphrase); every buffer and key record that held a character of it is
// wiped, and so is the stack the check ran on.
#include "loginwindow/passphrase_prompt.h"

#include "efi/simple_text_in.h"
#include "efi/simple_text_out.h"
#include "graphics/console_mode.h"
#include "lib/console.h"
#include "lib/firmware_services.h"
#include "lib/secure_zero.h"
#include "lib/utf.h"
#include "loginwindow/login_ui_internal.h"
#include "loginwindow/login_window.h"
#include "ui/widgets/password_field.h"

namespace {

constexpr CHAR16 kReturn = 0x0D;
constexpr CHAR16 kLineFeed = 0x0A;
constexpr CHAR16 kBackspace = 0x08;
constexpr CHAR16 kRubout = 0x7F;  // what many serial terminals send for Backspace
constexpr CHAR16 kDash = u'-';
constexpr UINTN kChoiceUnits = 8;
constexpr UINTN kNameBytes = 128;
constexpr UINT32 kMaxEntries = kLWMaxUsers;

struct Entry {
  CryptoUser *user;
};

struct Prompt {
  Entry entries[kMaxEntries];
  UINT32 count;
  UINT32 current;  // whose passphrase is asked for, and whose password the recovery key resets
  CryptoUser *recoveryUser;
  const LoginUICallbacks *callbacks;
};

enum class LineEnd { kReturn, kEscapeOnEmpty, kNoInput };

// Waits for one key stroke. False when the console gives none (no input, or an error).
bool ReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in, EFI_INPUT_KEY *key) {
  for (;;) {
    EFI_STATUS status = in->ReadKeyStroke(in, key);
    if (status == EFI_SUCCESS) return true;
    if (status != EFI_NOT_READY) return false;
    UINTN index = 0;
    if (in->WaitForKey) {
      if (EFI_ERROR(gFirmware.BootServices->WaitForEvent(1, &in->WaitForKey, &index))) return false;
    } else {
      gFirmware.BootServices->Stall(10000);
    }
  }
}

void PutText(const CHAR8 *text) {
  for (; *text; text++) ConsolePutChar(static_cast<CHAR16>(static_cast<UINT8>(*text)));
}

// A user's name as the window shows it: the first name (UTF-8), or the kind for a user without one.
void PutName(const CryptoUser *user) {
  if (!user || user->NumberOfNames == 0 || !user->Names || !user->Names[0].Bytes || user->Names[0].Length == 0) {
    PutText(user && user->UserType == kCryptoUserDisk ? "Disk password" : "(no name)");
    return;
  }
  CHAR8 bytes[kNameBytes];
  UINT32 length = user->Names[0].Length < kNameBytes - 1 ? user->Names[0].Length : kNameBytes - 1;
  __builtin_memcpy(bytes, user->Names[0].Bytes, length);
  bytes[length] = 0;
  CHAR16 units[kNameBytes];
  UINTN written = 0;
  if (EFI_ERROR(Utf8ToUtf16(bytes, length, units, &written, sizeof(units))) || written == 0) {
    PutText(reinterpret_cast<const CHAR8 *>(bytes));
    return;
  }
  for (UINTN i = 0; i < written && units[i]; i++) ConsolePutChar(units[i]);
}

void Erase(UINTN shown) {
  for (UINTN i = 0; i < shown; i++) PutText("\b \b");
}

// One key into a recovery key's text, by the password field's rules: capitals, digits and dashes only (letters
// are taken as capitals), no dash after a dash, 29 characters at most, and a dash of its own after each group
// of four. False when the key is refused.
bool AppendRecoveryUnit(CHAR16 *text, UINTN *length, CHAR16 c) {
  if (c >= u'a' && c <= u'z') c = static_cast<CHAR16>(c - u'a' + u'A');
  bool refused = !UIRecoveryKeyUnitAllowed(c) || *length >= kUIRecoveryKeyLength ||
                 (c == kDash && *length > 0 && text[*length - 1] == kDash);
  if (!refused) {
    text[(*length)++] = c;
    PutText(c == kDash ? "-" : "*");
    if (c != kDash && UIRecoveryKeyGroupEnds(static_cast<UINT32>(*length))) {
      text[(*length)++] = kDash;
      PutText("-");
    }
  }
  SecureZeroMemory(&c, sizeof(c));
  return !refused;
}

// Reads a line into text (capacity units with the NUL). A secret shows '*' per character; Backspace deletes the
// last character (in a recovery key a trailing dash goes with the character before it), Escape clears the line
// or, on an empty line, ends it; Return ends it.
LineEnd ReadLine(CHAR16 *text, UINTN capacity, bool secret, bool recoveryKey) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = gFirmware.SystemTable->ConIn;
  UINTN length = 0;
  SecureZeroMemory(text, capacity * sizeof(CHAR16));
  EFI_INPUT_KEY key = {};
  LineEnd end = LineEnd::kNoInput;
  while (ReadKey(in, &key)) {
    CHAR16 c = key.UnicodeChar;
    if (c == kReturn || c == kLineFeed) {
      end = LineEnd::kReturn;
    } else if (key.ScanCode == SCAN_ESC || c == 0x1B) {
      if (length == 0) {
        end = LineEnd::kEscapeOnEmpty;
      } else {
        Erase(length);
        SecureZeroMemory(text, capacity * sizeof(CHAR16));
        length = 0;
      }
    } else if (c == kBackspace || c == kRubout || key.ScanCode == SCAN_DELETE) {
      UINTN drop = (recoveryKey && length >= 2 && text[length - 1] == kDash) ? 2 : (length ? 1 : 0);
      Erase(drop);
      for (; drop; drop--) text[--length] = 0;
    } else if (c >= 0x20 && key.ScanCode == 0) {
      if (recoveryKey) {
        if (length + 2 < capacity) AppendRecoveryUnit(text, &length, c);
      } else if (length + 1 < capacity) {
        text[length++] = c;
        ConsolePutChar(secret ? u'*' : c);
      }
    }
    SecureZeroMemory(&key, sizeof(key));
    SecureZeroMemory(&c, sizeof(c));
    if (end != LineEnd::kNoInput) break;
  }
  SecureZeroMemory(&key, sizeof(key));
  PutText("\n");
  return end;
}

void ListChoices(const Prompt *p) {
  PutText("\n");
  for (UINT32 i = 0; i < p->count; i++) {
    ConsolePrint("  %d  ", i + 1);
    PutName(p->entries[i].user);
    PutText("\n");
  }
  if (p->recoveryUser) {
    PutText("  R  Reset the password of ");
    PutName(p->entries[p->current].user);
    PutText(" with the recovery key\n");
  }
  PutText("  T  Restart\n");
  PutText("  S  Shut down\n");
}

enum class Choice { kUser, kRecoveryKey, kRestart, kShutDown, kNoInput };

Choice Choose(Prompt *p) {
  for (;;) {
    ListChoices(p);
    const CHAR8 *recovery = p->recoveryUser ? ", R" : "";
    if (p->count > 2)
      ConsolePrint("Choose 1 to %d%s, T or S and press Return: ", p->count, recovery);
    else if (p->count == 2)
      ConsolePrint("Choose 1 or 2%s, T or S and press Return: ", recovery);
    else
      ConsolePrint("Choose 1%s, T or S and press Return: ", recovery);
    CHAR16 line[kChoiceUnits];
    LineEnd end = ReadLine(line, kChoiceUnits, false, false);
    if (end == LineEnd::kNoInput) return Choice::kNoInput;
    UINT32 number = 0;
    bool digits = line[0] != 0;
    for (UINTN i = 0; line[i]; i++) {
      if (line[i] < u'0' || line[i] > u'9') {
        digits = false;
        break;
      }
      number = number * 10 + (line[i] - u'0');
    }
    CHAR16 letter = line[0] && !line[1] ? static_cast<CHAR16>(line[0] | 0x20) : 0;
    if (digits && number >= 1 && number <= p->count) {
      p->current = number - 1;
      return Choice::kUser;
    }
    if (letter == u'r' && p->recoveryUser) return Choice::kRecoveryKey;
    if (letter == u't') return Choice::kRestart;
    if (letter == u's') return Choice::kShutDown;
    if (end == LineEnd::kReturn && line[0] == 0) continue;
    PutText("There is no such choice.\n");
  }
}

// Asks for the current user's passphrase, or the recovery key, until one is accepted (true) or Escape is pressed
// on an empty line (false). *noInput is set when the console stops giving keys.
bool AskSecret(Prompt *p, bool recoveryKey, bool *noInput) {
  CryptoUser *user = p->entries[p->current].user;
  for (;;) {
    if (recoveryKey) {
      PutText("Recovery key for ");
      PutName(user);
    } else {
      PutText("Password for ");
      PutName(user);
    }
    PutText(": ");
    CHAR16 secret[kLoginPasswordUnits];
    LineEnd end = ReadLine(secret, kLoginPasswordUnits, true, recoveryKey);
    bool accepted = false;
    bool empty = secret[0] == 0;
    if (end == LineEnd::kReturn && !empty) {
      accepted = _LoginUICheckPassphrase(nullptr, p->callbacks, recoveryKey ? p->recoveryUser : user, recoveryKey,
                                         secret);
    }
    SecureZeroMemory(secret, sizeof(secret));
    // The check's frames (the passphrase's UTF-8 copy, the derivation) lie below this one.
    SecureZeroFreeStack();
    if (accepted) return true;
    if (end == LineEnd::kNoInput) {
      *noInput = true;
      return false;
    }
    if (end == LineEnd::kEscapeOnEmpty) return false;
    if (empty) continue;
    PutText(recoveryKey ? "That recovery key is not right. Try again.\n" : "Wrong password. Try again.\n");
  }
}

}  // namespace

EFI_STATUS FDEPassphrasePromptRun(UINT32 user_count, CryptoUser **users, SpecialUsers *special,
                                  const LoginUICallbacks *callbacks, LoginOutcome *outcome) {
  if (!outcome || !callbacks || !gFirmware.SystemTable || !gFirmware.SystemTable->ConIn || !gFirmware.BootServices)
    return 1;
  Prompt p = {};
  p.callbacks = callbacks;
  _LoginUISortUsersAlphabetically(users, user_count);
  CryptoUser *last = special ? special->LastLoginUser : nullptr;
  if (last) p.entries[p.count++] = {last};
  for (UINT32 i = 0; users && i < user_count && p.count < kMaxEntries - 1; i++)
    if (users[i] && users[i] != last) p.entries[p.count++] = {users[i]};
  if (special && special->DiskUser && special->DiskUser != last) p.entries[p.count++] = {special->DiskUser};
  if (p.count == 0) return 1;
  p.recoveryUser = special ? special->RecoveryUser : nullptr;

  // Nobody watches the firmware's watchdog while a person types.
  gFirmware.BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  SetConsoleMode(EfiConsoleControlScreenText);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = gFirmware.SystemTable->ConOut;
  if (out) {
    out->ClearScreen(out);
    out->EnableCursor(out, true);
  }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = gFirmware.SystemTable->ConIn;
  in->Reset(in, false);

  PutText("The login window cannot be shown. Unlock the disk here.\n");
  PutText("Return unlocks, Backspace deletes, Escape clears; Escape on an empty line shows the other choices.\n");
  Choice choice = p.count > 1 ? Choose(&p) : Choice::kUser;
  for (;;) {
    if (choice == Choice::kNoInput) return 1;
    if (choice == Choice::kRestart || choice == Choice::kShutDown) {
      PutText(choice == Choice::kRestart ? "Restarting.\n" : "Shutting down.\n");
      *outcome = {choice == Choice::kRestart ? kLWExitRestart : kLWExitShutdown, nullptr};
      return 0;
    }
    bool recoveryKey = choice == Choice::kRecoveryKey;
    bool noInput = false;
    if (AskSecret(&p, recoveryKey, &noInput)) {
      PutText("Unlocked.\n");
      *outcome = {kLoginOutcomePasswordAccepted, recoveryKey ? p.entries[p.current].user : nullptr};
      return 0;
    }
    if (noInput) return 1;
    choice = Choose(&p);
  }
}
