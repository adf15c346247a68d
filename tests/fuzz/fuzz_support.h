// What every fuzz target shares: a simfw machine for the loader's allocator, and the input copied into a
// buffer of exactly its size, so that any read past the end is caught.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib/driver_lib.h"
#include "sim/simfw.h"

inline void FuzzMachineOnce() {
  static bool ready = false;
  if (ready) return;
  simfw::MachineConfig config;
  config.call_log_limit = 0;  // millions of runs: the log would only cost time
  config.time_limit_us = 1ull << 50;  // failure exits wait ten virtual seconds each; in ns this still fits 64 bits
  simfw::Reset(config);
  EfiInitializeDriverLib(simfw::FirmwareImageHandle(), simfw::SystemTable());
  ready = true;
}

// A buffer of exactly n bytes holding the input (or uninitialised bytes for a null input).
struct ExactCopy {
  uint8_t *data;
  size_t size;
  ExactCopy(const uint8_t *input, size_t n) : data(static_cast<uint8_t *>(malloc(n ? n : 1))), size(n) {
    if (n && input) memcpy(data, input, n);
  }
  ~ExactCopy() { free(data); }
};
