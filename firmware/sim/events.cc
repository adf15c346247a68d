// Events, timers and task priority levels on a virtual clock. Time moves only when something spends it
// (Stall, WaitForEvent, the processor's idle step, polls and counter reads, the harness); timers fire at their
// exact due times and notifications run, highest level first, whenever the current level allows.
#include <memory>
#include <unordered_set>

#include "sim/event_groups.h"
#include "sim/firmware_state.h"

namespace simfw {
namespace {

// The period of a periodic timer armed with 0: "every timer tick".
constexpr uint64_t kTimerTickNs = 1'000'000;

// One event as its creator described it, plus its live state. signaled is what CheckEvent and
// WaitForEvent consume, while queued says the record sits in gEv.queue, so the two can differ. A
// handle given to callers is simply the address of this record.
struct EventRec {
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void *context;
  bool grouped;
  EFI_GUID group;
  bool signaled = false;
  bool queued = false;
  // Taken from a counter that only grows during a machine's life, so that notifications of equal
  // level run in the order they were queued.
  uint64_t queue_order = 0;
  bool armed = false;
  // Absolute due time on the virtual clock. A period of 0 marks a one-shot timer.
  uint64_t due_ns = 0, period_ns = 0;
  bool closed = false;
};

// All state of the event services. The vector owns the records in creation order, while the live
// set and the queue only point at them.
struct EventState {
  // Closed events stay allocated until the next machine so that a stale handle never names a new event.
  std::vector<std::unique_ptr<EventRec>> all;
  // Open events only. A handle is looked up here before it is dereferenced, so garbage and closed
  // handles are turned away without reading through them.
  std::unordered_set<EventRec *> live;
  std::vector<EventRec *> queue;  // notifications waiting for the level to drop
  uint64_t queue_counter = 0;
  // Host callbacks by absolute time in ns. A multimap keeps callbacks with the same time in the
  // order they were added.
  std::multimap<uint64_t, std::function<void()>> scheduled;
  uint64_t now_ns = 0;
  EFI_TPL tpl = TPL_APPLICATION;
  uint64_t monotonic = 0;
};

EventState gEv;

// Turns a caller's handle into its record, or null when it is not a live event. Code that may have
// run a notification must look the handle up again, since the notification can close any event.
EventRec *Rec(EFI_EVENT event) {
  EventRec *rec = static_cast<EventRec *>(event);
  return gEv.live.count(rec) ? rec : nullptr;
}

bool Notifies(const EventRec *rec) { return rec->type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT); }

// Queues a notification at most once. Repeated requests before it runs collapse into one call and
// keep the first place in the order.
void Queue(EventRec *rec) {
  if (rec->queued) return;
  rec->queued = true;
  rec->queue_order = gEv.queue_counter++;
  gEv.queue.push_back(rec);
}

void Unqueue(EventRec *rec) {
  if (!rec->queued) return;
  rec->queued = false;
  std::erase(gEv.queue, rec);
}

// Marks one event signalled and queues its notification if it is a signal event. It never runs the
// notification itself, so callers can loop over events without the list changing under them, and
// call DispatchNotifications afterwards. An event that is already signalled is left alone.
void SignalOne(EventRec *rec) {
  if (rec->signaled) return;
  rec->signaled = true;
  if (rec->type & EVT_NOTIFY_SIGNAL) Queue(rec);
}

// Timers hang on the timer interrupt, so they stand still at TPL_HIGH_LEVEL, where RaiseTPL turns
// interrupts off, and after boot services end. Host callbacks are not held back by this.
bool TimersRun() { return SimProcessorInterruptsEnabled() && !BootServicesExited(); }

// Earliest moment something is scheduled to happen: a timer or a host callback. UINT64_MAX when nothing is.
uint64_t NextWake() {
  uint64_t next = UINT64_MAX;
  if (TimersRun())
    for (EventRec *rec : gEv.live)
      if (rec->armed && rec->due_ns < next) next = rec->due_ns;
  if (!gEv.scheduled.empty() && gEv.scheduled.begin()->first < next) next = gEv.scheduled.begin()->first;
  return next;
}

// Ends a run that has used up its virtual time; a limit of 0 means none. Whole microseconds are
// compared and must exceed the limit: with a limit of 5, 5,999 ns still passes and 6,000 ns ends
// the run.
void CheckTimeLimit() {
  if (!internal::RunActive()) return;
  uint64_t limit = Config().time_limit_us;
  if (limit && gEv.now_ns / 1000 > limit) {
    Outcome outcome;
    outcome.kind = Outcome::TimedOut;
    internal::EndRun(outcome);
  }
}

// The earliest due timer, in creation order among equals.
EventRec *EarliestTimer(uint64_t limit) {
  EventRec *best = nullptr;
  for (const auto &owned : gEv.all) {
    EventRec *rec = owned.get();
    // The limit is inclusive, so a timer due exactly at it counts.
    if (rec->closed || !rec->armed || rec->due_ns > limit) continue;
    // The strict comparison keeps the first created timer when two are due at the same time.
    if (!best || rec->due_ns < best->due_ns) best = rec;
  }
  return best;
}

// Misuse is reported, but the level is still changed as asked. The old level is returned for the
// matching RestoreTPL.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL new_tpl) {
  EFI_TPL old = gEv.tpl;
  internal::Log("RaiseTPL", {new_tpl}, old);
  if (new_tpl < old) ReportFirmwareError("RaiseTPL to " + std::to_string(new_tpl) + " below the current " + std::to_string(old));
  if (new_tpl > TPL_HIGH_LEVEL) ReportFirmwareError("RaiseTPL to " + std::to_string(new_tpl) + " above TPL_HIGH_LEVEL");
  // Interrupts change only when the level crosses into TPL_HIGH_LEVEL, so raising again from there
  // does not touch them.
  if (new_tpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) SimProcessorSetInterrupts(false);
  gEv.tpl = new_tpl;
  return old;
}

VOID EFIAPI RestoreTPL(EFI_TPL old_tpl) {
  internal::Log("RestoreTPL", {old_tpl}, EFI_SUCCESS);
  if (old_tpl > gEv.tpl) ReportFirmwareError("RestoreTPL to " + std::to_string(old_tpl) + " above the current " + std::to_string(gEv.tpl));
  bool was_high = gEv.tpl >= TPL_HIGH_LEVEL;
  gEv.tpl = old_tpl;
  // Interrupts come back before the dispatch below, so notifications that were held back run with
  // timers working again.
  if (was_high && old_tpl < TPL_HIGH_LEVEL) SimProcessorSetInterrupts(true);
  // Lowering the level is what frees waiting notifications. They run before RestoreTPL returns, so
  // a caller must expect its events' handlers to have run by then.
  internal::DispatchNotifications();
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event) {
  if (internal::BootServicesGone("CreateEvent")) return EFI_UNSUPPORTED;
  EFI_STATUS status = internal::CreateEventInternal(type, tpl, notify, context, nullptr, event);
  internal::Log("CreateEvent", {type, tpl, reinterpret_cast<uint64_t>(notify), reinterpret_cast<uint64_t>(context),
                                status == EFI_SUCCESS ? reinterpret_cast<uint64_t>(*event) : 0}, status);
  return status;
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                const EFI_GUID *group, EFI_EVENT *event) {
  if (internal::BootServicesGone("CreateEventEx")) return EFI_UNSUPPORTED;
  EFI_STATUS status = internal::CreateEventInternal(type, tpl, notify, context, group, event);
  internal::Log("CreateEventEx", {type, tpl, reinterpret_cast<uint64_t>(notify), reinterpret_cast<uint64_t>(context),
                                  status == EFI_SUCCESS ? reinterpret_cast<uint64_t>(*event) : 0},
                status, group ? GuidText(*group) : "");
  return status;
}

// Arms, rearms or cancels a timer. Only events created with EVT_TIMER qualify, and any earlier
// setting is dropped first.
EFI_STATUS SetTimerImpl(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  EventRec *rec = Rec(event);
  if (!rec || !(rec->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
  rec->armed = false;
  if (type == TimerCancel) return EFI_SUCCESS;
  // The trigger counts units of 100 ns: 10,000 becomes 1,000,000 ns, or 1 ms. Values whose product
  // would overflow become a delay too long to matter.
  uint64_t delay = trigger > UINT64_MAX / 100 ? UINT64_MAX / 2 : trigger * 100;
  // A periodic timer must not have period 0, because 0 marks a one-shot timer and AdvanceClock
  // divides by the period.
  rec->period_ns = type == TimerPeriodic ? (delay ? delay : kTimerTickNs) : 0;
  // A relative trigger of 0 is due at once, but it fires only at the next AdvanceClock, not inside
  // SetTimer.
  rec->due_ns = gEv.now_ns + (type == TimerPeriodic ? rec->period_ns : delay);
  if (rec->due_ns < gEv.now_ns) rec->due_ns = UINT64_MAX;
  rec->armed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  if (internal::BootServicesGone("SetTimer")) return EFI_UNSUPPORTED;
  EFI_STATUS status = SetTimerImpl(event, type, trigger);
  internal::Log("SetTimer", {reinterpret_cast<uint64_t>(event), type, trigger}, status);
  return status;
}

// CheckEvent without the poll cost: a wait event that is not signalled gets its notification run first.
EFI_STATUS CheckOne(EventRec *rec) {
  // Signal events cannot be polled, since their state is consumed by their notification.
  if (rec->type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (!rec->signaled && (rec->type & EVT_NOTIFY_WAIT)) {
    // The notification of a wait event is its chance to signal the event. It runs here only if its
    // level is above the current one; otherwise it stays queued and the event reads as not ready.
    Queue(rec);
    internal::DispatchNotifications();
  }
  if (!gEv.live.count(rec)) return EFI_INVALID_PARAMETER;  // the notification closed it
  if (!rec->signaled) return EFI_NOT_READY;
  // A successful check consumes the signal, so the next check needs a new one.
  rec->signaled = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) {
  if (internal::BootServicesGone("CheckEvent")) return EFI_UNSUPPORTED;
  EFI_STATUS status;
  EventRec *rec = Rec(event);
  if (!rec) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // Every poll costs time, so a loop that only calls CheckEvent still moves the clock towards
    // its timers and the time limit.
    internal::AdvanceClock(Config().poll_cost_ns, true);
    // Advancing the clock may have run a notification that closed the event, so the handle is
    // looked up again instead of using rec.
    status = Rec(event) ? CheckOne(rec) : EFI_INVALID_PARAMETER;
  }
  internal::Log("CheckEvent", {reinterpret_cast<uint64_t>(event)}, status);
  return status;
}

// Checks the events in array order and, when none is ready, jumps the clock straight to the next
// scheduled moment. The lowest index wins when several are signalled, and only that event's signal
// is consumed.
EFI_STATUS WaitForEventImpl(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
  if (gEv.tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  // All handles are checked before any is polled, so a bad entry late in the array is refused
  // without consuming an earlier event's signal.
  for (UINTN i = 0; i < count; i++) {
    EventRec *rec = Rec(events[i]);
    if (!rec || (rec->type & EVT_NOTIFY_SIGNAL)) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
  }
  for (;;) {
    for (UINTN i = 0; i < count; i++) {
      // Looked up on each pass, because notifications run by earlier checks or by the clock may
      // have closed the event.
      EventRec *rec = Rec(events[i]);
      if (!rec) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      EFI_STATUS status = CheckOne(rec);
      if (status != EFI_NOT_READY) {
        *index = i;
        return status;
      }
    }
    // The next wake may belong to a timer nobody here waits for, or to a host callback. The loop
    // then simply checks again and moves on.
    uint64_t next = NextWake();
    // With no timer and no callback left, time can pass forever without a change. A run ends as
    // Hung here, and outside a run the wait gives up with EFI_NOT_READY.
    if (next == UINT64_MAX) {
      if (internal::RunActive()) {
        Outcome outcome;
        outcome.kind = Outcome::Hung;
        internal::EndRun(outcome);
      }
      ReportFirmwareError("WaitForEvent with nothing that can signal");
      return EFI_NOT_READY;
    }
    // A timer can already be overdue if interrupts were off when it fell due. A step of 0 still
    // fires it.
    internal::AdvanceClock(next > gEv.now_ns ? next - gEv.now_ns : 0, true);
  }
}

EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (internal::BootServicesGone("WaitForEvent")) return EFI_UNSUPPORTED;
  uint64_t started = gEv.now_ns;
  EFI_STATUS status = WaitForEventImpl(count, events, index);
  internal::Log("WaitForEvent", {count, events && count ? reinterpret_cast<uint64_t>(events[0]) : 0,
                                 index && status != EFI_UNSUPPORTED ? *index : 0, (gEv.now_ns - started) / 1000},
                status);
  return status;
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  if (internal::BootServicesGone("SignalEvent")) return EFI_UNSUPPORTED;
  EFI_STATUS status = internal::SignalEventInternal(event);
  internal::Log("SignalEvent", {reinterpret_cast<uint64_t>(event)}, status);
  return status;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  if (internal::BootServicesGone("CloseEvent")) return EFI_UNSUPPORTED;
  EFI_STATUS status = internal::CloseEventInternal(event);
  internal::Log("CloseEvent", {reinterpret_cast<uint64_t>(event)}, status);
  return status;
}

EFI_STATUS EFIAPI Stall(UINTN microseconds) {
  if (internal::BootServicesGone("Stall")) return EFI_UNSUPPORTED;
  internal::Log("Stall", {microseconds}, EFI_SUCCESS);
  // Converts to nanoseconds, replacing values that would overflow with a very long stall.
  uint64_t ns = microseconds > UINT64_MAX / 1000 ? UINT64_MAX / 2 : microseconds * 1000;
  internal::AdvanceClock(ns, true);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) {
  if (internal::BootServicesGone("GetNextMonotonicCount")) return EFI_UNSUPPORTED;
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (count) {
    *count = gEv.monotonic++;
    status = EFI_SUCCESS;
  }
  internal::Log("GetNextMonotonicCount", {count ? *count : 0}, status);
  return status;
}

}  // namespace

uint64_t NowNs() { return gEv.now_ns; }
uint64_t NowUs() { return gEv.now_ns / 1000; }
void AdvanceUs(uint64_t us) { internal::AdvanceClock(us * 1000, true); }
void AdvanceNs(uint64_t ns) { internal::AdvanceClock(ns, true); }
EFI_TPL CurrentTpl() { return gEv.tpl; }

// The time is absolute. A callback set for a past moment runs at the next clock advance, without
// turning the clock back.
void ScheduleAt(uint64_t at_ns, std::function<void()> callback) { gEv.scheduled.emplace(at_ns, std::move(callback)); }

namespace internal {

// Returns to a fresh machine at time 0 and level TPL_APPLICATION. This frees the closed records
// too, so event handles from the previous machine must not be kept.
void EventsReset() {
  gEv.live.clear();
  gEv.queue.clear();
  gEv.all.clear();
  gEv.scheduled.clear();
  gEv.queue_counter = 0;
  gEv.now_ns = 0;
  gEv.tpl = TPL_APPLICATION;
  gEv.monotonic = 0;
}

void FillEventServices(EFI_BOOT_SERVICES *bs) {
  bs->RaiseTPL = RaiseTPL;
  bs->RestoreTPL = RestoreTPL;
  bs->CreateEvent = CreateEvent;
  bs->CreateEventEx = CreateEventEx;
  bs->SetTimer = SetTimer;
  bs->WaitForEvent = WaitForEvent;
  bs->SignalEvent = SignalEvent;
  bs->CloseEvent = CloseEvent;
  bs->CheckEvent = CheckEvent;
  bs->Stall = Stall;
  bs->GetNextMonotonicCount = GetNextMonotonicCount;
}

// Checks and creates an event for both services. Nothing is written to *event unless it succeeds.
EFI_STATUS CreateEventInternal(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context, const EFI_GUID *group,
                               EFI_EVENT *event) {
  if (!event) return EFI_INVALID_PARAMETER;
  const EFI_GUID *implied = nullptr;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) implied = &kEventGroupExitBootServices;
  if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) implied = &kEventGroupVirtualAddressChange;
  if (implied) {
    if (group) return EFI_INVALID_PARAMETER;
    group = implied;
  } else {
    if (type & ~(EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
    if ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  }
  // Events that notify need a function and a level strictly between TPL_APPLICATION and
  // TPL_HIGH_LEVEL. At the application level the notification could never interrupt anything, as
  // dispatch needs a higher level than the current one.
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (!notify || tpl <= TPL_APPLICATION || tpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  auto rec = std::make_unique<EventRec>();
  rec->type = type;
  rec->tpl = tpl;
  rec->notify = notify;
  rec->context = const_cast<void *>(context);
  rec->grouped = group != nullptr;
  if (group) rec->group = *group;
  gEv.live.insert(rec.get());
  *event = rec.get();
  gEv.all.push_back(std::move(rec));
  return EFI_SUCCESS;
}

bool ValidEvent(EFI_EVENT event) { return Rec(event) != nullptr; }

EFI_STATUS SignalEventInternal(EFI_EVENT event) {
  EventRec *rec = Rec(event);
  if (!rec) return EFI_INVALID_PARAMETER;
  // Signalling one member signals its whole group. All members are marked before any notification
  // runs, so level decides the order across the group.
  if (rec->grouped) {
    EFI_GUID group = rec->group;
    for (const auto &owned : gEv.all)
      if (!owned->closed && owned->grouped && EfiGuidEqual(owned->group, group)) SignalOne(owned.get());
  } else {
    SignalOne(rec);
  }
  DispatchNotifications();
  return EFI_SUCCESS;
}

EFI_STATUS CloseEventInternal(EFI_EVENT event) {
  EventRec *rec = Rec(event);
  if (!rec) return EFI_INVALID_PARAMETER;
  // The record stays allocated but leaves the queue, the timers and the live set, so a
  // notification still pending for it will not run.
  Unqueue(rec);
  rec->armed = false;
  rec->closed = true;
  gEv.live.erase(rec);
  DropRegistrationsFor(event);
  return EFI_SUCCESS;
}

void SignalGroup(const EFI_GUID &group) {
  for (const auto &owned : gEv.all)
    if (!owned->closed && owned->grouped && EfiGuidEqual(owned->group, group)) SignalOne(owned.get());
  DispatchNotifications();
}

// Runs waiting notifications until none is above the current level. The queue is searched afresh
// each time, because a notification may signal, close or create events, or call back into this
// function.
void DispatchNotifications() {
  for (;;) {
    EventRec *next = nullptr;
    // Picks the highest level, then the oldest. A notification at exactly the current level waits,
    // so handlers of one level do not interrupt each other.
    for (EventRec *rec : gEv.queue)
      if (rec->tpl > gEv.tpl && (!next || rec->tpl > next->tpl || (rec->tpl == next->tpl && rec->queue_order < next->queue_order)))
        next = rec;
    if (!next) return;
    // Removed and cleared before the call, so that a handler which signals its own event queues it
    // for another run.
    Unqueue(next);
    // A signal event's state is consumed by its notification.
    if (next->type & EVT_NOTIFY_SIGNAL) next->signaled = false;
    EFI_TPL saved = gEv.tpl;
    gEv.tpl = next->tpl;
    // The record outlives the call even if the handler closes its own event, since closed records
    // stay allocated.
    next->notify(next, next->context);
    gEv.tpl = saved;
  }
}

uint64_t ClockNs() { return gEv.now_ns; }

// Steps from one due moment to the next up to the target, so each timer and callback sees the
// clock at its own time. Without dispatch, notifications are queued and left for a later call.
void AdvanceClock(uint64_t ns, bool dispatch) {
  uint64_t target = gEv.now_ns + ns < gEv.now_ns ? UINT64_MAX : gEv.now_ns + ns;
  for (;;) {
    CheckTimeLimit();
    uint64_t callback_at = gEv.scheduled.empty() ? UINT64_MAX : gEv.scheduled.begin()->first;
    EventRec *timer = TimersRun() ? EarliestTimer(target) : nullptr;
    if (!timer && callback_at > target) break;
    // A timer due at the same moment as a host callback goes first.
    if (timer && timer->due_ns <= callback_at) {
      // One timer tick: every timer due by now is signalled before any notification runs.
      if (timer->due_ns > gEv.now_ns) gEv.now_ns = timer->due_ns;
      while ((timer = EarliestTimer(gEv.now_ns)) != nullptr) {
        if (timer->period_ns) {
          // Ticks missed while interrupts were off are not made up.
          timer->due_ns += ((gEv.now_ns - timer->due_ns) / timer->period_ns + 1) * timer->period_ns;
        } else {
          timer->armed = false;
        }
        SignalOne(timer);
      }
    } else {
      if (callback_at > gEv.now_ns) gEv.now_ns = callback_at;
      // Taken out before it is called, so a callback that advances the clock cannot run itself
      // again, and one that schedules more work does not disturb it.
      auto node = gEv.scheduled.extract(gEv.scheduled.begin());
      node.mapped()();
    }
    if (dispatch) DispatchNotifications();
  }
  // A callback or notification may itself have moved the clock past the target, and time must not
  // run backwards.
  if (target > gEv.now_ns) gEv.now_ns = target;
  CheckTimeLimit();
  if (dispatch) DispatchNotifications();
}

void EventsNoteExitBootServices() {
  // The timer interrupt is off from here on; nothing pending will run.
  gEv.queue.clear();
  // The flags must follow the emptied queue, or Queue would take these events as already waiting.
  for (const auto &owned : gEv.all) owned->queued = false;
}

}  // namespace internal
}  // namespace simfw
