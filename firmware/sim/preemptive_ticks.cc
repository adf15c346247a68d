#include "sim/preemptive_ticks.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <sys/syscall.h>

#include "sim/firmware_state.h"
#include "sim/simfw.h"

// Bounds of the loader's text section; absent (null) in builds that do not place the loader there.
extern "C" __attribute__((weak)) char __start_velmar_loader_text[];
extern "C" __attribute__((weak)) char __stop_velmar_loader_text[];

namespace simfw {
namespace {

struct Ticks {
  PreemptiveTickConfig config;
  uint64_t rng = 1;
  timer_t timer{};
  bool running = false;
  volatile sig_atomic_t inTick = 0;
  PreemptiveTickStats stats;
};

Ticks gTicks;

uint64_t Next() {
  // xorshift64*: the handler may not call into the C library.
  uint64_t x = gTicks.rng;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  gTicks.rng = x;
  return x * 0x2545F4914F6CDD1Dull;
}

void Arm() {
  const PreemptiveTickConfig &c = gTicks.config;
  uint64_t span = c.max_interval_us > c.min_interval_us ? c.max_interval_us - c.min_interval_us : 0;
  uint64_t us = c.min_interval_us + (span ? Next() % (span + 1) : 0);
  if (us == 0) us = 1;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(us / 1'000'000);
  when.it_value.tv_nsec = static_cast<long>((us % 1'000'000) * 1000);
  timer_settime(gTicks.timer, 0, &when, nullptr);
}

bool InLoader(uintptr_t pc) {
  uintptr_t start = reinterpret_cast<uintptr_t>(__start_velmar_loader_text);
  uintptr_t stop = reinterpret_cast<uintptr_t>(__stop_velmar_loader_text);
  return start && pc >= start && pc < stop;
}

void OnTick(int, siginfo_t *, void *context) {
  int saved = errno;
  if (gTicks.running) {
    const ucontext_t *uc = static_cast<const ucontext_t *>(context);
    uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    if (!gTicks.inTick && InLoader(pc) && SimProcessorInterruptsEnabled() && CurrentTpl() < TPL_HIGH_LEVEL) {
      gTicks.inTick = 1;
      gTicks.stats.delivered++;
      uint64_t step = gTicks.config.max_step_ns ? Next() % (gTicks.config.max_step_ns + 1) : 0;
      internal::AdvanceClock(step, true);
      gTicks.inTick = 0;
    } else {
      gTicks.stats.skipped++;
    }
    Arm();
  }
  errno = saved;
}

}  // namespace

bool StartPreemptiveTicks(const PreemptiveTickConfig &config) {
  if (!__start_velmar_loader_text) return false;
  if (gTicks.running) StopPreemptiveTicks();
  gTicks.config = config;
  gTicks.rng = config.seed ? config.seed : 1;
  gTicks.stats = {};
  struct sigaction action {};
  action.sa_sigaction = OnTick;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPROF, &action, nullptr) != 0) return false;
  // The ticks go to this thread alone, on the high-resolution clock (processor-time clocks only fire at the
  // scheduler's tick); a busy machine changes only how much work lies between two ticks.
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGPROF;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &event, &gTicks.timer) != 0) return false;
  gTicks.running = true;
  Arm();
  return true;
}

void StopPreemptiveTicks() {
  if (!gTicks.running) return;
  gTicks.running = false;
  timer_delete(gTicks.timer);
}

PreemptiveTickStats PreemptiveTicks() { return gTicks.stats; }

}  // namespace simfw
