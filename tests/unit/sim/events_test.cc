// simfw events: timers on the virtual clock, notification order by level, deferral at a raised level,
// periodic timers, waiting, groups and the processor's idle step.
#include <gtest/gtest.h>

#include <string>

#include "arch/arch.h"
#include "sim/event_groups.h"
#include "sim/simfw.h"

namespace {

// What notifications saw: their name and the virtual time they ran at.
struct Fired {
  std::string name;
  uint64_t at_us;
  // The level in force while the notification ran. Comparing it shows that the event's own level
  // was applied.
  EFI_TPL tpl;
  bool operator==(const Fired &) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Fired.
void PrintTo(const Fired &f, std::ostream *os) { *os << f.name << "@" << f.at_us << "us/tpl" << f.tpl; }
// Global because a notification receives nothing but its context pointer. SetUp empties it for
// each test.
std::vector<Fired> gFired;

// Passed as the notification context by address, so a tag must outlive the last time its event can
// fire.
struct Tag {
  const char *name;
};

// Reads the clock and level at the moment of the call, so an entry shows when the notification was
// dispatched, not when its timer fell due.
VOID EFIAPI Record(EFI_EVENT, VOID *context) {
  gFired.push_back({static_cast<Tag *>(context)->name, simfw::NowUs(), simfw::CurrentTpl()});
}

class EventsTest : public ::testing::Test {
 protected:
  // The tests compare absolute times, which needs the virtual clock to start from zero here.
  void SetUp() override {
    simfw::Reset();
    gFired.clear();
  }
  EFI_BOOT_SERVICES *bs() { return simfw::BootServices(); }

  // Creates a signal-notified timer and arms it. Times are in units of 100 ns, so 10 make a
  // microsecond and 50000 make 5 ms. The caller gets the event and may cancel or close it.
  EFI_EVENT Timer(EFI_TPL tpl, Tag *tag, EFI_TIMER_DELAY kind, uint64_t hundred_ns) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, tpl, Record, tag, &event), EFI_SUCCESS);
    EXPECT_EQ(bs()->SetTimer(event, kind, hundred_ns), EFI_SUCCESS);
    return event;
  }
};

TEST_F(EventsTest, TimersFireAtTheirTimeHigherLevelFirst) {
  // callback is armed before notify for the same moment, yet notify must run first: level outranks
  // creation order.
  Tag early{"early"}, callback{"callback"}, notify{"notify"};
  Timer(TPL_CALLBACK, &callback, TimerRelative, 50000);  // 5 ms
  Timer(TPL_NOTIFY, &notify, TimerRelative, 50000);      // 5 ms, higher level
  Timer(TPL_CALLBACK, &early, TimerRelative, 30000);     // 3 ms
  // Stalls to 4 ms, when just the 3 ms timer is due. It must be stamped 3000, not 4000, so timers
  // run partway through a stall.
  ASSERT_EQ(bs()->Stall(4000), EFI_SUCCESS);
  EXPECT_EQ(gFired, (std::vector<Fired>{{"early", 3000, TPL_CALLBACK}}));
  ASSERT_EQ(bs()->Stall(4000), EFI_SUCCESS);
  EXPECT_EQ(gFired, (std::vector<Fired>{{"early", 3000, TPL_CALLBACK}, {"notify", 5000, TPL_NOTIFY}, {"callback", 5000, TPL_CALLBACK}}));
  EXPECT_EQ(simfw::NowUs(), 8000u);
  EXPECT_EQ(simfw::CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventsTest, RaisedLevelDefersNotificationsUntilRestore) {
  Tag callback{"callback"}, notify{"notify"};
  Timer(TPL_CALLBACK, &callback, TimerRelative, 10000);
  Timer(TPL_NOTIFY, &notify, TimerRelative, 10000);
  EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(old, TPL_APPLICATION);
  // Both timers fall due at 1000 us, but a callback-level notification can't interrupt code
  // already at that level.
  bs()->Stall(2000);
  // Only the notification above the raised level ran, when it was due.
  EXPECT_EQ(gFired, (std::vector<Fired>{{"notify", 1000, TPL_NOTIFY}}));
  bs()->RestoreTPL(old);
  // The deferred entry is stamped 2000, the time the level was restored, although its timer
  // expired at 1000.
  EXPECT_EQ(gFired, (std::vector<Fired>{{"notify", 1000, TPL_NOTIFY}, {"callback", 2000, TPL_CALLBACK}}));
  // Checked before the misuse below, so the single error counted there must come from that call.
  EXPECT_TRUE(simfw::FirmwareErrors().empty());

  // Restoring upwards is misuse the firmware reports.
  bs()->RestoreTPL(TPL_NOTIFY);
  EXPECT_EQ(simfw::FirmwareErrors().size(), 1u);
}

TEST_F(EventsTest, PeriodicTimersRepeatUntilCancelled) {
  Tag tick{"tick"};
  EFI_EVENT event = Timer(TPL_NOTIFY, &tick, TimerPeriodic, 100000);  // 10 ms
  // Ends between the third tick at 30 ms and the fourth at 40 ms, away from a boundary.
  bs()->Stall(35000);
  std::vector<uint64_t> times;
  for (const Fired &f : gFired) times.push_back(f.at_us);
  EXPECT_EQ(times, (std::vector<uint64_t>{10000, 20000, 30000}));
  // Cancelling stops the timer but keeps the event, which is armed again below.
  ASSERT_EQ(bs()->SetTimer(event, TimerCancel, 0), EFI_SUCCESS);
  bs()->Stall(50000);
  EXPECT_EQ(gFired.size(), 3u);
  // Re-armed as relative it fires once.
  ASSERT_EQ(bs()->SetTimer(event, TimerRelative, 0), EFI_SUCCESS);
  // A relative time of zero is due at once, but it takes a clock step to dispatch it.
  simfw::AdvanceUs(1);
  EXPECT_EQ(gFired.size(), 4u);
  // Ten of the old 10 ms periods pass without another tick, so re-arming replaced the periodic
  // setting.
  simfw::AdvanceUs(100000);
  EXPECT_EQ(gFired.size(), 4u);
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs()->SetTimer(event, TimerRelative, 1), EFI_INVALID_PARAMETER) << "a closed event";
}

TEST_F(EventsTest, WaitForEventAdvancesTimeToTheSignal) {
  EFI_EVENT slow = nullptr, fast = nullptr;
  // Created with no notify type and no function. Such an event can be waited on, unlike the
  // signal-notified one below.
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &slow), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &fast), EFI_SUCCESS);
  bs()->SetTimer(slow, TimerRelative, 90000);
  bs()->SetTimer(fast, TimerRelative, 70000);
  // The earlier timer is placed second, so an index of 1 shows that the signalled event is
  // reported and not simply the first.
  EFI_EVENT both[] = {slow, fast};
  UINTN index = 99;
  ASSERT_EQ(bs()->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(simfw::NowUs(), 7000u);
  // The first wait consumed fast's signal and its timer doesn't repeat. This wait must therefore
  // run on to slow at 9000 us.
  ASSERT_EQ(bs()->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(simfw::NowUs(), 9000u);

  // Events with signal notifications cannot be waited on; nor can anything at a raised level.
  Tag tag{"signal"};
  EFI_EVENT notifying = Timer(TPL_CALLBACK, &tag, TimerRelative, 10);
  // slow comes first and is no longer signalled, so the index of 1 reported below points at the
  // event that can't be waited on.
  EFI_EVENT mixed[] = {slow, notifying};
  EXPECT_EQ(bs()->WaitForEvent(2, mixed, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);
  EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs()->WaitForEvent(1, both, &index), EFI_UNSUPPORTED);
  bs()->RestoreTPL(old);
}

TEST_F(EventsTest, CheckEventConsumesTheSignalAndRunsWaitNotifications) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(plain), EFI_NOT_READY);
  ASSERT_EQ(bs()->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(plain), EFI_SUCCESS);
  // The successful check cleared the signal, so one SignalEvent satisfies one check.
  EXPECT_EQ(bs()->CheckEvent(plain), EFI_NOT_READY);

  // A wait event's notification runs each time it is checked unsignalled.
  Tag waiter{"waiter"};
  EFI_EVENT wait = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, &waiter, &wait), EFI_SUCCESS);
  // Record doesn't signal the event, so the check still reports not ready after running it. Two
  // checks leave two entries.
  EXPECT_EQ(bs()->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(bs()->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(gFired.size(), 2u);

  EFI_EVENT signal = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &waiter, &signal), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(signal), EFI_INVALID_PARAMETER);

  // Refused combinations: a signal notification at application level or at high level, a wait
  // notification without a function, both notify types at once, and a bare type of 0x4.
  struct BadCreate {
    UINT32 type;
    EFI_TPL tpl;
    bool with_function;
  };
  for (const BadCreate &c : {BadCreate{EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true}, BadCreate{EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true},
                             BadCreate{EVT_NOTIFY_WAIT, TPL_CALLBACK, false},
                             BadCreate{EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true}, BadCreate{0x4, 0, false}}) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEvent(c.type, c.tpl, c.with_function ? Record : nullptr, &waiter, &event), EFI_INVALID_PARAMETER)
        << std::hex << c.type << " at " << c.tpl;
  }
}

TEST_F(EventsTest, GroupMembersAreSignalledTogether) {
  static constexpr EFI_GUID kGroup = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  Tag one{"one"}, two{"two"}, exit_event{"exit"};
  EFI_EVENT first = nullptr, second = nullptr, ebs = nullptr;
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &one, &kGroup, &first), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Record, &two, &kGroup, &second), EFI_SUCCESS);
  // Signalling one member queues both. They have run by the time the call returns, as the test is
  // at application level, with the TPL_NOTIFY member ahead.
  ASSERT_EQ(bs()->SignalEvent(first), EFI_SUCCESS);
  ASSERT_EQ(gFired.size(), 2u);
  EXPECT_EQ(gFired[0].name, "two");
  EXPECT_EQ(gFired[1].name, "one");

  // The exit-boot-services type is a member of that group, and may not name another.
  EXPECT_EQ(bs()->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, &exit_event, &kGroup, &ebs),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, &exit_event, &ebs), EFI_SUCCESS);
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  // With a size of zero this call only supplies the size needed for the buffer.
  bs()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
  // Held in a vector rather than a pool allocation, so getting the buffer goes through no boot
  // service that could change the map between the two calls.
  std::vector<uint8_t> map(size);
  ASSERT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptor_size, &version),
            EFI_SUCCESS);
  // The key must match the current memory map, so nothing should allocate through boot services
  // between the map call and this one.
  ASSERT_EQ(bs()->ExitBootServices(simfw::FirmwareImageHandle(), key), EFI_SUCCESS);
  ASSERT_EQ(gFired.size(), 3u);
  EXPECT_EQ(gFired[2].name, "exit");
}

TEST_F(EventsTest, IdleStepsTheClockAndRunsDueTimers) {
  Tag tick{"tick"};
  Timer(TPL_NOTIFY, &tick, TimerRelative, 250);  // 25 us
  // Each idle step moves the clock 10 us. Two reach 20, short of the timer at 25; the third passes
  // it, so the entry says 25 while the clock ends at 30.
  CpuIdle();
  CpuIdle();
  EXPECT_TRUE(gFired.empty());
  EXPECT_EQ(simfw::NowUs(), 20u);
  CpuIdle();
  ASSERT_EQ(gFired.size(), 1u);
  EXPECT_EQ(gFired[0].at_us, 25u);
  EXPECT_EQ(simfw::NowUs(), 30u);

  // Interrupts off: the clock runs, timers wait until they are back on.
  Timer(TPL_NOTIFY, &tick, TimerRelative, 100);
  ArchDisableInterrupts();
  // The timer is due at 40 us and the stall takes the clock to 130, yet nothing runs while
  // interrupts are off.
  bs()->Stall(100);
  EXPECT_EQ(gFired.size(), 1u);
  ArchEnableInterrupts();
  // The overdue timer is picked up by the first idle step after interrupts are enabled.
  CpuIdle();
  EXPECT_EQ(gFired.size(), 2u);
}

}  // namespace
