#include "lib/number_parse.h"
#include "lib/plist.h"
#include "lib/plist_base64.h"
#include "lib/plist_storage.h"
#include "lib/string_utils.h"

namespace {

// Every position handed around lies in [document start, End); End is never read.
struct Tag {
  CHAR8 *Open;   // the "<"
  CHAR8 *Name;   // the tag's text, NUL-terminated in place of its ">"
  CHAR8 *After;  // just past the ">"
};

// The next tag at or after pos. Fails when the text (its end, or a NUL) ends before a "<" or before the ">".
bool ReadTag(CHAR8 *pos, CHAR8 *end, Tag *tag) {
  while (pos < end && *pos && *pos != '<') pos++;
  if (pos == end || *pos != '<') return false;
  tag->Open = pos++;
  tag->Name = pos;
  while (pos < end && *pos && *pos != '>') pos++;
  if (pos == end || *pos != '>') return false;
  *pos = '\0';
  tag->After = pos + 1;
  return true;
}

// Reads tags from pos up to the closing tag of `name` and ends the content there with a NUL, so the element's
// text is a string in place. *after is the position past the closing tag.
bool FindClosingTag(CHAR8 *pos, CHAR8 *end, const CHAR8 *name, CHAR8 **content_end, CHAR8 **after) {
  Tag tag;
  while (ReadTag(pos, end, &tag)) {
    if (tag.Name[0] == '/' && StringCompare(tag.Name + 1, name) == 0) {
      *tag.Open = '\0';
      *content_end = tag.Open;
      *after = tag.After;
      return true;
    }
    pos = tag.After;
  }
  return false;
}

// Blanks and tabs, an optional "-", then decimal digits up to the end or a blank; anything else reads as 0.
// A value past 64 bits reads as all ones, as everywhere in the loader's number reading.
INT64 IntegerFromText(const CHAR8 *text) {
  while (*text == ' ' || *text == '\t') text++;
  const CHAR8 *digits = *text == '-' ? text + 1 : text;
  const CHAR8 *p = digits;
  while (*p >= '0' && *p <= '9') p++;
  if (p == digits || (*p && *p != ' ')) return 0;
  return static_cast<INT64>(ParseInteger(text, nullptr, 10));
}

bool TagIs(const CHAR8 *name, const CHAR8 *expected) { return StringCompare(name, expected) == 0; }

INTN ParseElementAt(CHAR8 *pos, CHAR8 *end, UINTN depth, PlistNode **node);

// Elements one after another until one yields no node; they become the container's children in order.
CHAR8 *ParseContainer(CHAR8 *pos, CHAR8 *end, UINTN depth, UINT64 kind, PlistNode **node) {
  PlistNode *first = nullptr;
  PlistNode *last = nullptr;
  for (;;) {
    PlistNode *element;
    INTN used = ParseElementAt(pos, end, depth + 1, &element);
    if (used < 0) {
      FreePlistNode(first);
      return nullptr;
    }
    pos += used;
    if (!element) break;
    if (last)
      last->Sibling = element;
    else
      first = element;
    last = element;
    // A key that found no value took the container's closing tag in its place: the container ends with it.
    if (element->Kind == kPlistKey && !element->Child) break;
  }
  PlistNode *container = AllocatePlistNode(kind);
  if (!container) {
    FreePlistNode(first);
    return nullptr;
  }
  container->Child = first;
  *node = container;
  return pos;
}

// The element's text up to its closing tag, unescaped and interned as a key or string node.
CHAR8 *ParseTextElement(CHAR8 *pos, CHAR8 *end, UINT64 kind, const CHAR8 *name, PlistNode **node) {
  CHAR8 *content_end;
  CHAR8 *after;
  if (!FindClosingTag(pos, end, name, &content_end, &after)) return nullptr;
  UnescapeXmlText(pos);
  PlistNode *text = AllocatePlistNode(kind);
  if (!text) return nullptr;
  text->Text = InternPlistSymbol(pos);
  *node = text;
  return after;
}

CHAR8 *ParseKey(CHAR8 *pos, CHAR8 *end, UINTN depth, PlistNode **node) {
  PlistNode *key = nullptr;
  CHAR8 *after = ParseTextElement(pos, end, kPlistKey, "key", &key);
  if (!after) return nullptr;
  PlistNode *value;
  INTN used = ParseElementAt(after, end, depth + 1, &value);
  if (used < 0) {
    FreePlistNode(key);
    return nullptr;
  }
  key->Child = value;
  *node = key;
  return after + used;
}

CHAR8 *ParseIntegerElement(CHAR8 *pos, CHAR8 *end, PlistNode **node) {
  CHAR8 *content_end;
  CHAR8 *after;
  if (!FindClosingTag(pos, end, "integer", &content_end, &after)) return nullptr;
  PlistNode *integer = AllocatePlistNode(kPlistInteger);
  if (!integer) return nullptr;
  integer->Integer = IntegerFromText(pos);
  *node = integer;
  return after;
}

CHAR8 *ParseData(CHAR8 *pos, CHAR8 *end, PlistNode **node) {
  CHAR8 *content_end;
  CHAR8 *after;
  if (!FindClosingTag(pos, end, "data", &content_end, &after)) return nullptr;
  PlistNode *data = AllocatePlistNode(kPlistData);
  if (!data) return nullptr;
  if (!DecodePlistBase64(pos, static_cast<UINTN>(content_end - pos), &data->Data, &data->DataLength)) {
    ReleasePlistNode(data);
    return nullptr;
  }
  *node = data;
  return after;
}

CHAR8 *ParseDate(CHAR8 *pos, CHAR8 *end, PlistNode **node) {
  CHAR8 *content_end;
  CHAR8 *after;
  if (!FindClosingTag(pos, end, "date", &content_end, &after)) return nullptr;
  *node = AllocatePlistNode(kPlistDate);
  return *node ? after : nullptr;
}

CHAR8 *LeafNode(CHAR8 *after, UINT64 kind, PlistNode **node) {
  *node = AllocatePlistNode(kind);
  return *node ? after : nullptr;
}

INTN ParseElementAt(CHAR8 *pos, CHAR8 *end, UINTN depth, PlistNode **node) {
  *node = nullptr;
  if (depth >= kPlistMaxDepth) return -1;
  Tag tag;
  if (!ReadTag(pos, end, &tag)) return -1;
  const CHAR8 *name = tag.Name;
  CHAR8 *after = tag.After;

  CHAR8 *next;
  if (StringCompareN(name, "plist ", 6) == 0)
    next = after;
  else if (TagIs(name, "dict"))
    next = ParseContainer(after, end, depth, kPlistDict, node);
  else if (TagIs(name, "dict/"))
    next = LeafNode(after, kPlistDict, node);
  else if (TagIs(name, "key"))
    next = ParseKey(after, end, depth, node);
  else if (TagIs(name, "string"))
    next = ParseTextElement(after, end, kPlistString, "string", node);
  else if (TagIs(name, "integer"))
    next = ParseIntegerElement(after, end, node);
  else if (TagIs(name, "data"))
    next = ParseData(after, end, node);
  else if (TagIs(name, "date"))
    next = ParseDate(after, end, node);
  else if (TagIs(name, "false/"))
    next = LeafNode(after, kPlistFalse, node);
  else if (TagIs(name, "true/"))
    next = LeafNode(after, kPlistTrue, node);
  else if (TagIs(name, "array"))
    next = ParseContainer(after, end, depth, kPlistArray, node);
  else if (TagIs(name, "array/"))
    next = LeafNode(after, kPlistArray, node);
  else
    next = after;  // closing tags, declarations, comments, elements with attributes: no node

  if (!next) {
    *node = nullptr;
    return -1;
  }
  return static_cast<INTN>(next - pos);
}

}  // namespace

INTN ParsePlistElement(CHAR8 *text, UINTN length, PlistNode **node) {
  if (!node) return -1;
  *node = nullptr;
  if (!text) return -1;
  return ParseElementAt(text, text + length, 0, node);
}

EFI_STATUS ParsePlist(CHAR8 *text, UINTN length, PlistNode **root) {
  if (!root) return EFI_INVALID_PARAMETER;
  *root = nullptr;
  if (!text) return EFI_INVALID_PARAMETER;
  CHAR8 *pos = text;
  CHAR8 *end = text + length;
  // Every element consumes at least its tag, so this ends when the tags run out.
  for (;;) {
    PlistNode *node;
    INTN used = ParseElementAt(pos, end, 0, &node);
    if (used < 0) return EFI_NOT_FOUND;
    pos += used;
    if (node && node->Kind == kPlistDict) {
      *root = node;
      return EFI_SUCCESS;
    }
    FreePlistNode(node);
  }
}
