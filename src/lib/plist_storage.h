// Node and text storage behind the property-list reader: nodes from a free list refilled a block at a time,
// and one interned record per distinct key or string text.
#pragma once

#include "efi/types.h"
#include "lib/plist.h"

// A zeroed node of that kind from the free list; null when no node block can be allocated.
PlistNode *AllocatePlistNode(UINT64 kind);
// Zeroes the node and puts it back on the free list (no child, sibling, text or data is touched).
void ReleasePlistNode(PlistNode *node);

// The interned copy of text, with one more reference. Running out of memory for a new record is fatal.
const CHAR8 *InternPlistSymbol(const CHAR8 *text);
// Drops one reference of an interned text; the record is freed when none is left.
void ReleasePlistSymbol(const CHAR8 *text);
// References held on the interned text equal to text; 0 when it is not interned.
UINT64 PlistSymbolReferences(const CHAR8 *text);
// Nodes waiting on the free list.
UINTN PlistFreeNodeCount();
