// TPM2_PCR_Read through the TPM's CRB interface (TCG PC Client Platform TPM Profile), locality 0, polled. Paging
// is off, so the registers and the command buffer are plain memory. Every wait is bounded by a count of reads,
// not by time: the TPM answers long before it runs out.
#include "tpm.h"

#include "debug_console.h"

enum {
  kCrbBase = 0xFED40000u,
  kLocState = 0x00,
  kLocCtrl = 0x08,
  kIntfId = 0x30,
  kCtrlReq = 0x40,
  kCtrlSts = 0x44,
  kCtrlStart = 0x4C,
  kCmdSize = 0x58,
  kCmdAddrLow = 0x5C,
  kRspSize = 0x64,
  kRspAddr = 0x68,
  kLocAssigned = 1u << 1,
  kLocRegValid = 1u << 7,
  kRequestAccess = 1u << 0,
  kCmdReady = 1u << 0,
  kGoIdle = 1u << 1,
  kStsIdle = 1u << 1,
  kStsError = 1u << 0,
  kInterfaceCrb = 1,
  kPolls = 50000000,
  kPcrCount = 2,
  kDigestSize = 32,
  kMaxResponse = 4096,
  kMaxTreeDepth = 64,
  kMaxLogDump = 4u << 20,
};

static const uint8_t kPcrs[kPcrCount] = {9, 12};

static uint32_t reg(uint32_t offset) { return *(volatile uint32_t *)(uintptr_t)(kCrbBase + offset); }
static void set_reg(uint32_t offset, uint32_t value) { *(volatile uint32_t *)(uintptr_t)(kCrbBase + offset) = value; }

static void put_error(const char *what, uint32_t value) {
  dc_put_text("tpm error ");
  dc_put_text(what);
  dc_put_char(' ');
  dc_put_hex(value, 8);
  dc_put_char('\n');
}

// Waits until (register & mask) == want; 0 when the polls run out.
static int wait_for(uint32_t offset, uint32_t mask, uint32_t want) {
  for (uint32_t i = 0; i < kPolls; i++) {
    if ((reg(offset) & mask) == want) return 1;
  }
  return 0;
}

static uint32_t be32(const volatile uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static uint16_t be16(const volatile uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

void tpm_report_pcrs(void) {
  uint32_t interface = reg(kIntfId);
  if (interface == 0xFFFFFFFFu || (interface & 0xF) != kInterfaceCrb) return;

  if (!(reg(kLocState) & kLocAssigned)) {
    set_reg(kLocCtrl, kRequestAccess);
    if (!wait_for(kLocState, kLocAssigned | kLocRegValid, kLocAssigned | kLocRegValid)) {
      put_error("locality", reg(kLocState));
      return;
    }
  }
  set_reg(kCtrlReq, kCmdReady);
  if (!wait_for(kCtrlReq, kCmdReady, 0) || (reg(kCtrlSts) & (kStsIdle | kStsError))) {
    put_error("ready", reg(kCtrlSts));
    return;
  }

  // TPM2_PCR_Read, no sessions: one selection of the SHA-256 bank with PCRs 9 and 12 (bits 1 and 4 of byte 1).
  static const uint8_t command[] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7E,
                                    0, 0, 0, 1, 0x00, 0x0B, 3, 0x00, 0x12, 0x00};
  uint32_t command_size = reg(kCmdSize), response_size = reg(kRspSize);
  volatile uint8_t *command_buffer = (volatile uint8_t *)(uintptr_t)reg(kCmdAddrLow);
  volatile uint8_t *response = (volatile uint8_t *)(uintptr_t)reg(kRspAddr);
  if (command_size < sizeof command || response_size < 10) {
    put_error("buffer", command_size);
    return;
  }
  for (uint32_t i = 0; i < sizeof command; i++) command_buffer[i] = command[i];
  set_reg(kCtrlStart, 1);
  if (!wait_for(kCtrlStart, 1, 0)) {
    put_error("timeout", reg(kCtrlSts));
    return;
  }

  uint32_t size = be32(response + 2), code = be32(response + 6);
  if (code != 0) {
    put_error("response", code);
  } else if (size > response_size || size > kMaxResponse || size < 24) {
    put_error("size", size);
  } else {
    // Update counter (4), the selection that was read (4 + 6), then the digests: a count and size-prefixed values.
    uint32_t at = 10 + 4;
    uint32_t selections = be32(response + at);
    at += 4 + selections * 6;
    uint32_t digests = at + 4 <= size ? be32(response + at) : 0;
    at += 4;
    if (selections != 1 || digests != kPcrCount) {
      put_error("digests", digests);
    } else {
      for (uint32_t i = 0; i < kPcrCount; i++) {
        if (at + 2 > size || be16(response + at) != kDigestSize || at + 2 + kDigestSize > size) {
          put_error("digest", at);
          break;
        }
        at += 2;
        dc_put_text("tpm pcr ");
        dc_put_hex(kPcrs[i], 2);
        dc_put_char(' ');
        for (uint32_t j = 0; j < kDigestSize; j++) dc_put_hex(response[at + j], 2);
        dc_put_char('\n');
        at += kDigestSize;
      }
    }
  }
  set_reg(kCtrlReq, kGoIdle);
}

// -- the event log's place, from the flattened device tree --

struct tree {
  const volatile uint8_t *data;
  uint32_t length;
};

static uint32_t le32(const volatile uint8_t *p) {
  return p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static int name_is(const volatile uint8_t *name, const char *want) {
  for (int i = 0; i < 32; i++) {
    if (name[i] != (uint8_t)want[i]) return 0;
    if (want[i] == '\0') return 1;
  }
  return 0;
}

// The offset after the node at `at`, or 0 when it runs past the tree. With `want` given, *found receives the
// offset of the value of that property of this node, when it has one, and *found_length its length.
static uint32_t walk_node(const struct tree *t, uint32_t at, int depth, const char *want, uint32_t *found,
                          uint32_t *found_length) {
  if (depth > kMaxTreeDepth || at > t->length || t->length - at < 8) return 0;
  uint32_t properties = le32(t->data + at), children = le32(t->data + at + 4);
  at += 8;
  for (uint32_t i = 0; i < properties; i++) {
    if (t->length - at < 36) return 0;
    uint32_t length = le32(t->data + at + 32);
    uint32_t padded = (length + 3) & ~3u;
    if (length > t->length || t->length - at - 36 < padded) return 0;
    if (want && name_is(t->data + at, want)) {
      *found = at + 36;
      *found_length = length;
    }
    at += 36 + padded;
  }
  for (uint32_t i = 0; i < children; i++) {
    at = walk_node(t, at, depth + 1, 0, 0, 0);
    if (at == 0) return 0;
  }
  return at;
}

void tpm_report_event_log(uint32_t device_tree, uint32_t device_tree_length) {
  if (device_tree == 0 || device_tree_length < 8 || (uint64_t)device_tree + device_tree_length > 0x100000000ull) return;
  struct tree t = {(const volatile uint8_t *)(uintptr_t)device_tree, device_tree_length};
  // The root's properties, then its children: "/chosen" is the child named "chosen".
  uint32_t properties = le32(t.data), children = le32(t.data + 4);
  uint32_t at = 8;
  for (uint32_t i = 0; i < properties && at; i++) {
    if (t.length - at < 36) return;
    uint32_t length = le32(t.data + at + 32);
    if (length > t.length || t.length - at - 36 < ((length + 3) & ~3u)) return;
    at += 36 + ((length + 3) & ~3u);
  }
  for (uint32_t i = 0; i < children && at; i++) {
    uint32_t name = 0, name_length = 0;
    uint32_t next = walk_node(&t, at, 1, "name", &name, &name_length);
    if (next == 0) return;
    if (name && name_length == 7 && name_is(t.data + name, "chosen")) {
      uint32_t value = 0, value_length = 0;
      walk_node(&t, at, 1, "tpm-event-log", &value, &value_length);
      if (value == 0 || value_length != 16) return;
      uint32_t address_high = le32(t.data + value + 4), size_high = le32(t.data + value + 12);
      uint32_t address = le32(t.data + value), size = le32(t.data + value + 8);
      if (address_high || size_high || (uint64_t)address + size > 0x100000000ull) {
        dc_put_text("skip tpmlog ");
        dc_put_hex(address, 8);
        dc_put_char(' ');
        dc_put_hex(size, 8);
        dc_put_text(" wraps\n");
        return;
      }
      dc_put_block("tpmlog", address, size < kMaxLogDump ? size : kMaxLogDump, size);
      return;
    }
    at = next;
  }
}
