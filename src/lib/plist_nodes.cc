#include "lib/fatal_error.h"
#include "lib/plist.h"
#include "lib/plist_storage.h"
#include "lib/string_utils.h"
#include "lib/tracked_memory.h"

namespace {

// An interned text: the record is followed by the NUL-terminated text, so a record takes the text's length
// plus 17 bytes.
struct PlistSymbol {
  UINT64 References;
  PlistSymbol *Next;
};
static_assert(sizeof(PlistSymbol) == 16);

PlistNode *gFreeNodes;     // linked through Sibling
PlistSymbol *gSymbols;

CHAR8 *SymbolText(PlistSymbol *symbol) { return reinterpret_cast<CHAR8 *>(symbol + 1); }

PlistSymbol *FindSymbol(const CHAR8 *text, PlistSymbol **previous) {
  PlistSymbol *before = nullptr;
  for (PlistSymbol *s = gSymbols; s; before = s, s = s->Next) {
    if (StringCompare(SymbolText(s), text) == 0) {
      if (previous) *previous = before;
      return s;
    }
  }
  return nullptr;
}

bool RefillFreeNodes() {
  auto *block = static_cast<PlistNode *>(AllocateTrackedPool(kPlistNodesPerBlock * sizeof(PlistNode)));
  if (!block) return false;
  __builtin_memset(block, 0, kPlistNodesPerBlock * sizeof(PlistNode));
  for (UINTN i = kPlistNodesPerBlock; i-- > 0;) {
    block[i].Sibling = gFreeNodes;
    gFreeNodes = &block[i];
  }
  return true;
}

}  // namespace

PlistNode *AllocatePlistNode(UINT64 kind) {
  if (!gFreeNodes && !RefillFreeNodes()) return nullptr;
  PlistNode *node = gFreeNodes;
  gFreeNodes = node->Sibling;
  node->Sibling = nullptr;
  node->Kind = kind;
  return node;
}

void ReleasePlistNode(PlistNode *node) {
  if (!node) return;
  __builtin_memset(node, 0, sizeof(*node));
  node->Sibling = gFreeNodes;
  gFreeNodes = node;
}

UINTN PlistFreeNodeCount() {
  UINTN count = 0;
  for (PlistNode *n = gFreeNodes; n; n = n->Sibling) count++;
  return count;
}

const CHAR8 *InternPlistSymbol(const CHAR8 *text) {
  if (!text) text = "";
  PlistSymbol *symbol = FindSymbol(text, nullptr);
  if (!symbol) {
    UINTN length = StringLength(text);
    symbol = static_cast<PlistSymbol *>(AllocateTrackedPool(length + 17));
    if (!symbol) FatalError("NULL symbol!");
    symbol->References = 0;
    __builtin_memcpy(SymbolText(symbol), text, length + 1);
    symbol->Next = gSymbols;
    gSymbols = symbol;
  }
  symbol->References++;
  return SymbolText(symbol);
}

void ReleasePlistSymbol(const CHAR8 *text) {
  if (!text) return;
  PlistSymbol *previous = nullptr;
  PlistSymbol *symbol = FindSymbol(text, &previous);
  // Only records of the list are released, so a text that was never interned cannot be freed by mistake.
  if (!symbol || SymbolText(symbol) != text) return;
  if (symbol->References > 1) {
    symbol->References--;
    return;
  }
  if (previous)
    previous->Next = symbol->Next;
  else
    gSymbols = symbol->Next;
  FreeTrackedPool(symbol);
}

UINT64 PlistSymbolReferences(const CHAR8 *text) {
  if (!text) return 0;
  PlistSymbol *symbol = FindSymbol(text, nullptr);
  return symbol ? symbol->References : 0;
}

void FreePlistNode(PlistNode *node) {
  // Iterative, so that a deep tree cannot exhaust the stack: a node's children are spliced in front of its
  // following siblings before the node goes, which visits every node once.
  while (node) {
    if (node->Child) {
      PlistNode *last = node->Child;
      while (last->Sibling) last = last->Sibling;
      last->Sibling = node->Sibling;
      node->Sibling = node->Child;
      node->Child = nullptr;
    }
    PlistNode *next = node->Sibling;
    if (node->Kind == kPlistString) ReleasePlistSymbol(node->Text);
    if (node->Data) FreeTrackedPool(node->Data);
    ReleasePlistNode(node);
    node = next;
  }
}

void PlistForgetStorage() {
  gFreeNodes = nullptr;
  gSymbols = nullptr;
}
