// The failure exit: nothing the loader armed runs on the memory it gives back, and a failure inside the exit's
// own steps ends it instead of entering it again and again.
#include <gtest/gtest.h>

#include "lib/fatal_error.h"
#include "lib/firmware_services.h"
#include "lib/tracked_events.h"
#include "lib/tracked_memory.h"
#include "ui/events/timers.h"
#include "unit/graphics/graphics_test_support.h"

namespace {

class FailureExit : public GraphicsTest {};

int gTicks;
uint64_t gLastTickUs;
VOID EFIAPI Tick(EFI_EVENT, VOID *context) {
  gTicks++;
  gLastTickUs = simfw::NowUs();
  volatile uint8_t *state = static_cast<volatile uint8_t *>(context);  // the notification's, in tracked pool
  *state = *state + 1;
}

TEST_F(FailureExit, EveryEventAndTimerIsClosedBeforeTheMemoryGoesBack) {
  gTicks = 0;
  gLastTickUs = 0;
  uint64_t failed_at = 0;
  EFI_HANDLE volume = AddVolume();
  simfw::Outcome outcome = RunAsImage(
      [&] {
        void *state = AllocateTrackedPool(16);
        ASSERT_NE(state, nullptr);
        // The login window's timers at both levels, and an event a device signals when a sound ends.
        ASSERT_NE(TimerCreate(Tick, state, 10'000, true), nullptr);
        ASSERT_NE(TimerCreateAtCallbackLevel(Tick, state, 10'000, true), nullptr);
        EFI_EVENT sound = nullptr;
        ASSERT_EQ(CreateTrackedEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Tick, state, &sound), EFI_SUCCESS);
        EXPECT_EQ(TrackedEventCount(), 3u);
        gFirmware.BootServices->Stall(5'000);  // the timers run while the loader does
        ASSERT_GT(gTicks, 0);
        failed_at = simfw::NowUs();
        FatalError("Something failed\n");
      },
      volume);
  ExpectFatal(outcome, "Something failed");
  EXPECT_GE(outcome.time_us, failed_at + 10'000'000) << "the ten seconds' wait";
  EXPECT_LE(gLastTickUs, failed_at) << "a notification ran during the failure exit";
  EXPECT_EQ(TrackedEventCount(), 0u);
}

// The failure image needs tracked pool; a tag block that cannot be had fails inside the exit itself.
decltype(EFI_BOOT_SERVICES::AllocatePool) gRealAllocatePool;
int gRefusedTagBlocks;
EFI_STATUS EFIAPI RefuseTagBlocks(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  // Bounded, so that an exit that enters itself without end still comes to one and the test can count.
  if (size == kTagBlockSize && gRefusedTagBlocks < 20) {
    gRefusedTagBlocks++;
    return EFI_OUT_OF_RESOURCES;
  }
  return gRealAllocatePool(type, size, buffer);
}

TEST_F(FailureExit, AFailureInsideTheExitEndsItInsteadOfEnteringItAgain) {
  gRefusedTagBlocks = 0;
  EFI_HANDLE volume = AddVolume();
  EFI_BOOT_SERVICES *bs = simfw::BootServices();
  gRealAllocatePool = bs->AllocatePool;
  simfw::Outcome outcome = RunAsImage(
      [bs] {
        ASSERT_EQ(OpenBootGraphics(), EFI_SUCCESS);
        GetVideoInfo();
        // Every tag taken: the next tracked block needs a new tag block.
        TrackedMemoryCounts counts;
        do {
          ASSERT_NE(AllocateTrackedPool(8), nullptr);
          GetTrackedMemoryCounts(&counts);
        } while (counts.FreeTags);
        bs->AllocatePool = RefuseTagBlocks;
        FatalError("First failure\n");
      },
      volume);
  bs->AllocatePool = gRealAllocatePool;
  ExpectFatal(outcome, "First failure\r\nCan't allocate memory tag");
  EXPECT_EQ(gRefusedTagBlocks, 1) << "the exit entered itself again";
  for (const simfw::PoolBlock &block : simfw::OutstandingPool())
    EXPECT_NE(block.type, EfiBootServicesData) << block.size << " bytes left by the loader";
}

}  // namespace
