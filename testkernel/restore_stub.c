// The restore stub: what a sleep image's restore code would find when the loader jumps into it. It checks the
// header fields the loader writes, the restore checksum, the hand-off records and the decrypted image, and
// reports every value on the debug console; restore_report.py (tests/e2e) reads it back.
#include <stdint.h>

#include "debug_console.h"
#include "restore_stub_crypto.h"
#include "restore_stub_params.h"
#include "scan_hold.h"

enum {
  kPage = 4096,
  kHeaderSize = 512,
  kSignatureResumable = 0x73696D65,
  kMaxBlockSize = 4u << 20,
  kExitPassed = 0x12,
  kExitFailed = 0x13,
  kRecordEnd = 0x686F0000,
  kRecordGraphics = 0x686F0001,
  kRecordChaining = 0x686F0002,
  kRecordMemoryMap = 0x686F0003,
  kRecordDeviceTree = 0x686F0004,
  kRecordKeyStore = 0x686F0006,
  kGraphicsLength = 748,
  kOptionNoFrameBuffer = 1u << 3,
  kMaxRecords = 16,
};

// Header fields, by offset.
enum {
  kImage1Size = 8, kRestorePage = 16, kChecksumSeed = 24, kRestorePageCount = 32, kRestoreCodeOffset = 36,
  kRestoreChecksum = 64, kSignature = 88, kRuntimePage = 96, kRuntimePageCount = 100, kRuntimeVirtualPage = 104,
  kPerformanceData = 112, kPerformanceDataSize = 116, kRangeStart = 120, kPreviewSize = 136, kWakeReason = 152, kHandoffPage = 160, kHandoffPageCount = 164,
  kSystemTableOffset = 168, kOptions = 176, kExitTime = 420, kFinalStageTime = 424, kBooterStart = 432,
  kSmcWakeTime = 436, kDisplayTime1 = 440, kDisplayTime2 = 444, kBooterTime = 448, kRangeEnd = 456,
  kHeaderAreaSize = 472, kExtentMapSize = 476,
};

static int failures;

static uint32_t read32(uintptr_t address) { return *(const volatile uint32_t *)address; }
static uint64_t read64(uintptr_t address) { return *(const volatile uint64_t *)address; }

// restore_stub_entry.S: zeroes the stack below the caller's frame.
void rs_wipe_free_stack(void);

static void put_field(const char *name, uint64_t value, int digits) {
  dc_put_char(' ');
  dc_put_text(name);
  dc_put_char('=');
  dc_put_hex(value, digits);
}

// "check NAME ok" or "check NAME FAIL got=.. want=.."
static void check(const char *name, uint64_t got, uint64_t want) {
  dc_put_text("check ");
  dc_put_text(name);
  if (got == want) {
    dc_put_text(" ok\n");
    return;
  }
  ++failures;
  dc_put_text(" FAIL");
  put_field("got", got, 16);
  put_field("want", want, 16);
  dc_put_char('\n');
}

static void check_true(const char *name, int condition, uint64_t detail) {
  check(name, condition ? 1 : 0, 1);
  if (!condition) {
    dc_put_text("detail");
    put_field("value", detail, 16);
    dc_put_char('\n');
  }
}

// "block NAME ADDRESS DUMPED SIZE", the lines, "end NAME": the same form as the test kernel's report.
static void put_block(const char *name, uint32_t address, uint32_t size) {
  uint32_t dumped = size < kMaxBlockSize ? size : kMaxBlockSize;
  dc_put_block(name, address, dumped, size);
}

static void put_header(uintptr_t h) {
  // Names inline, not as pointers: the image must carry no absolute relocations.
  static const struct {
    char name[16];
    uint16_t offset;
    uint8_t wide;
  } fields[] = {
      {"image1", kImage1Size, 1}, {"restorepage", kRestorePage, 0}, {"seed", kChecksumSeed, 1},
      {"restorecount", kRestorePageCount, 0}, {"restoreoffset", kRestoreCodeOffset, 0},
      {"checksum", kRestoreChecksum, 0}, {"signature", kSignature, 0}, {"runtimepage", kRuntimePage, 0},
      {"runtimecount", kRuntimePageCount, 0}, {"runtimevirtual", kRuntimeVirtualPage, 1},
      {"rangestart", kRangeStart, 1}, {"rangeend", kRangeEnd, 1}, {"preview", kPreviewSize, 0},
      {"wakereason", kWakeReason, 0}, {"handoffpage", kHandoffPage, 0}, {"handoffcount", kHandoffPageCount, 0},
      {"systemtable", kSystemTableOffset, 0}, {"options", kOptions, 0}, {"exittime", kExitTime, 0},
      {"finaltime", kFinalStageTime, 0}, {"booterstart", kBooterStart, 0}, {"smcwake", kSmcWakeTime, 0},
      {"display1", kDisplayTime1, 0}, {"display2", kDisplayTime2, 0}, {"bootertime", kBooterTime, 0},
      {"headerarea", kHeaderAreaSize, 0}, {"extentmap", kExtentMapSize, 0},
  };
  dc_put_text("header");
  for (unsigned i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    put_field(fields[i].name, fields[i].wide ? read64(h + fields[i].offset) : read32(h + fields[i].offset),
              fields[i].wide ? 16 : 8);
  }
  dc_put_char('\n');
}

// The sum the loader stores: for restore page j, the 32-bit word at (j + seed) mod 1024 of that page.
static uint32_t restore_checksum(uintptr_t pages, uint32_t count, uint64_t seed) {
  uint32_t sum = 0;
  for (uint32_t j = 0; j < count; ++j) sum += read32(pages + j * kPage + 4 * (uint32_t)((j + seed) % 1024));
  return sum;
}

// Decrypts the block after the encrypted range with the handed-over chaining value: the kernel would go on
// exactly so with the rest of the image. The unmasked key lives only in this frame and the callee's, which
// rs_main wipes once they have returned; never inlined, so that frame lies below the caller's.
__attribute__((noinline)) static void check_chaining(uintptr_t image_base, const volatile uint8_t *chaining) {
  uint8_t key[16], cipher[16], plain[16];
  for (int i = 0; i < 16; ++i) key[i] = rs_params.masked_key[i] ^ (uint8_t)RS_KEY_MASK[i];
  const volatile uint8_t *next = (const volatile uint8_t *)(image_base + (uintptr_t)rs_params.range_end);
  for (int i = 0; i < 16; ++i) cipher[i] = next[i];
  rs_aes128_decrypt_block(key, cipher, plain);
  int same = 1;
  for (int i = 0; i < 16; ++i) same &= (plain[i] ^ chaining[i]) == rs_params.tail_plain[i];
  for (int i = 0; i < 16; ++i) ((volatile uint8_t *)key)[i] = 0;
  dc_put_text("chaining");
  dc_put_char(' ');
  for (int i = 0; i < 16; ++i) dc_put_hex(chaining[i], 2);
  dc_put_char('\n');
  check("chaining", same, 1);
}

// Walks the hand-off records; returns the graphics record's frame-buffer base (or 0).
static uint32_t check_handoff(uintptr_t h, uintptr_t image_base, int encrypted) {
  uint32_t page = read32(h + kHandoffPage), count = read32(h + kHandoffPageCount);
  check_true("handoff", page != 0 && count != 0 && (uint64_t)page * kPage + (uint64_t)count * kPage <= 0x100000000ull,
             page);
  if (page == 0 || count == 0) return 0;
  uintptr_t at = (uintptr_t)page * kPage, end = at + (uintptr_t)count * kPage;
  static const uint32_t order[] = {kRecordGraphics, kRecordChaining, kRecordKeyStore, kRecordDeviceTree,
                                   kRecordMemoryMap, kRecordEnd};
  unsigned next = 0;
  uint32_t fb = 0;
  for (int n = 0; n < kMaxRecords; ++n) {
    if (end - at < 8) break;
    uint32_t type = read32(at), length = read32(at + 4);
    uintptr_t data = at + 8;
    dc_put_text("record");
    put_field("type", type, 8);
    put_field("length", length, 8);
    dc_put_char('\n');
    if (length > end - data) {
      check_true("record-length", 0, length);
      return fb;
    }
    while (next < sizeof order / sizeof order[0] && order[next] != type) ++next;
    check_true("record-order", next < sizeof order / sizeof order[0], type);
    if (next == sizeof order / sizeof order[0]) return fb;
    switch (type) {
      case kRecordGraphics:
        check("graphics-length", length, kGraphicsLength);
        if (length >= 24) {
          fb = read32(data);
          dc_put_text("graphics");
          put_field("base", fb, 8);
          put_field("restore", read32(data + 4), 8);
          put_field("rowbytes", read32(data + 8), 8);
          put_field("width", read32(data + 12), 8);
          put_field("height", read32(data + 16), 8);
          put_field("depth", read32(data + 20), 8);
          dc_put_char('\n');
        }
        break;
      case kRecordChaining:
        check("chaining-length", length, 16);
        if (length == 16 && encrypted) check_chaining(image_base, (const volatile uint8_t *)data);
        break;
      case kRecordKeyStore:
        put_block("keystore", (uint32_t)data, length);
        break;
      case kRecordDeviceTree:
        put_block("devicetree", (uint32_t)data, length);
        break;
      case kRecordMemoryMap:
        put_block("memorymap", (uint32_t)data, length);
        break;
      case kRecordEnd:
        check("end-length", length, 0);
        return fb;
    }
    at = data + length;
  }
  check_true("record-end", 0, at);
  return fb;
}

// Waits about `seconds` seconds of the CMOS clock, so that a harness can grab the screen before the end.
static void linger(uint32_t seconds) {
  uint8_t last = 0xFF;
  uint32_t changes = 0;
  for (uint32_t spins = 0; changes <= seconds && spins < 0x40000000u; ++spins) {
    uint8_t now;
    __asm__ volatile("outb %0, $0x70" : : "a"((uint8_t)0));
    __asm__ volatile("inb $0x71, %0" : "=a"(now));
    if (now != last) {
      last = now;
      ++changes;
    }
  }
}

// Called from restore_stub_entry.S, arguments pushed in reverse order.
void rs_main(uint32_t buffer_page, uint32_t base, uint32_t eflags, uint32_t caller_esp) {
  dc_put_text("\nrestore: start\n");
  dc_put_text("entry");
  put_field("eax", buffer_page, 8);
  put_field("base", base, 8);
  put_field("eflags", eflags, 8);
  put_field("esp", caller_esp, 8);
  dc_put_char('\n');
  int params_ok = 1;
  for (int i = 0; i < 8; ++i) params_ok &= rs_params.magic[i] == "RSTPARM1"[i];
  check_true("params", params_ok, 0);
  check_true("buffer", buffer_page != 0 && buffer_page < 0x100000, buffer_page);
  if (!params_ok || buffer_page == 0 || buffer_page >= 0x100000) goto done;

  uintptr_t h = (uintptr_t)buffer_page * kPage;
  put_header(h);
  check("signature", read32(h + kSignature), kSignatureResumable);
  check("entry", base, (uint64_t)read32(h + kRestorePage) * kPage + read32(h + kRestoreCodeOffset));
  uint32_t restore_count = read32(h + kRestorePageCount);
  check("restore-checksum", restore_checksum((uintptr_t)read32(h + kRestorePage) * kPage, restore_count,
                                             read64(h + kChecksumSeed)),
        read32(h + kRestoreChecksum));
  check("wake-reason", read32(h + kWakeReason) & 0x5300, 0x5300);
  uint32_t runtime_bytes = read32(h + kRuntimePageCount) * kPage;
  uint32_t system_table = read32(h + kSystemTableOffset);
  check_true("system-table", system_table != 0 && system_table < runtime_bytes, system_table);

  // Image offset x lies at buffer + 512 - header area + x (the header itself at the buffer's start).
  uint32_t has = read32(h + kHeaderAreaSize);
  check("header-area", has, rs_params.header_area);
  uintptr_t image_base = h + kHeaderSize - has;
  int encrypted = rs_params.range_end != 0;
  check("range", read64(h + kRangeEnd), rs_params.range_end);
  if (encrypted) {
    uint64_t plain_from = (uint64_t)has + read32(h + kExtentMapSize) - 32 + (uint64_t)restore_count * kPage;
    if (plain_from < rs_params.range_end && rs_params.range_end - plain_from < 0x80000000u) {
      check("decrypted", rs_crc32(image_base + (uintptr_t)plain_from, (uint32_t)(rs_params.range_end - plain_from)),
            rs_params.plain_crc);
    } else {
      check_true("decrypted", 0, plain_from);
    }
  }
  uint32_t fb = check_handoff(h, image_base, encrypted);
  // The records of the resume, where the image asked for them.
  if (read32(h + kPerformanceData)) put_block("performance", read32(h + kPerformanceData), read32(h + kPerformanceDataSize));
  rs_wipe_free_stack();  // what the chaining check left of the key, before anything can look
  check("no-fb-option", (read32(h + kOptions) & kOptionNoFrameBuffer) != 0, fb == 0);

done:
  if (rs_params.linger_seconds) {
    dc_put_text("restore: lingering\n");
    linger(rs_params.linger_seconds);
  }
  uint8_t code = failures ? kExitFailed : kExitPassed;
  dc_put_text("restore: end failures=");
  dc_put_hex((uint32_t)failures, 4);
  dc_put_text(" exit=");
  dc_put_hex(code, 2);
  dc_put_char('\n');
  rs_wipe_free_stack();
  hold_for_memory_scan_as("restore");
  dc_exit(code);
}
