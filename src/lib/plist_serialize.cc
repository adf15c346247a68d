/*
 * Turns a node chain into XML text by a depth-first walk that appends to one growing buffer.
 * WriteChain emits the tags and content of each node, and all output passes through Put, which
 * makes room and records failure. Since Put ignores calls after a failure, the helpers return no
 * status; SerializePlist tests the flag once at the end, then adds the final NUL.
 */
#include "lib/format_ascii.h"
#include "lib/plist.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"

namespace {

constexpr UINTN kTextGrowth = 4096;

// The text grows in a tracked buffer; once an allocation fails everything further is dropped.
struct Writer {
  CHAR8 *Buffer;
  // Bytes written so far, without a NUL. After a successful Put it is below Capacity, which leaves
  // room for the NUL.
  UINTN Length;
  UINTN Capacity;
  bool Failed;
};

void Put(Writer *w, const CHAR8 *bytes, UINTN n) {
  if (w->Failed) return;
  UINTN needed = w->Length + n + 1;  // and the final NUL
  // A sum that wrapped around would look small enough to fit, so it counts as a failure.
  if (needed < w->Length) {
    w->Failed = true;
    return;
  }
  if (needed > w->Capacity) {
    // Rounds up to whole steps: 4097 needed bytes give 8192. If the rounding itself wraps, the
    // result is below needed and nothing is allocated.
    UINTN capacity = (needed + kTextGrowth - 1) / kTextGrowth * kTextGrowth;
    auto *bigger = capacity >= needed ? static_cast<CHAR8 *>(AllocateTrackedPool(capacity)) : nullptr;
    if (!bigger) {
      w->Failed = true;
      return;
    }
    if (w->Buffer) {
      __builtin_memcpy(bigger, w->Buffer, w->Length);
      FreeTrackedPool(w->Buffer);
    }
    w->Buffer = bigger;
    w->Capacity = capacity;
  }
  __builtin_memcpy(w->Buffer + w->Length, bytes, n);
  w->Length += n;
}

void PutText(Writer *w, const CHAR8 *text) { Put(w, text, StringLength(text)); }

void PutEscaped(Writer *w, const CHAR8 *text) {
  if (!text) return;
  const CHAR8 *run = text;
  for (const CHAR8 *p = text;; p++) {
    // Quotes need no reference, because this text is written between tags and not inside an
    // attribute.
    const CHAR8 *reference = *p == '&' ? "&amp;" : *p == '<' ? "&lt;" : *p == '>' ? "&gt;" : nullptr;
    if (!reference && *p) continue;
    // Plain characters go out as one run before each reference: "a&b" becomes "a", "&amp;", "b".
    Put(w, run, static_cast<UINTN>(p - run));
    if (!*p) return;
    PutText(w, reference);
    run = p + 1;
  }
}

void PutHex(Writer *w, const UINT8 *data, UINT64 length) {
  static constexpr CHAR8 kDigits[] = "0123456789abcdef";
  for (UINT64 i = 0; i < length && !w->Failed; i++) {
    CHAR8 pair[3] = {kDigits[data[i] >> 4], kDigits[data[i] & 0xF], ' '};
    // A blank separates groups of four bytes but does not end the text: bytes 1 to 5 give
    // "01020304 05".
    bool blank = (i % 4) == 3 && i + 1 < length;
    Put(w, pair, blank ? 3 : 2);
  }
}

const CHAR8 *KindName(UINT64 kind) {
  // Indexed by kind, so the order must match the kPlist constants.
  static constexpr const CHAR8 *kNames[] = {"none", "dict", "key",  "string", "integer",
                                            "data", "date", "false", "true",  "array"};
  return kind < sizeof(kNames) / sizeof(kNames[0]) ? kNames[kind] : "unknown";
}

void PutClosing(Writer *w, const CHAR8 *name) {
  PutText(w, "</");
  PutText(w, name);
  PutText(w, ">");
}

// Writes the chain at this depth (1 at the node given). `nesting` also counts key values, which stay at their
// key's depth, so that a chain of keys cannot recurse without bound.
void WriteChain(Writer *w, const PlistNode *node, UINTN depth, UINTN nesting) {
  // The container's own tags are written by the level above, so one at depth 17 with children
  // comes out as an empty pair of tags.
  if (depth > kPlistSerializeMaxDepth || nesting > kPlistMaxDepth) return;
  for (; node && !w->Failed; node = node->Sibling) {
    const CHAR8 *name = KindName(node->Kind);
    PutText(w, "<");
    PutText(w, name);

    // True once the opening tag has its ">". It stays false for kinds without text, so a childless
    // dict can still end as "<dict/>".
    bool content = true;
    if (node->Kind == kPlistKey || node->Kind == kPlistString) {
      PutText(w, ">");
      PutEscaped(w, node->Text);
    } else if (node->Kind == kPlistInteger) {
      // The longest 64-bit value takes 20 characters with its sign, plus the NUL.
      CHAR8 digits[24];
      FormatToBufferSized(digits, sizeof(digits), "%ld", node->Integer);
      PutText(w, ">");
      PutText(w, digits);
    } else if (node->Kind == kPlistData) {
      PutText(w, " format=\"hex\">");
      if (node->Data) PutHex(w, node->Data, node->DataLength);
    } else {
      content = false;
    }

    bool container = node->Kind == kPlistDict || node->Kind == kPlistArray;
    if (node->Child && (container || node->Kind == kPlistKey)) {
      if (!content) PutText(w, ">");
      if (node->Kind == kPlistKey) {
        // The key closes before its value is written, since in XML the value follows the key as
        // its neighbour: "<key>a</key><true/>".
        PutText(w, "</key>");
        WriteChain(w, node->Child, depth, nesting + 1);
      } else {
        WriteChain(w, node->Child, depth + 1, nesting + 1);
        PutClosing(w, name);
      }
    } else if (content) {
      PutClosing(w, name);
    } else {
      PutText(w, "/>");
    }
  }
}

}  // namespace

CHAR8 *SerializePlist(const PlistNode *node) {
  if (!node) return nullptr;
  Writer w = {nullptr, 0, 0, false};
  WriteChain(&w, node, 1, 1);
  Put(&w, "", 0);  // a buffer even for an empty result
  if (w.Failed) {
    if (w.Buffer) FreeTrackedPool(w.Buffer);
    return nullptr;
  }
  w.Buffer[w.Length] = '\0';
  return w.Buffer;
}
