// Preemptive timer ticks: a host signal at random instants plays the firmware's timer interrupt. When it lands
// in the loader's own code and interrupts are on, it moves the virtual clock on by a random step and dispatches what is due then (timers, the harness's scheduled input, pending
// notifications) in the middle of whatever the loader was doing, above the current task priority only.
//
// Ticks that land elsewhere (simfw, the C library, the sanitizer runtime, the harness) are skipped: real
// firmware keeps its own services from being interrupted by its locks, and the host's are not reentrant. The
// loader's code is told apart by its own text section, which the sanitizer build of the loader puts it in
// (preempt_section.h); without it no tick is ever delivered and Start answers false.
#pragma once

#include <stdint.h>

namespace simfw {

struct PreemptiveTickConfig {
  uint64_t seed = 1;
  uint32_t min_interval_us = 5, max_interval_us = 100;  // host time between ticks
  uint64_t max_step_ns = 2'000'000;                      // virtual time one delivered tick adds, at most
};

struct PreemptiveTickStats {
  uint64_t delivered = 0;  // ticks that dispatched inside the loader's code
  uint64_t skipped = 0;    // ticks that landed outside it, at a raised level or with interrupts off
};

bool StartPreemptiveTicks(const PreemptiveTickConfig &config);
void StopPreemptiveTicks();
PreemptiveTickStats PreemptiveTicks();

}  // namespace simfw
