/*
 * Reacts to a kernel panic report left in firmware variables. The report's chunks are joined and
 * reduced to a CRC, which goes with the current time into a log that keeps a ring of recent times.
 * If every logged time can be compared with now and the longest gap is within the limit, the
 * machine shuts down. An unchanged report ends the check quietly; otherwise the reboot notice is
 * shown, followed by the startup keys and the configuration file. The log is written before either
 * decision is acted on.
 */
#include "diag/panic_loop.h"

#include "boot/boot_globals.h"
#include "boot/options.h"
#include "boot/startup_keys.h"
#include "efi/simple_pointer.h"
#include "efi/simple_text_in.h"
#include "graphics/boot_screen.h"
#include "graphics/console_mode.h"
#include "graphics/graphics_output.h"
#include "lib/console.h"
#include "lib/crc32.h"
#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/tracked_events.h"
#include "lib/tracked_memory.h"
#include "platform/settings.h"

namespace {

constexpr UINT32 kPanicLogAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINTN kLoopStallMicroseconds = 30'000'000;
constexpr UINTN kVerboseStallMicroseconds = 5'000'000;
constexpr UINT64 kDialogWait = 100'000'000;  // 100 ns units: ten seconds
constexpr UINTN kClearStallMicroseconds = 1'000'000;
// Reports larger than this are not read whole; the kernel writes a few kilobytes.
constexpr UINTN kMaxPanicChunkSize = 0x10000;
constexpr UINT32 kSecondsPerDay = 86400;

const CHAR16 kPanicLogName[] = u"ORVL,PanicInfoLog";

// "ORVL,PanicInfo0000" with its last character the chunk number as one hexadecimal digit.
void ChunkName(UINTN chunk, CHAR16 name[19]) {
  // Eighteen characters and the terminator make 19, so index 17 is the last digit. Chunk 11 gives
  // "ORVL,PanicInfo000B".
  const CHAR16 base[] = u"ORVL,PanicInfo0000";
  for (UINTN i = 0; i < 19; i++) name[i] = base[i];
  name[17] = static_cast<CHAR16>(chunk < 10 ? u'0' + chunk : u'A' + (chunk - 10));
}

// No buffer is passed, so for a chunk that holds data EFI_BUFFER_TOO_SMALL is the good answer and
// *size is its length.
EFI_STATUS ChunkSize(UINTN chunk, UINTN *size) {
  CHAR16 name[19];
  ChunkName(chunk, name);
  *size = 0;
  return gFirmware.RuntimeServices->GetVariable(name, &kOrvelBootVariableGuid, nullptr, size, nullptr);
}

// The report's fingerprint; false when a chunk cannot be read as announced.
bool ReportCrc(UINT32 *crc) {
  UINTN sizes[kPanicChunks] = {};
  UINTN chunks = 0, total = 0;
  // Chunks are counted from 0 up to the first one that is absent or too large; later ones do not
  // enter the CRC.
  for (; chunks < kPanicChunks; chunks++) {
    if (ChunkSize(chunks, &sizes[chunks]) != EFI_BUFFER_TOO_SMALL || sizes[chunks] > kMaxPanicChunkSize) break;
    total += sizes[chunks];
  }
  if (total == 0) return false;
  UINT8 *report = static_cast<UINT8 *>(AllocateTrackedPool(total));
  if (!report) return false;
  UINTN at = 0;
  bool ok = true;
  for (UINTN chunk = 0; chunk < chunks && ok; chunk++) {
    CHAR16 name[19];
    ChunkName(chunk, name);
    UINTN size = sizes[chunk];
    // The size must equal the one measured earlier, because the buffer and the offsets were laid
    // out from those sizes.
    ok = !EFI_ERROR(
             gFirmware.RuntimeServices->GetVariable(name, &kOrvelBootVariableGuid, nullptr, &size, report + at)) &&
         size == sizes[chunk];
    at += sizes[chunk];
  }
  if (ok) *crc = Crc32(0, report, total);
  FreeTrackedPool(report);
  return ok;
}

void DeletePanicLog() { gFirmware.RuntimeServices->SetVariable(kPanicLogName, &kOrvelBootVariableGuid, 0, 0, nullptr); }

bool WritePanicLog(const PanicLog *log) {
  return !EFI_ERROR(gFirmware.RuntimeServices->SetVariable(kPanicLogName, &kOrvelBootVariableGuid, kPanicLogAttributes,
                                                       sizeof(*log), log));
}

[[noreturn]] void ShutDownPanicLoop(UINT32 span) {
  // The log goes first, so that the times that led to this shutdown are not counted again after
  // the next start.
  DeletePanicLog();
  ConnectGraphics(false, false);
  if (gBoot.BootFlags & kBootVerbose) {
    SetConsoleMode(EfiConsoleControlScreenText);
  } else if (!EFI_ERROR(OpenBootGraphics())) {
    GetVideoInfo();
    DrawBootGraphics(kBootGraphicsFailure);
  }
  ConsolePrint("***************************************************************\n");
  ConsolePrint("Panic loop detected (%d in %3d seconds).  System will shut down.\n", 5, span);
  ConsolePrint("Try booting into the Recovery HD volume by holding Command + R.\n");
  ConsolePrint("***************************************************************\n");
  gFirmware.BootServices->Stall(kLoopStallMicroseconds);
  gFirmware.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  FatalError("Shutdown failed\n");
}

// Until ten seconds pass, a key arrives or a pointer button is pressed.
void WaitForAcknowledgement() {
  EFI_BOOT_SERVICES *bs = gFirmware.BootServices;
  EFI_EVENT timer = nullptr;
  // Without a working timer there is no wait at all, since nothing would then bound it.
  if (EFI_ERROR(CreateTrackedEvent(EVT_TIMER, 0, nullptr, nullptr, &timer))) return;
  if (EFI_ERROR(bs->SetTimer(timer, TimerRelative, kDialogWait))) {
    CloseTrackedEvent(timer);
    return;
  }
  // The timer holds slot 0, the keyboard slot 1 if there is one, and the pointer the slot after
  // those.
  EFI_EVENT events[3] = {timer};
  UINTN count = 1;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *input = gFirmware.SystemTable->ConIn;
  if (input && input->WaitForKey) events[count++] = input->WaitForKey;
  // 0 can stand for "no keyboard" because slot 0 belongs to the timer.
  const UINTN key_slot = input && input->WaitForKey ? 1 : 0;
  EFI_SIMPLE_POINTER_PROTOCOL *pointer = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&EFI_SIMPLE_POINTER_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&pointer))) ||
      !pointer || !pointer->WaitForInput)
    pointer = nullptr;
  if (pointer) events[count++] = pointer->WaitForInput;
  for (;;) {
    UINTN index = 0;
    if (EFI_ERROR(bs->WaitForEvent(count, events, &index)) || index == 0) break;
    if (key_slot && index == key_slot) {
      EFI_INPUT_KEY key;
      // Takes the key out of the input queue, so that a later reader does not receive it.
      input->ReadKeyStroke(input, &key);
      break;
    }
    // Only the pointer's event gets here, so `pointer` is not null. Movement signals it as well,
    // and without a pressed button the wait goes on.
    EFI_SIMPLE_POINTER_STATE state = {};
    if (!EFI_ERROR(pointer->GetState(pointer, &state)) && (state.LeftButton || state.RightButton)) break;
  }
  CloseTrackedEvent(timer);
}

void ShowRebootNotice() {
  ConsolePrint("\n");
  ConsolePrint("**************************************************\n");
  ConsolePrint("This system was automatically rebooted after panic\n");
  ConsolePrint("**************************************************\n");
  if (gBoot.BootFlags & kBootVerbose) {
    SetConsoleMode(EfiConsoleControlScreenText);
    gFirmware.BootServices->Stall(kVerboseStallMicroseconds);
    return;
  }
  ConnectGraphics(false, false);
  if (EFI_ERROR(OpenBootGraphics())) return;
  DrawPanicDialog();
  WaitForAcknowledgement();
  FillRect(0, 0, gBootScreen.Width, gBootScreen.Height);
  gFirmware.BootServices->Stall(kClearStallMicroseconds);
}

bool IsLeapYear(UINT32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Day of the year, from 0; the month is checked by the caller.
UINT32 DayOfYear(const EFI_TIME *t) {
  static constexpr UINT8 kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  UINT32 day = 0;
  // Adds the full months before this one. 1 March gives 31 + 28 = 59, or 60 in a leap year.
  for (UINT32 m = 1; m < t->Month; m++) day += kMonthDays[m - 1] + (m == 2 && IsLeapYear(t->Year) ? 1 : 0);
  return day + t->Day - 1;
}

UINT32 SecondOfDay(const EFI_TIME *t) { return t->Hour * 3600u + t->Minute * 60u + t->Second; }

}  // namespace

// Returns 0 both for times that cannot be compared and for a second time that is not later. Times
// in different months count as not comparable, even a minute apart across midnight.
UINT32 SecondsBetween(const EFI_TIME *a, const EFI_TIME *b) {
  if (!a || !b || a->Year != b->Year || a->Month != b->Month || b->Day < a->Day) return 0;
  if (a->Month < 1 || a->Month > 12 || a->Day < 1) return 0;
  const UINT32 sa = SecondOfDay(a), sb = SecondOfDay(b);
  const UINT32 da = DayOfYear(a), db = DayOfYear(b);
  if (da == db) return sb > sa ? sb - sa : 0;
  // The rest of the first day, the whole days between, and the part of the last day. From the 10th
  // at 23:00 to the 12th at 01:00: 3600 + 86400 + 3600 = 93600 seconds, or 26 hours.
  return (kSecondsPerDay - sa) + kSecondsPerDay * (db - da - 1) + sb;
}

void CheckPanicLoop() {
  EFI_RUNTIME_SERVICES *rt = gFirmware.RuntimeServices;
  UINTN size = 0;
  if (ChunkSize(0, &size) != EFI_BUFFER_TOO_SMALL || size == 0) return;
  // Outside debug mode the check goes on only if this byte can be read and has its top bit set.
  if (!(gBoot.BootFlags & kBootDebug)) {
    UINT8 volume = 0;
    size = sizeof(volume);
    if (EFI_ERROR(rt->GetVariable(u"SystemAudioVolume", &kOrvelBootVariableGuid, nullptr, &size, &volume)) ||
        !(volume & 0x80))
      return;
  }
  EFI_TIME now = {};
  rt->GetTime(&now, nullptr);

  UINT32 crc = 0;
  if (ReportCrc(&crc)) {
    PanicLog log = {};
    size = sizeof(log);
    EFI_STATUS status = rt->GetVariable(kPanicLogName, &kOrvelBootVariableGuid, nullptr, &size, &log);
    // The first report starts the log with one time and zeros in the other slots, then goes on to
    // the notice.
    if (status == EFI_NOT_FOUND) {
      log = {};
      log.Magic = kPanicLogMagic;
      log.Crc = crc;
      log.Times[0] = now;
      WritePanicLog(&log);
    } else if (EFI_ERROR(status) || size != sizeof(log) || log.Magic != kPanicLogMagic ||
               log.Newest >= kPanicLogEntries) {
      // A log that fails these checks is dropped without recording this report; the next one
      // starts afresh.
      DeletePanicLog();
    } else {
      UINT32 span = 0;
      bool comparable = true;
      // The largest gap, the one to the oldest entry, becomes the span. A slot still zero has year
      // 0 and yields 0 seconds, so no span counts until the ring is full.
      for (const EFI_TIME &entry : log.Times) {
        const UINT32 seconds = SecondsBetween(&entry, &now);
        if (seconds == 0) comparable = false;
        if (seconds > span) span = seconds;
      }
      // 0 fails the lower bound of the span test below.
      if (!comparable) span = 0;
      const UINT32 stored = log.Crc;
      log.Crc = crc;
      // In a full ring the slot after the newest is the oldest. It is replaced only now, after its
      // gap has been measured.
      log.Newest = (log.Newest + 1) % kPanicLogEntries;
      log.Times[log.Newest] = now;
      // If the log cannot be stored, neither the quiet return nor the shutdown is taken and the
      // notice appears.
      if (WritePanicLog(&log)) {
        // Comes before the span test, so a shutdown needs a report that differs from the last one
        // logged.
        if (crc == stored) return;  // the same report again: it was shown last time
        if (span >= 1 && span <= kPanicLoopSeconds) ShutDownPanicLoop(span);
      }
    }
  }
  // Also reached when the report could not be read, so an unreadable report still brings up the
  // notice.
  ShowRebootNotice();
  ReadStartupKeys();
  const CHAR8 *kernel_flags = nullptr;
  LoadConfigPlist(gBoot.LoadFile, gBoot.RootDirectory, kConfigFileName, &kernel_flags);
}
