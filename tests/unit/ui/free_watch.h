// Watches the firmware's FreePool while it lives: for each block freed, its size and whether it held only
// zeros then (what a holder of secrets must have done before giving the block back).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>

#include "sim/simfw.h"

class FreeWatch {
 public:
  FreeWatch() {
    gActive = this;
    real_ = simfw::BootServices()->FreePool;
    simfw::BootServices()->FreePool = Spy;
  }
  ~FreeWatch() {
    simfw::BootServices()->FreePool = real_;
    gActive = nullptr;
  }
  std::map<void *, bool> zeroed;  // block -> all its bytes were zero when freed
  std::map<void *, size_t> sizes;

 private:
  static EFI_STATUS EFIAPI Spy(VOID *block) {
    for (const simfw::PoolBlock &b : simfw::OutstandingPool())
      if (b.address == block) {
        const uint8_t *p = static_cast<const uint8_t *>(block);
        gActive->zeroed[block] = std::all_of(p, p + b.size, [](uint8_t v) { return v == 0; });
        gActive->sizes[block] = b.size;
      }
    return gActive->real_(block);
  }
  static inline FreeWatch *gActive = nullptr;
  EFI_STATUS(EFIAPI *real_)(VOID *);
};
