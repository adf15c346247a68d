// The login window under preemptive timer ticks: simfw's host timer signal interrupts the loader's code at random
// instants and dispatches what is due (the window's timers, the input below, the event service's polls) in the
// middle of whatever it is doing, as the firmware's timer interrupt does. The input is a person's: keys, clicks on
// the window's controls and anywhere, pointer moves, command-F5 into Narrix and back, command-space, the input-
// source menu opened and clicked outside, the hint popover and its recovery-key reset, battery changes, arrows in
// the carousel. Each run is a fresh machine; the run ends by the restart button or, when that is not shown, by a
// closed lid on battery power. ASan and UBSan judge.
//
// Input:
//   byte 0  bits 0-2 users (one more than the value), 3 a recovery user, 4 a guest, 5 a master password,
//           6 the recovery message
//   byte 1  bit 0 the input-source picker, 1 a battery, 2 sounds (an audio device and the sound archive)
//   then three bytes per step, at most 64 steps: an operation, two arguments; each step waits
//   (second argument & 63) x 15 ms of virtual time after the one before
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "efi/graphics_output.h"
#include "efi/simple_text_out.h"
#include "fuzz/fuzz_support.h"
#include "lib/tracked_memory.h"
#include "loginwindow/login_sounds.h"
#include "loginwindow/login_window.h"
#include "loginwindow/login_window_internal.h"
#include "sim/audio_protocols.h"
#include "sim/event_protocol.h"
#include "sim/frame_buffer.h"
#include "sim/host_directory_fs.h"
#include "sim/image_conversion_protocol.h"
#include "sim/preemptive_ticks.h"
#include "sim/smc_io_protocol.h"
#include "ui/drawing/screen.h"
#include "ui/events/event_service.h"
#include "ui/events/run_loop.h"
#include "ui/resources/archive_images.h"
#include "unit/loginwindow/login_archives.h"
#include "unit/loginwindow/wave_fixture.h"

namespace {

constexpr size_t kHeaderBytes = 2;
constexpr size_t kMaxSteps = 64;
constexpr UINT32 kCommand = 0x08, kShift = 0x02, kControl = 0x01;

EFI_STATUS EFIAPI DiscardText(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }

// Boot volumes with the archives, made once: the window reads them on every run.
struct Volumes {
  std::string plain, flags, battery, sounds, all[8];
};

std::string MakeVolume(bool flags, bool battery, bool sounds) {
  char name[] = "/tmp/fuzz-login-window-XXXXXX";
  std::string dir = mkdtemp(name);
  PlaceLoginArchive(dir, "loginui.efires", LoginArchivePictures());
  if (flags) PlaceLoginArchive(dir, "flag_picker.efires", FlagPickerArchive());
  if (battery) {
    std::vector<ArchiveFixtureEntry> pictures;
    for (int charge : {0, 25, 50, 57, 75, 100})
      for (const char *state : {"discharging", "charging"})
        pictures.push_back({"battery_" + std::string(state) + "_" + std::to_string(charge) + ".png",
                            SolidPng(30, 14, 0x30C030)});
    PlaceLoginArchive(dir, "battery.efires", pictures);
  }
  if (sounds) {
    std::vector<ArchiveFixtureEntry> entries;
    for (const char *n : {"Login", "Password", "Username", "PasswordInvalid", "Narrix", "UsernameAndPassword"})
      entries.push_back({std::string("sound_SCREFIAudio.") + n, Wave(n, 40)});
    PlaceLoginArchive(dir, "sound.efires", entries);
  }
  return dir;
}

const std::string &VolumeFor(unsigned options) {
  static std::string dirs[8];
  std::string &d = dirs[options & 7];
  if (d.empty()) d = MakeVolume(options & 1, options & 2, options & 4);
  return d;
}

// One user with a picture, named for the carousel's type-select.
struct User {
  std::string name;
  CryptoUserName names[1];
  LWUserGraphics graphics{};
  LWUserRef ref{};
  std::vector<DUPixel> avatar;
  explicit User(int i) : name(std::string(1, static_cast<char>('a' + i)) + "user") {
    names[0] = {reinterpret_cast<const UINT8 *>(name.data()), static_cast<UINT32>(name.size())};
    avatar.assign(48 * 48, DUColor(static_cast<UINT8>(0x20 * i), 0x40, 0x80, 0));
    graphics.avatar[0] = avatar.data();
    graphics.avatarSize = {48, 48};
    ref.NumberOfNames = 1;
    ref.Names = names;
    ref.PrivateContext = &graphics;
  }
};

BOOLEAN Reject(LoginWindow *, LWUserRef *, const CHAR16 *) { return false; }
EFI_STATUS RecoveryShown(LoginWindow *, UINTN, UINTN) { return EFI_SUCCESS; }

// ---- Input, sent from the virtual clock (a tick's dispatch or the loop's idle step) ----

void SendKey(UINT16 usage, UINT32 modifiers) {
  InputEventKey key = {1, {0, 0}, static_cast<UINT16>(0x7000 + usage), 0};
  simfw::SendFirmwareEvent({{}, kInputEventKeyStroke, reinterpret_cast<UINT64>(&key), modifiers, 0, 0});
}
void SendPointer(UINT64 data, INT32 x, INT32 y) { simfw::SendFirmwareEvent({{}, data == kInputPointerMove ? kInputEventPointerMoved : kInputEventPointerButton, data, 0, x, y}); }
void SendClick(INT32 x, INT32 y) {
  SendPointer(kInputPointerMove, x, y);
  SendPointer(kInputButtonLeft | kInputActionDown, x, y);
  SendPointer(kInputButtonLeft | kInputActionUp, x, y);
}

struct Run {
  LoginWindow *lw = nullptr;
  INT32 width = 0, height = 0;
  // The window's lasting controls, read when a click is sent: they live from create to destroy.
  DUView *const *targets[9] = {};
};

void ClickView(const Run &run, UINT8 which, UINT8 where) {
  DUView *view = *run.targets[which % 9];
  if (!view) return;
  INT32 x = view->frame.x + (view->frame.width * (where & 15)) / 16;
  INT32 y = view->frame.y + (view->frame.height * (where >> 4)) / 16;
  SendClick(x, y);
}

void Step(const Run &run, UINT8 op, UINT8 a, UINT8 b) {
  static const UINT16 kKeys[] = {0x28, 0x29, 0x2B, 0x2A, 0x4F, 0x50, 0x51, 0x52, 0x2C, 0x04, 0x05, 0x06, 0x39};
  static const UINT32 kModifiers[] = {0, kShift, kCommand, kControl};
  switch (op % 12) {
    case 0: SendKey(kKeys[a % (sizeof kKeys / sizeof kKeys[0])], kModifiers[b >> 6]); break;
    case 1: SendKey(static_cast<UINT16>(0x04 + a % 26), b & 0x40 ? kShift : 0); break;
    case 2: ClickView(run, a, static_cast<UINT8>(b ^ a)); break;
    case 3: SendClick(a * run.width / 256, (b ^ a) * run.height / 256); break;
    case 4: SendPointer(kInputPointerMove, a * run.width / 256, (b ^ a) * run.height / 256); break;
    case 5: SendKey(0x3E, kCommand); break;  // command-F5: Narrix in and out
    case 6: SendKey(0x28, 0); break;
    case 7: SendKey(0x2C, kCommand); break;  // command-space flashes the input-source picker
    case 8:
      simfw::SetSmcValue("BRSC", {0, static_cast<uint8_t>(a % 101)});
      simfw::SetSmcValue("BSIn", {static_cast<uint8_t>(b & 3)});
      break;
    case 9:
      simfw::SendFirmwareEvent({{}, b & 1 ? kInputEventModifiersReleased : kInputEventModifiersPressed, 0,
                                kModifiers[a & 3], 0, 0});
      break;
    case 10: ClickView(run, 7, 0x88); SendClick(a * run.width / 256, 0); break;  // open the menu, click away
    default: SendKey(static_cast<UINT16>(0x4F + a % 4), 0); break;          // arrows
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < kHeaderBytes) return 0;
  const uint8_t who = input[0], options = input[1];

  simfw::MachineConfig config;
  config.call_log_limit = 0;
  config.time_limit_us = 1ull << 50;
  config.ram_top = 0x20000000;
  config.idle_step_ns = 200'000;  // the run loop's idle spins: minutes of virtual time stay short
  simfw::Reset(config);
  EfiInitializeDriverLib(simfw::FirmwareImageHandle(), simfw::SystemTable());
  simfw::SystemTable()->ConOut->OutputString = DiscardText;
  std::string error;
  std::unique_ptr<SimFrameBuffer> display = SimFrameBufferCreate(640, 480, &error);
  if (!display) __builtin_trap();
  EFI_HANDLE console = simfw::ConsoleOutHandle();
  if (simfw::BootServices()->InstallProtocolInterface(&console, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                      &display->Gop.Protocol) != EFI_SUCCESS)
    __builtin_trap();
  RunLoopDiscard();
  DUShutdown();
  LWPixelBufferForgetDecoder();
  if (DUInitialize() != EFI_SUCCESS || simfw::InstallImageConversion() != EFI_SUCCESS ||
      simfw::InstallFirmwareEventProtocol(kOrvelEventProtocolRevision) != EFI_SUCCESS ||
      InstallEventService(simfw::FirmwareImageHandle()) != EFI_SUCCESS)
    __builtin_trap();
  simfw::SmcValues smc = {{"MSLD", {0}}, {"BATP", {0}}};
  if (options & 2) smc = {{"MSLD", {0}}, {"BATP", {1}}, {"BBIN", {1}}, {"BBAD", {0}}, {"BSIn", {0}}, {"BRSC", {0, 57}}};
  if (simfw::InstallSmcIo(smc) != EFI_SUCCESS) __builtin_trap();
  if ((options & 4) && simfw::InstallAudio() != EFI_SUCCESS) __builtin_trap();
  std::unique_ptr<HostDirectoryVolume> volume = HostDirectoryFsCreate(VolumeFor(options), "disk0p2", &error);
  EFI_HANDLE handle = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr;
  if (!volume || HostDirectoryFsInstall(simfw::BootServices(), volume.get(), &handle) != EFI_SUCCESS ||
      volume->FileSystem.Protocol.OpenVolume(&volume->FileSystem.Protocol, &root) != EFI_SUCCESS)
    __builtin_trap();
  DUScreen *screen = nullptr;
  if (DUScreenCreate(&screen, DUColor(0x40, 0x40, 0x40, 0)) != EFI_SUCCESS) __builtin_trap();

  std::vector<std::unique_ptr<User>> users;
  std::vector<LWUserRef *> refs;
  for (int i = 0; i < 1 + (who & 7); i++) {
    users.push_back(std::make_unique<User>(i));
    refs.push_back(&users.back()->ref);
  }
  User recovery(10), guest(11), master(12);
  auto lw = std::make_unique<LoginWindow>();
  if (LoginWindowCreate(lw.get(), screen, root, static_cast<UINT32>(refs.size()), refs.data(), nullptr,
                        who & 32 ? &master.ref : nullptr, who & 8 ? &recovery.ref : nullptr,
                        who & 16 ? &guest.ref : nullptr, true, false, who & 64, Reject, RecoveryShown) != 0)
    __builtin_trap();

  Run run;
  run.lw = lw.get();
  run.width = screen->size.width;
  run.height = screen->size.height;
  DUView *const *targets[9] = {&lw->passwordField, &lw->usersView,         &lw->passwordHintButton,
                               &lw->goButton,      &lw->goBackButton,      &lw->nameField,
                               &lw->recoveryField, &lw->flagPickerButton,  &lw->batteryView};
  for (int i = 0; i < 9; i++) run.targets[i] = targets[i];

  uint64_t at = simfw::NowNs();
  const size_t end = size < kHeaderBytes + 3 * kMaxSteps ? size : kHeaderBytes + 3 * kMaxSteps;
  for (size_t i = kHeaderBytes; i + 2 < end; i += 3) {
    const uint8_t op = input[i], a = input[i + 1], b = input[i + 2];
    at += (b & 63) * 15'000'000ull;
    simfw::ScheduleAt(at, [&run, op, a, b] { Step(run, op, a, b); });
  }
  // The end: the restart button, and a closed lid on battery power for the panes that do not show it.
  simfw::ScheduleAt(at + 100'000'000ull, [&lw] {
    if (DUView *restart = lw->restartButton) SendClick(restart->frame.x + restart->frame.width / 2,
                                                       restart->frame.y + restart->frame.height / 2);
    simfw::SetSmcValue("MSLD", {1});
    simfw::SetSmcValue("BATP", {1});
  });

  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < size; i++) seed = (seed ^ input[i]) * 0x100000001B3ull;
  simfw::PreemptiveTickConfig ticks;
  ticks.seed = seed ^ static_cast<uint64_t>(std::rand());
  if (!simfw::StartPreemptiveTicks(ticks)) __builtin_trap();
  LoginUIExitInfo exit{};
  LoginWindowRunRunLoop(lw.get(), &exit, nullptr, nullptr);
  simfw::StopPreemptiveTicks();
  if (getenv("FUZZ_LOGIN_WINDOW_TICKS")) {
    simfw::PreemptiveTickStats stats = simfw::PreemptiveTicks();
    fprintf(stderr, "ticks: %llu delivered, %llu skipped, exit %u after %llu ms\n",
            static_cast<unsigned long long>(stats.delivered), static_cast<unsigned long long>(stats.skipped),
            exit.exitCode, static_cast<unsigned long long>(simfw::NowUs() / 1000));
  }

  _LW_SoundsDestroy(lw.get());
  LoginWindowDestroy(lw.get());
  DUScreenDestroy(screen);
  LWPixelBufferForgetDecoder();
  root->Close(root);
  RemoveEventService(nullptr);
  RunLoopDiscard();
  DUShutdown();
  FreeAllTracked();
  return 0;
}
