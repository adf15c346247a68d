// QEMU's configuration device (selector port 0x510, data port 0x511) tells whether a harness wants to scan
// memory; the i8042 keyboard controller, polled, tells when it is done. Nothing here writes memory outside
// the stack, so the scan sees what the loader left; the restore stub links the same code.
#include "scan_hold.h"

#include <stdint.h>

#include "debug_console.h"

enum {
  kCfgSelectorPort = 0x510,
  kCfgDataPort = 0x511,
  kCfgSignature = 0x0000,
  kCfgFileDirectory = 0x0019,
  kCfgNameLength = 56,
  kKbdDataPort = 0x60,
  kKbdStatusPort = 0x64,
  kKbdOutputFull = 0x01,
  kKbdAuxData = 0x20,
  kDrainLimit = 256,
};

static const char kHoldFile[] = "opt/velmar/hold-for-scan";

static inline void out16(uint16_t port, uint16_t value) {
  __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

static inline uint8_t in8(uint16_t port) {
  uint8_t value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

static uint32_t cfg_read_be(int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in8(kCfgDataPort);
  return value;
}

static int hold_requested(void) {
  out16(kCfgSelectorPort, kCfgSignature);
  if (in8(kCfgDataPort) != 'Q' || in8(kCfgDataPort) != 'E' || in8(kCfgDataPort) != 'M' || in8(kCfgDataPort) != 'U') {
    return 0;  // no configuration device: not under QEMU
  }
  out16(kCfgSelectorPort, kCfgFileDirectory);
  uint32_t count = cfg_read_be(4);
  if (count > 4096) return 0;
  for (uint32_t entry = 0; entry < count; ++entry) {
    (void)cfg_read_be(4);  // size
    (void)cfg_read_be(2);  // selector
    (void)cfg_read_be(2);  // reserved
    int same = 1;
    for (int i = 0; i < kCfgNameLength; ++i) {
      char c = (char)in8(kCfgDataPort);
      char want = i < (int)sizeof(kHoldFile) ? kHoldFile[i] : '\0';
      if (c != want) same = 0;
    }
    if (same) return 1;
  }
  return 0;
}

void hold_for_memory_scan_as(const char *who) {
  if (!hold_requested()) return;
  // Bytes left in the controller from the typing before the boot must not end the hold.
  for (int i = 0; i < kDrainLimit && (in8(kKbdStatusPort) & kKbdOutputFull); ++i) (void)in8(kKbdDataPort);
  dc_put_text(who);
  dc_put_text(": holding for a memory scan\n");
  for (;;) {
    uint8_t status = in8(kKbdStatusPort);
    if (!(status & kKbdOutputFull)) {
      __asm__ volatile("pause");
      continue;
    }
    (void)in8(kKbdDataPort);
    if (!(status & kKbdAuxData)) break;  // a key, not the mouse
  }
  dc_put_text(who);
  dc_put_text(": scan done\n");
}

void hold_for_memory_scan(void) { hold_for_memory_scan_as("testkernel"); }
