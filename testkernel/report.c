// The test kernel's report: what state the loader entered it in, where it runs, and every hand-off structure
// the boot-arguments record points at, in hex on the debug console. testkernel_report.py reads it back.
#include <stdint.h>

#include "boot_args_fields.h"
#include "debug_console.h"
#include "image_info.h"
#include "scan_hold.h"
#include "tpm.h"

enum {
  // A size beyond this is not trusted: the block is cut there and the report says so.
  kMaxBlockSize = 4u << 20,
  kMaxHeaderSize = 64u << 10,
  kMaxDataSize = 4096,
  kExitNormal = 0x10,
  kExitRecovery = 0x11,
  kEferMsr = 0xC0000080,
};

struct entry_state {
  uint32_t eax, eflags, cr0, cr3, cr4, esp;
  uint16_t cs, ds, es, fs, gs, ss;
  int efer_known;
  uint64_t efer;
};

static void cpuid(uint32_t leaf, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
  __asm__ volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(0));
}

// EFER exists when the processor reports long mode, NX or SYSCALL; reading it otherwise would fault.
static int read_efer(uint64_t *value) {
  uint32_t a, b, c, d;
  cpuid(0x80000000u, &a, &b, &c, &d);
  if (a < 0x80000001u) return 0;
  cpuid(0x80000001u, &a, &b, &c, &d);
  if ((d & ((1u << 29) | (1u << 20) | (1u << 11))) == 0) return 0;
  uint32_t low, high;
  __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(kEferMsr));
  *value = ((uint64_t)high << 32) | low;
  return 1;
}

static void capture(struct entry_state *s) {
  __asm__ volatile("movl %%cr0, %0" : "=r"(s->cr0));
  __asm__ volatile("movl %%cr3, %0" : "=r"(s->cr3));
  __asm__ volatile("movl %%cr4, %0" : "=r"(s->cr4));
  __asm__ volatile("movw %%cs, %0" : "=r"(s->cs));
  __asm__ volatile("movw %%ds, %0" : "=r"(s->ds));
  __asm__ volatile("movw %%es, %0" : "=r"(s->es));
  __asm__ volatile("movw %%fs, %0" : "=r"(s->fs));
  __asm__ volatile("movw %%gs, %0" : "=r"(s->gs));
  s->efer_known = read_efer(&s->efer);
}

static uint32_t read32(uintptr_t address) { return *(const volatile uint32_t *)address; }

static void put_field(const char *name, uint64_t value, int digits) {
  dc_put_char(' ');
  dc_put_text(name);
  dc_put_char('=');
  dc_put_hex(value, digits);
}

// "skip NAME ADDRESS SIZE REASON" for a block that is announced but cannot be read.
static void put_skip(const char *name, uint32_t address, uint32_t size, const char *reason) {
  dc_put_text("skip ");
  dc_put_text(name);
  dc_put_char(' ');
  dc_put_hex(address, 8);
  dc_put_char(' ');
  dc_put_hex(size, 8);
  dc_put_char(' ');
  dc_put_text(reason);
  dc_put_char('\n');
}

// "block NAME ADDRESS DUMPED SIZE", the lines, "end NAME". Dumps at most `limit` bytes and never a range that
// wraps past 4 GiB or starts at 0.
static int put_block(const char *name, uint32_t address, uint32_t size, uint32_t limit) {
  if (size == 0) {
    put_skip(name, address, size, "empty");
    return 0;
  }
  if (address == 0) {
    put_skip(name, address, size, "null");
    return 0;
  }
  if ((uint64_t)address + size > 0x100000000ull) {
    put_skip(name, address, size, "wraps");
    return 0;
  }
  uint32_t dumped = size < limit ? size : limit;
  dc_put_block(name, address, dumped, size);
  return 1;
}

static void put_image(uint32_t base) {
  const volatile struct tk_image_info *info = &tk_image_info;
  dc_put_text("load");
  put_field("base", base, 8);
  put_field("linked", info->linked_address, 16);
  dc_put_char('\n');
  uint32_t header = info->header_offset;
  if (header != 0 && header <= kMaxHeaderSize && header <= base) {
    put_block("macho", base - header, header, kMaxHeaderSize);
  }
  if (info->data_size != 0 && info->data_size <= kMaxDataSize && info->data_offset <= 0xFFFFFFFFu - base) {
    put_block("data", base + info->data_offset, info->data_size, kMaxDataSize);
  }
}

// Called from entry.S with the state it saved, pushed in reverse order.
void tk_main(uint32_t boot_args, uint32_t variant, uint32_t base, uint32_t eflags, uint32_t caller_esp,
             uint32_t ss) {
  struct entry_state s = {0};
  s.eax = boot_args;
  s.eflags = eflags;
  s.esp = caller_esp;
  s.ss = (uint16_t)ss;
  capture(&s);

  dc_put_text("\ntestkernel: start\n");
  dc_put_text(variant ? "variant recovery system\n" : "variant normal\n");
  dc_put_text("entry");
  put_field("eax", s.eax, 8);
  put_field("eflags", s.eflags, 8);
  put_field("cr0", s.cr0, 8);
  put_field("cr3", s.cr3, 8);
  put_field("cr4", s.cr4, 8);
  if (s.efer_known) {
    put_field("efer", s.efer, 16);
  } else {
    dc_put_text(" efer=none");
  }
  put_field("cs", s.cs, 4);
  put_field("ds", s.ds, 4);
  put_field("es", s.es, 4);
  put_field("fs", s.fs, 4);
  put_field("gs", s.gs, 4);
  put_field("ss", s.ss, 4);
  put_field("esp", s.esp, 8);
  dc_put_char('\n');
  put_image(base);

  if (put_block("bootargs", boot_args, kTkBootArgsSize, kTkBootArgsSize)) {
    put_block("devicetree", read32(boot_args + kTkDeviceTreeOffset), read32(boot_args + kTkDeviceTreeLengthOffset),
              kMaxBlockSize);
    put_block("memorymap", read32(boot_args + kTkMemoryMapOffset), read32(boot_args + kTkMemoryMapSizeOffset),
              kMaxBlockSize);
    uint32_t key_store = read32(boot_args + kTkKeyStoreDataOffset);
    uint32_t key_store_size = read32(boot_args + kTkKeyStoreDataSizeOffset);
    if (key_store != 0 || key_store_size != 0) put_block("keystore", key_store, key_store_size, kMaxBlockSize);
    uint32_t performance = read32(boot_args + kTkPerformanceDataOffset);
    uint32_t performance_size = read32(boot_args + kTkPerformanceDataSizeOffset);
    if (performance != 0 || performance_size != 0)
      put_block("performance", performance, performance_size, kMaxBlockSize);
    tpm_report_event_log(read32(boot_args + kTkDeviceTreeOffset), read32(boot_args + kTkDeviceTreeLengthOffset));
  }
  tpm_report_pcrs();

  uint8_t code = variant ? kExitRecovery : kExitNormal;
  dc_put_text("testkernel: end exit=");
  dc_put_hex(code, 2);
  dc_put_char('\n');
  hold_for_memory_scan();
  dc_exit(code);
}
