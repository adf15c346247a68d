// What a resume shows: the preview in the state the lock times give, the progress cells, nothing at all
// during a dark wake, and the graphics delay.
#include "arch/arch.h"
#include "graphics/hibernate_splash.h"
#include "hibernate/hibernate_steps.h"
#include "lib/firmware_services.h"
#include "unit/hibernate/hibernate_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPreviewColour = 0x00C08040;  // red C0, green 80, blue 40
constexpr uint64_t kNow = 1714564800;            // simfw's clock: 2024-05-01 12:00:00

class HibernateScreenTest : public HibernateTest {
 protected:
  simfw::Outcome ResumeWithPreview(sleep_image::Spec spec, uint32_t lock_time, simfw::SmcValues smc = {}) {
    spec.preview = sleep_image::UniformPreview(1024, 768, kPreviewColour, lock_time);
    spec.payload = 2 << 20;
    uint8_t mask[32] = {0x77};
    smc["HBKP"] = Bytes(mask, mask + 32);
    UseSmc(smc);
    SetRecord(spec.key, mask);
    WriteImage(spec);
    SetBootImage(Hex(spec.image_offset) + ":" + kVolumeUuidText);
    return RunCheck();
  }
  // "IOScreenLockState" in the device tree handed over (name padded to 32 bytes, length, value).
  uint32_t HandedLockState(const simfw::Outcome &o) {
    for (const Record &r : HandoffRecords(o)) {
      if (r.type != kHandoffDeviceTree) continue;
      const std::string tree(r.data.begin(), r.data.end());
      const size_t at = tree.find("IOScreenLockState");
      if (at == std::string::npos || at + 40 > tree.size()) return 0;
      uint32_t length, value;
      std::memcpy(&length, r.data.data() + at + 32, 4);
      std::memcpy(&value, r.data.data() + at + 36, 4);
      return length == 4 ? value : 0;
    }
    return 0;
  }
  uint32_t Pixel(uint32_t x, uint32_t y) const { return SimFrameBufferPixel(*display_, x, y); }
  uint32_t CellPixel(uint32_t cell) const { return Pixel(1024 - 190 + cell * 10 + 3, 768 - 97 + 8); }
  static uint32_t Grey(uint32_t g) { return g << 16 | g << 8 | g; }
};

// Locked (the clock is earlier than the sleep time, or past the lock time) shows the preview exactly; an
// unlocked screen shows it dimmed. The state reaches the resumed system on "/chosen".
TEST_F(HibernateScreenTest, LockStateFromTheTimesChoosesThePreview) {
  struct Row {
    const char *what;
    uint32_t sleep_time, lock_time;
    uint32_t state;
    bool exact;
  } rows[] = {
      {"no lock", 1000, 0, kScreenLockNone, false},
      {"lock time ahead", 1000, kNow + 60, kScreenUnlocked, false},
      {"lock time passed", 1000, kNow - 60, kScreenLocked, true},
      {"clock earlier than the sleep time", kNow + 3600, kNow + 7200, kScreenLocked, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    FreshMachine();
    sleep_image::Spec spec = DefaultSpec();
    spec.sleep_time = row.sleep_time;
    simfw::Outcome o = ResumeWithPreview(spec, row.lock_time);
    ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind);
    EXPECT_EQ(HandedLockState(o), row.state);
    const uint32_t centre = Pixel(512, 384);
    if (row.exact) EXPECT_EQ(centre, kPreviewColour);
    else EXPECT_EQ(centre >> 16 & 0xFF, centre & 0xFF) << std::hex << centre;  // grey
  }
}

TEST_F(HibernateScreenTest, ProgressCellsAdvanceAndAreKeptForTheKernel) {
  sleep_image::Spec spec = DefaultSpec();
  spec.options = kHibernateOptionProgressSaved;
  simfw::Outcome o = ResumeWithPreview(spec, 0);
  ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind);
  // image1 is a little over 2 MiB of the 3 MiB divisor: 13 cells done, the fourteenth current.
  const uint32_t done = static_cast<uint32_t>(image_.header.Image1Size * 19 / (image_.header.Image1Size + (1 << 20)));
  ASSERT_GT(done, 0u);
  EXPECT_EQ(CellPixel(0), Grey(230));
  EXPECT_EQ(CellPixel(done - 1), Grey(230));
  EXPECT_EQ(CellPixel(done), Grey(174));
  EXPECT_EQ(CellPixel(18), Grey(92));
  HibernateGraphicsInfo graphics;
  std::vector<Record> records = HandoffRecords(o);
  ASSERT_EQ(records[0].data.size(), sizeof graphics);
  std::memcpy(&graphics, records[0].data.data(), sizeof graphics);
  EXPECT_NE(Bytes(graphics.ProgressSave, graphics.ProgressSave + sizeof graphics.ProgressSave), Bytes(722, 0));
}

TEST_F(HibernateScreenTest, DarkWakeDrawsNothing) {
  simfw::Outcome o = ResumeWithPreview(DefaultSpec(), 0, {{"MSWr", {0x74}}, {"WKTP", {5}}});
  ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind);
  EXPECT_TRUE(simfw::CallsTo("Gop.Blt").empty());
  for (uint32_t y = 0; y < 768; y += 37)
    for (uint32_t x = 0; x < 1024; x += 41) ASSERT_EQ(Pixel(x, y), 0u) << x << "," << y;
  Bytes wake_type;
  ASSERT_TRUE(simfw::SmcValue("WKTP", &wake_type));
  EXPECT_EQ(wake_type, Bytes{5});  // left as the firmware set it
}

// The decision itself, from the SMC's keys and "next-wake-type"; whenever it is no dark wake, WKTP is zeroed.
TEST_F(HibernateScreenTest, DarkWakeDecision) {
  struct Row {
    const char *what;
    simfw::SmcValues smc;
    bool after_unlock, next_wake_full;
    bool dark;
  } rows[] = {
      {"user wake 0x19", {{"MSWr", {0x19}}}, false, false, false},
      {"user wake 0x70", {{"MSWr", {0x70}}, {"MSFW", {0}}}, false, false, false},
      {"user wake 0x72", {{"MSWr", {0x72}}}, false, false, false},
      {"maintenance", {{"MSWr", {0x74}}}, false, false, true},
      {"maintenance after unlock", {{"MSWr", {0x74}}}, true, false, false},
      {"other reason, firmware full wake", {{"MSWr", {0x10}}, {"MSFW", {1}}}, false, false, false},
      {"other reason, firmware dark", {{"MSWr", {0x10}}, {"MSFW", {2}}, {"MSPS", {0, 9}}}, false, false, true},
      {"other reason, low power state", {{"MSWr", {0x10}}, {"MSPS", {0, 2}}}, false, false, true},
      {"other reason, power state 3", {{"MSWr", {0x10}}, {"MSPS", {0, 3}}}, false, false, false},
      {"other reason, nothing more to read", {{"MSWr", {0x10}}}, false, false, false},
      {"other reason after unlock", {{"MSWr", {0x10}}, {"MSFW", {2}}}, true, false, false},
      {"no wake reason", {{"MSFW", {2}}}, false, false, false},
      {"next-wake-type cancels", {{"MSWr", {0x74}}}, false, true, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    FreshMachine();
    simfw::SmcValues smc = row.smc;
    smc["WKTP"] = {9};
    UseSmc(smc);
    if (row.next_wake_full) simfw::PutVariable(kOrvelBootVariableGuid, u"next-wake-type", 7, {1});
    bool dark = !row.dark;
    UINT8 reason = 0xEE;
    RunAsImage([&] {
      void *protocol = nullptr;
      ASSERT_EQ(gFirmware.BootServices->LocateProtocol(&gOrvelSmcIoProtocolGuid, nullptr, &protocol), EFI_SUCCESS);
      gHibernate.Smc = static_cast<ORVEL_SMC_IO_PROTOCOL *>(protocol);
      dark = DecideDarkWake(row.after_unlock, &reason);
    });
    EXPECT_EQ(dark, row.dark);
    EXPECT_EQ(reason, row.smc.count("MSWr") ? row.smc.at("MSWr")[0] : 0);
    Bytes wake_type;
    ASSERT_TRUE(simfw::SmcValue("WKTP", &wake_type));
    EXPECT_EQ(wake_type, Bytes{static_cast<uint8_t>(row.dark ? 9 : 0)});
  }
}

// A firmware timer in femtoseconds per tick, ticking with the time-stamp counter.
EFI_STATUS EFIAPI TscTimer(EFI_CPU_ARCH_PROTOCOL *, UINT32 index, UINT64 *value, UINT64 *period) {
  if (index != 0 || !value) return EFI_INVALID_PARAMETER;
  *value = ArchReadTsc();
  if (period) *period = 1'000'000'000'000'000ull / simfw::TscHz();
  return EFI_SUCCESS;
}

// With options bit 1 the preview waits for "boot-gfx-delay" (milliseconds after reset); a delay longer than
// the read means it is never drawn. Without the bit it is drawn as soon as it is read.
TEST_F(HibernateScreenTest, GraphicsDelayHoldsThePreviewBack) {
  for (bool keep_delay : {true, false}) {
    SCOPED_TRACE(keep_delay ? "delay kept" : "no delay");
    FreshMachine();
    static EFI_CPU_ARCH_PROTOCOL cpu = {};
    cpu.GetTimerValue = TscTimer;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gFirmware.BootServices->InstallProtocolInterface(&handle, &EFI_CPU_ARCH_PROTOCOL_GUID,
                                                               EFI_NATIVE_INTERFACE, &cpu),
              EFI_SUCCESS);
    simfw::PutVariableString(kOrvelBootVariableGuid, u"boot-gfx-delay", 7, "600000");
    sleep_image::Spec spec = DefaultSpec();
    spec.options = keep_delay ? kHibernateOptionKeepGraphicsDelay : 0;
    simfw::Outcome o = ResumeWithPreview(spec, 0);
    ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind);
    EXPECT_EQ(Pixel(512, 384) != 0, !keep_delay);  // the preview is decoded straight into the frame buffer
  }
}

}  // namespace

namespace {

// The first reads stop where the preview (with the extent map and restore pages before it) ends, rounded up to
// a block, so that it can be drawn before the rest of the image arrives.
TEST_F(HibernateScreenTest, FirstReadsStopAtThePreviewsEnd) {
  simfw::ClearCallLog();
  simfw::Outcome o = ResumeWithPreview(DefaultSpec(), 0);
  ASSERT_EQ(o.kind, simfw::Outcome::Kernel) << simfw::OutcomeKindName(o.kind);
  const HibernationImageHeader &h = image_.header;
  // Bytes after the header area: the rest of the extent map, the restore pages, the page list, the preview.
  const uint64_t span = h.ExtentMapSize - 32 + h.RestorePageCount * 4096ull + h.PreviewPageListSize + h.PreviewSize;
  const uint64_t rounded = (span + 511) / 512 * 512;
  ASSERT_NE(span, rounded);  // the rounding shows
  uint64_t read = 0;
  bool stopped_there = false;
  for (const simfw::CallRecord &c : simfw::CallsTo("DiskIo.ReadDisk")) {
    if (c.args[1] == image_.extents[0].Offset) continue;  // the header
    read += c.args[2];
    stopped_there |= read == rounded;
  }
  EXPECT_TRUE(stopped_there) << "no read ended at " << rounded;
  EXPECT_LT(rounded, read);
}

}  // namespace
