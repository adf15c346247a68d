// XML property lists: a forgiving tag-at-a-time reader that builds node trees over the document text, lookups on
// those trees, and a compact writer for handing dictionaries to the kernel.
//
// The reader knows only the property-list elements. A tag it does not know (a closing tag, a comment, the XML
// declaration, an element with attributes) yields no node and so ends the enclosing container.
#pragma once

#include "efi/types.h"

// PlistNode::Kind values.
constexpr UINT64 kPlistNone = 0;
constexpr UINT64 kPlistDict = 1;
constexpr UINT64 kPlistKey = 2;
constexpr UINT64 kPlistString = 3;
constexpr UINT64 kPlistInteger = 4;
constexpr UINT64 kPlistData = 5;
constexpr UINT64 kPlistDate = 6;
constexpr UINT64 kPlistFalse = 7;
constexpr UINT64 kPlistTrue = 8;
constexpr UINT64 kPlistArray = 9;

// A dict's elements are key nodes, each holding its value as its child; an array's elements are the values.
struct PlistNode {
  UINT64 Kind;
  const CHAR8 *Text;    // key or string: the interned text; else null
  INT64 Integer;
  UINT8 *Data;          // data: the decoded bytes (tracked); else null
  UINT64 DataLength;
  PlistNode *Child;     // dict or array: first element; key: its value
  PlistNode *Sibling;   // next element of the same container
};
static_assert(sizeof(PlistNode) == 56);

// Nodes come from blocks of this many, allocated (tracked) whenever the free list is empty; blocks stay.
constexpr UINTN kPlistNodesPerBlock = 4096;
// Containers and key values nest at most this deep; a deeper document is refused rather than risk the stack.
constexpr UINTN kPlistMaxDepth = 64;
// The writer leaves out chains nested deeper than this.
constexpr UINTN kPlistSerializeMaxDepth = 17;

// Parses the document text[0, length) in place (NULs are written into it; a NUL byte also ends the text) and
// returns the first top-level dict in *root; values before it are freed, nothing after it is read. Keys and
// strings are interned, so the text may be freed once this returns.
//   EFI_SUCCESS            *root is the dict
//   EFI_NOT_FOUND          no dict, a malformed document (missing closing tag, tag without ">"), a document
//                          nested deeper than kPlistMaxDepth, or no memory for a node block; *root is null
//   EFI_INVALID_PARAMETER  text or root is null
EFI_STATUS ParsePlist(CHAR8 *text, UINTN length, PlistNode **root);

// Reads one element at text[0, length): the bytes consumed, with *node the element or null when the tag
// yields none; -1 on failure (nothing is left allocated).
INTN ParsePlistElement(CHAR8 *text, UINTN length, PlistNode **node);

// Frees the node, its child tree and its following siblings. A string gives back one reference of its text;
// a key's text stays interned. Null is ignored.
void FreePlistNode(PlistNode *node);

// The value of the first key with exactly that name; null when there is none, when it has no value, or when
// dict is not a dict.
PlistNode *PlistDictGet(const PlistNode *dict, const CHAR8 *name);
// PlistDictGet when the value is of that kind, else null: a value of the wrong kind counts as absent.
PlistNode *PlistDictGetOfKind(const PlistNode *dict, const CHAR8 *name, UINT64 kind);
// The text of a string value, else null.
const CHAR8 *PlistDictGetString(const PlistNode *dict, const CHAR8 *name);
// SerializePlist of the key's value alone (not its siblings); null when absent or out of memory.
CHAR8 *PlistDictGetSerialized(const PlistNode *dict, const CHAR8 *name);
// Elements of an array; 0 for anything else.
UINTN PlistArrayCount(const PlistNode *array);
// The element at index (from 0), or null.
PlistNode *PlistArrayGet(const PlistNode *array, UINTN index);

// New tracked NUL-terminated XML text of the node and its following siblings, without line breaks; null when
// node is null or memory runs out. Free it with FreeTrackedPool.
CHAR8 *SerializePlist(const PlistNode *node);

// Replaces "&#NNN;" (value modulo 256) and "&amp;", "&gt;", "&lt;", "&apos;", "&quot;" in place in the
// NUL-terminated text; any other reference stays as it is.
void UnescapeXmlText(CHAR8 *text);

// True when text is exactly 36 characters with "-" at offsets 8, 13, 18 and 23; out then holds the 16 bytes in
// the order written (a character that is no hexadecimal digit counts as 0). out is untouched otherwise.
bool ParseUuidText(const CHAR8 *text, UINT8 *out);

// Forgets the node free list and every interned text without freeing them: for after FreeAllTracked has given
// their memory back (the failure exit, or a test that starts a fresh machine).
void PlistForgetStorage();
