// The run loop on the virtual clock: ring limits, wrapping, exits, failures, posts from notifications, sleeps.
#include <vector>

#include "ui/drawing/compositing.h"
#include "ui/drawing/view.h"
#include "ui/events/timers.h"
#include "unit/ui/ui_machine.h"

namespace {

std::vector<int> gRan;

UINT64 Record(RunLoop *, UINT64 index, UINT64) {
  gRan.push_back(static_cast<int>(index));
  return 0;
}

UINT64 RecordAndExit(RunLoop *, UINT64 index, UINT64) {
  gRan.push_back(static_cast<int>(index));
  RunLoopExit();
  return 0;
}

class RunLoopTest : public UiMachine {
 protected:
  bool WithDisplay() override { return false; }
  void SetUp() override {
    UiMachine::SetUp();
    gRan.clear();
  }
};

TEST_F(RunLoopTest, The129thPostIsRefusedWithTheRefusalCountAndThe128StillRunInOrder) {
  for (int i = 0; i < 127; i++) ASSERT_EQ(RunLoopExecuteDeferredFunc(Record, i, 0, "Record"), 0);
  ASSERT_EQ(RunLoopExecuteDeferredFunc(RecordAndExit, 127, 0, "RecordAndExit"), 0);
  UINT32 earlier = RunLoopRefusedPosts();
  EXPECT_EQ(RunLoopExecuteDeferredFunc(Record, 999, 0, "Overflow"), -1);
  EXPECT_EQ(RunLoopExecuteDeferredFunc(Record, 998, 0, "Overflow2"), -1);
  std::string text = Console();
  EXPECT_NE(text.find("**** ERROR RunLoopExecuteDeferredFunc Cannot defer function (Overflow), function queue is full (count:" +
                      std::to_string(earlier) + ")\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(Overflow2), function queue is full (count:" + std::to_string(earlier + 1) + ")"), std::string::npos);
  EXPECT_EQ(ConsoleCount("runLoop->numberOfFunctions: 128\n"), 2);

  EXPECT_EQ(RunLoopRun(), 0u);
  ASSERT_EQ(gRan.size(), 128u);
  for (int i = 0; i < 128; i++) EXPECT_EQ(gRan[i], i);
  EXPECT_EQ(RunLoopCurrent(), nullptr);
}

// Each call posts its successor while the ring is nearly full, so the head passes slot 127 several times.
UINT64 Chain(RunLoop *, UINT64 index, UINT64 last) {
  gRan.push_back(static_cast<int>(index));
  UINT64 next = index + 127;
  if (next <= last) EXPECT_EQ(RunLoopExecuteDeferredFunc(Chain, next, last, "Chain"), 0);
  if (index == last) RunLoopExit();
  return 0;
}

TEST_F(RunLoopTest, HeadWrapsWithoutLosingOrRepeatingACall) {
  const UINT64 last = 500;
  for (UINT64 i = 0; i < 127; i++) ASSERT_EQ(RunLoopExecuteDeferredFunc(Chain, i, last, "Chain"), 0);
  EXPECT_EQ(RunLoopRun(), 0u);
  ASSERT_EQ(gRan.size(), last + 1);
  for (UINT64 i = 0; i <= last; i++) EXPECT_EQ(gRan[i], static_cast<int>(i)) << "position " << i;
}

UINT64 PostTwoThenExit(RunLoop *, UINT64, UINT64) {
  RunLoopExecuteDeferredFunc(Record, 2, 0, "two");
  RunLoopExecuteDeferredFunc(Record, 3, 0, "three");
  gRan.push_back(1);
  RunLoopExit();
  // Posted after the exit: lands in a new run loop that nobody runs yet.
  RunLoopExecuteDeferredFunc(Record, 4, 0, "four");
  return 0;
}

TEST_F(RunLoopTest, ExitFromADeferredCallRunsWhatWasPostedBeforeIt) {
  RunLoopExecuteDeferredFunc(PostTwoThenExit, 0, 0, "PostTwoThenExit");
  RunLoop *first = RunLoopCurrent();
  EXPECT_EQ(RunLoopRun(), 0u);
  EXPECT_EQ(gRan, (std::vector<int>{1, 2, 3}));
  RunLoop *second = RunLoopCurrent();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->numberOfFunctions, 1);
  (void)first;
  // The new loop runs its call when run in turn.
  RunLoopExecuteDeferredFunc(RecordAndExit, 5, 0, "five");
  EXPECT_EQ(RunLoopRun(), 0u);
  EXPECT_EQ(gRan, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(RunLoopTest, ExitWithoutARunLoopLeavesNoneAndNoMemory) {
  size_t pool = simfw::OutstandingPool().size();
  EXPECT_EQ(RunLoopExit(), 0u);
  EXPECT_EQ(RunLoopCurrent(), nullptr);
  EXPECT_EQ(simfw::OutstandingPool().size(), pool);
}

UINT64 Fail(RunLoop *, UINT64, UINT64) {
  gRan.push_back(-1);
  return 5;
}

TEST_F(RunLoopTest, AFailingCallIsLoggedOnceAndTheNextRuns) {
  RunLoopExecuteDeferredFunc(Fail, 0, 0, "Fail");
  RunLoopExecuteDeferredFunc(RecordAndExit, 7, 0, "next");
  EXPECT_EQ(RunLoopRun(), 0u);
  EXPECT_EQ(gRan, (std::vector<int>{-1, 7}));
  EXPECT_EQ(ConsoleCount("**** ERROR RunLoopRun Deferred function failed in runloop\n"), 1);
}

TEST_F(RunLoopTest, PoolExhaustionReportsAMissingRunLoop) {
  simfw::FailAllocatePool(1, 3);
  EXPECT_EQ(RunLoopExecuteDeferredFunc(Record, 0, 0, "x"), 1);
  EXPECT_EQ(RunLoopRun(), 1u);
  EXPECT_EQ(RunLoopExit(), 1u);
  EXPECT_EQ(ConsoleCount("runLoop is NULL"), 3);
  EXPECT_EQ(ConsoleCount("**** ERROR RunLoopRun runLoop is NULL\n"), 1);
}

// A timer posts every millisecond while each call spends 0.7 ms; every post must run once and in order.
struct TickPoster {
  int next = 0;
  int limit = 0;
  EFI_EVENT timer = nullptr;
};

UINT64 Slow(RunLoop *, UINT64 index, UINT64 limit) {
  gRan.push_back(static_cast<int>(index));
  simfw::AdvanceUs(700);
  if (static_cast<int>(index) + 1 == static_cast<int>(limit)) RunLoopExit();
  return 0;
}

VOID EFIAPI PostTick(EFI_EVENT, VOID *context) {
  TickPoster *p = static_cast<TickPoster *>(context);
  if (p->next < p->limit) {
    EXPECT_EQ(RunLoopExecuteDeferredFunc(Slow, p->next, p->limit, "Slow"), 0);
    p->next++;
  }
}

TEST_F(RunLoopTest, PostsFromTimerNotificationsInterleaveWithTheLoop) {
  TickPoster poster;
  poster.limit = 300;
  poster.timer = TimerCreate(PostTick, &poster, 10000, true);
  ASSERT_NE(poster.timer, nullptr);
  UINT32 refused = RunLoopRefusedPosts();
  EXPECT_EQ(RunLoopRun(), 0u);
  TimerDestroy(poster.timer);
  ASSERT_EQ(gRan.size(), 300u);
  for (int i = 0; i < 300; i++) EXPECT_EQ(gRan[i], i);
  EXPECT_EQ(RunLoopRefusedPosts(), refused);
}

TEST_F(RunLoopTest, TimersRefuseLowLevelsAndDestroyIgnoresNone) {
  EXPECT_EQ(TimerCreateAtLevel(TPL_APPLICATION, nullptr, nullptr, 10, false), nullptr);
  TimerDestroy(nullptr);
  EFI_EVENT t = TimerCreateAtCallbackLevel(nullptr, nullptr, 10, true);
  ASSERT_NE(t, nullptr);
  TimerDestroy(t);
  EXPECT_EQ(simfw::CallsTo("CloseEvent").size(), 1u);
}

TEST_F(RunLoopTest, ZeroMillisecondSleepEndsAtTheFirstNotification) {
  uint64_t start = simfw::NowUs();
  EXPECT_EQ(RunLoopSleep(0), 0u);
  EXPECT_LT(simfw::NowUs() - start, 1000u);
}

// Sleeps with drawing: a view whose drawing costs virtual time.
uint64_t gDrawCostUs = 0;
EFI_STATUS CostlyDraw(DUView *, const DURect *, DUPixel *, DUSize) {
  simfw::AdvanceUs(gDrawCostUs);
  return EFI_SUCCESS;
}

class SleepTest : public UiMachine {};

TEST_F(SleepTest, AFrameLastsTheLongerOfDrawingAndPeriod) {
  DUScreen *screen = nullptr;
  ASSERT_EQ(DUScreenCreate(&screen, DUColor(0, 0, 0, 0)), EFI_SUCCESS);
  DUView *view = nullptr;
  ASSERT_EQ(DUViewCreate(&view, DURectMake(0, 0, 10, 10)), EFI_SUCCESS);
  view->draw = CostlyDraw;
  ASSERT_EQ(DUScreenAddView(screen, view), EFI_SUCCESS);
  struct Row {
    uint64_t draw_us;
    UINT32 period_ms;
    uint64_t expected_us;
  } rows[] = {{30000, 10, 30000}, {5000, 20, 20000}, {0, 15, 15000}};
  for (const Row &row : rows) {
    gDrawCostUs = row.draw_us;
    screen->drawnOnce = false;  // draw every view each time
    uint64_t start = simfw::NowUs();
    EXPECT_EQ(RunLoopDrawAndSleep(screen, row.period_ms), 0u);
    uint64_t took = simfw::NowUs() - start;
    EXPECT_GE(took, row.expected_us) << row.draw_us << " " << row.period_ms;
    EXPECT_LT(took, row.expected_us + 500) << row.draw_us << " " << row.period_ms;
  }
  DUScreenDestroy(screen);
}

}  // namespace
