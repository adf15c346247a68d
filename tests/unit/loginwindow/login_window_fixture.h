// A simfw machine for the login window: a display and PNG decoding, the firmware's event protocol for keys and
// pointer, an SMC with the lid and power keys, and a boot volume whose built-in archive directory holds a small
// "loginui.efires" (plain coloured pictures and a test keyboard layout). Input is scripted on the virtual clock
// and the window runs until it picks an exit code.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/firmware_services.h"
#include "loginwindow/login_window.h"
#include "loginwindow/login_window_internal.h"
#include "sim/event_protocol.h"
#include "sim/host_directory_fs.h"
#include "sim/image_conversion_protocol.h"
#include "sim/png_writer.h"
#include "sim/smc_io_protocol.h"
#include "ui/resources/archive_images.h"
#include "ui/widgets/password_field.h"
#include "ui/widgets/popover.h"
#include "unit/loginwindow/login_archives.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/tiny_layout.h"
#include "unit/ui/ui_machine.h"

// One user: names as given, the graphics record optional.
struct TestUser {
  // The record points into this object: ref.Names to list_, list_ to the characters in names_,
  // PrivateContext to graphics. A copy would still point at the original, so keep a TestUser in
  // place and leave its names alone once built.
  explicit TestUser(std::vector<std::string> names, bool withGraphics = true) : names_(std::move(names)) {
    for (const std::string &n : names_)
      list_.push_back({reinterpret_cast<const UINT8 *>(n.data()), static_cast<UINT32>(n.size())});
    // Taken only after the loop, because a growing list_ may move its storage. Sizes leave out the
    // terminating zero: "alice" counts 5.
    ref.NumberOfNames = static_cast<UINT32>(list_.size());
    ref.Names = list_.data();
    if (withGraphics) ref.PrivateContext = &graphics;
  }
  LWUserRef ref{};
  LWUserGraphics graphics{};
  std::vector<std::string> names_;
  std::vector<CryptoUserName> list_;
};

// The window's special users, each optional.
struct Specials {
  // Members left out of a braced list such as {.master = &master.ref} stay null, and Create passes
  // the nulls on. An autoSelected user who is not among the window's users is ignored by the
  // window.
  LWUserRef *master = nullptr, *recovery = nullptr, *guest = nullptr, *autoSelected = nullptr;
};

class LoginWindowMachine : public UiMachine {
 protected:
  // Key usages without their page; SendKey adds 0x7000, so kReturn travels as 0x7028.
  static constexpr UINT16 kReturn = 0x28, kEscape = 0x29, kTab = 0x2B, kF5 = 0x3E, kDown = 0x51;
  static constexpr UINT32 kCommand = 0x08, kShift = 0x02;

  void SetUp() override {
    UiMachine::SetUp();
    gVerify = nullptr;
    gRecoveryMessages = 0;
    LWPixelBufferForgetDecoder();
    ASSERT_EQ(simfw::InstallImageConversion(), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallFirmwareEventProtocol(kOrvelEventProtocolRevision), EFI_SUCCESS);
    ASSERT_EQ(InstallEventService(simfw::FirmwareImageHandle()), EFI_SUCCESS);
    ASSERT_EQ(simfw::InstallSmcIo({{"MSLD", {0}}, {"BATP", {0}}}), EFI_SUCCESS);
    char name[] = "/tmp/loginwindow-test-XXXXXX";
    dir_ = mkdtemp(name);
    PlaceArchive("loginui.efires", LoginArchive());
    std::string error;
    volume_ = HostDirectoryFsCreate(dir_, "disk0p2", &error);
    ASSERT_TRUE(volume_) << error;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(HostDirectoryFsInstall(gFirmware.BootServices, volume_.get(), &handle), EFI_SUCCESS);
    ASSERT_EQ(volume_->FileSystem.Protocol.OpenVolume(&volume_->FileSystem.Protocol, &root_), EFI_SUCCESS);
    ASSERT_EQ(DUScreenCreate(&screen_, DUColor(0x40, 0x40, 0x40, 0)), EFI_SUCCESS);
    lw_ = std::make_unique<LoginWindow>();
  }

  // Takes things down in reverse: the window before the screen it draws on, the root directory
  // before the files under it, the base machine last. Destroy must return 0, so a test that
  // damages the canaries has to restore them.
  void TearDown() override {
    if (created_) EXPECT_EQ(LoginWindowDestroy(lw_.get()), 0u);
    DUScreenDestroy(screen_);
    LWPixelBufferForgetDecoder();
    root_->Close(root_);
    std::filesystem::remove_all(dir_);
    gVerify = nullptr;
    UiMachine::TearDown();
  }

  static std::vector<ArchiveFixtureEntry> LoginArchive() { return LoginArchivePictures(); }

  void PlaceArchive(const std::string &name, const std::vector<ArchiveFixtureEntry> &entries) {
    PlaceLoginArchive(dir_, name, entries);
  }

  // ---- The window -------------------------------------------------------------------------------------------

  void Create(std::vector<LWUserRef *> users, Specials specials = {}, bool recoveryMessage = false) {
    // The pointer array is kept in the fixture so that users_.data() stays valid after this call.
    // For a second window in one test, destroy the first before calling Create again.
    users_ = std::move(users);
    ASSERT_EQ(LoginWindowCreate(lw_.get(), screen_, root_, static_cast<UINT32>(users_.size()), users_.data(),
                                specials.autoSelected, specials.master, specials.recovery, specials.guest, true, false,
                                recoveryMessage, VerifyThunk, RecoveryMessageThunk),
              0u);
    // Not reached when the assertion above fails, so TearDown does not destroy a window that was
    // never created.
    created_ = true;
  }
  // Runs the window until it ends; the exit record is in exit_.
  EFI_STATUS Run() {
    // Set before the loop starts because polls running inside it measure against this time.
    start_us_ = simfw::NowUs();
    EFI_STATUS status = LoginWindowRunRunLoop(lw_.get(), &exit_, nullptr, nullptr);
    end_us_ = simfw::NowUs();
    return status;
  }
  // Meaningful only after Run; fractions of a millisecond are dropped.
  uint64_t RanForMs() const { return (end_us_ - start_us_) / 1000; }

  // The password check: accepts exactly the texts given; every call is recorded with its time.
  struct VerifyCall {
    LWUserRef *user;
    std::u16string text;
    uint64_t at_us;
  };
  std::vector<std::u16string> accepted_;
  std::vector<VerifyCall> verify_calls_;
  // The window's callbacks are plain functions without a context argument, so the current fixture
  // is reached through this pointer. Only Accept sets it.
  static inline LoginWindowMachine *gVerify = nullptr;
  static inline int gRecoveryMessages = 0;
  // Without a preceding Accept it refuses and records nothing; a test that wants refusals recorded
  // calls Accept({}). One Return can lead to several calls, one per keyboard-type text, until one
  // is accepted.
  static BOOLEAN VerifyThunk(LoginWindow *, LWUserRef *user, const CHAR16 *password) {
    LoginWindowMachine *self = gVerify;
    if (!self) return false;
    std::u16string text(password);
    // Recorded before the comparison, so refused texts are kept too.
    self->verify_calls_.push_back({user, text, simfw::NowUs()});
    for (const std::u16string &a : self->accepted_)
      if (a == text) return true;
    return false;
  }
  static EFI_STATUS RecoveryMessageThunk(LoginWindow *, UINTN, UINTN) {
    gRecoveryMessages++;
    return EFI_SUCCESS;
  }
  // Replaces the earlier texts rather than adding to them.
  void Accept(std::vector<std::u16string> texts) {
    accepted_ = std::move(texts);
    gVerify = this;
  }

  // ---- Input on the virtual clock (milliseconds after now) ----------------------------------------------------

  void At(uint64_t ms, std::function<void()> what) { simfw::ScheduleAt(simfw::NowNs() + ms * 1'000'000, std::move(what)); }
  // The event carries the address of a local variable, which is valid only until this function
  // returns.
  static void SendKey(UINT16 usage, UINT32 modifiers) {
    InputEventKey key = {1, {0, 0}, static_cast<UINT16>(0x7000 + usage), 0};
    simfw::SendFirmwareEvent({{}, kInputEventKeyStroke, reinterpret_cast<UINT64>(&key), modifiers, 0, 0});
  }
  void Key(uint64_t ms, UINT16 usage, UINT32 modifiers = 0) {
    At(ms, [=] { SendKey(usage, modifiers); });
  }
  // Letters and digits follow the usage order, in which 0 comes after 9: 'c' gives 0x06, 'C' the
  // same with kShift, '1' gives 0x1E and '0' gives 0x27. Every other character becomes a space.
  static UINT16 UsageOf(char16_t c, UINT32 *modifiers) {
    *modifiers = 0;
    if (c >= u'A' && c <= u'Z') {
      *modifiers = kShift;
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
    if (c >= u'a' && c <= u'z') return static_cast<UINT16>(0x04 + (c - u'a'));
    if (c == u'0') return 0x27;
    if (c >= u'1' && c <= u'9') return static_cast<UINT16>(0x1E + (c - u'1'));
    return 0x2C;  // space
  }
  // Types the text a key every 20 ms from the time; returns the time after the last key.
  uint64_t Type(uint64_t ms, const std::u16string &text) {
    // "bob" from 1500 presses keys at 1500, 1520 and 1540 and returns 1560, ready to be the time
    // of a following Return. An empty text returns the time unchanged.
    for (char16_t c : text) {
      UINT32 modifiers;
      UINT16 usage = UsageOf(c, &modifiers);
      Key(ms, usage, modifiers);
      ms += 20;
    }
    return ms;
  }
  // The pointer is taken now but the frame is read when the click fires, so the view must exist at
  // both moments. For a view built during the run, call this with 0 from inside a probe. A 30 by
  // 20 button at (450, 674) is clicked at (465, 684).
  void Click(uint64_t ms, const DUView *view) {
    At(ms, [view] {
      INT32 x = view->frame.x + view->frame.width / 2, y = view->frame.y + view->frame.height / 2;
      simfw::SendFirmwareEvent({{}, kInputEventPointerButton, kInputButtonLeft | kInputActionDown, 0, x, y});
      simfw::SendFirmwareEvent({{}, kInputEventPointerButton, kInputButtonLeft | kInputActionUp, 0, x, y});
    });
  }
  // Clicks the middle of a popover's item (by index among its items), when the popover and item exist.
  void ClickPopoverItem(uint64_t ms, DUView *const *popover, UINT32 item) {
    // The address of the window's pointer is captured, so a popover opened after the script was
    // queued is still found. A missing popover or an index past the last item sends no click, and
    // the test sees only that nothing happened.
    At(ms, [popover, item] {
      UIPopover *p = UIPopoverRecord(*popover);
      if (!p || item >= p->info.itemCount) return;
      const DURect &r = p->itemRects[item];
      // Item rectangles are relative to the popover: with its frame at (100, 50), an item at (10,
      // 20) sized 200 by 20 is clicked at (210, 80).
      INT32 x = (*popover)->frame.x + r.x + r.width / 2, y = (*popover)->frame.y + r.y + r.height / 2;
      simfw::SendFirmwareEvent({{}, kInputEventPointerButton, kInputButtonLeft | kInputActionDown, 0, x, y});
      simfw::SendFirmwareEvent({{}, kInputEventPointerButton, kInputButtonLeft | kInputActionUp, 0, x, y});
    });
  }
  // Runs the check at the time (a probe of the window's state during the run).
  void Probe(uint64_t ms, std::function<void()> what) { At(ms, std::move(what)); }

  // A refused password ends up selected, so polling this shows when a refusal is over.
  static BOOLEAN AllSelected(DUView *field) { return UIPasswordTextFieldRecord(field)->allSelected; }

  DUScreen *screen_ = nullptr;
  std::unique_ptr<LoginWindow> lw_;
  std::vector<LWUserRef *> users_;
  LoginUIExitInfo exit_{};
  bool created_ = false;
  uint64_t start_us_ = 0, end_us_ = 0;
  std::string dir_;
  // Released with the fixture, after TearDown has closed root_, which was opened from it.
  std::unique_ptr<HostDirectoryVolume> volume_;
  EFI_FILE_PROTOCOL *root_ = nullptr;
};
