/*
 * Answers queries on a parsed tree by walking sibling chains from the first child, so the cost
 * grows with the entries passed. The dictionary lookups all go through PlistDictGet. Nodes and
 * strings returned still belong to the tree and last only as long as it does, while serialized
 * text is a new allocation.
 */
#include "lib/plist.h"
#include "lib/string_utils.h"

PlistNode *PlistDictGet(const PlistNode *dict, const CHAR8 *name) {
  if (!dict || !name || dict->Kind != kPlistDict) return nullptr;
  for (const PlistNode *entry = dict->Child; entry; entry = entry->Sibling) {
    // Anything but a named key in a dict is passed over.
    if (entry->Kind != kPlistKey || !entry->Text) continue;
    // The first match ends the search even when it has no value, so a later duplicate is not
    // consulted.
    if (StringCompare(entry->Text, name) == 0) return entry->Child;
  }
  return nullptr;
}

PlistNode *PlistDictGetOfKind(const PlistNode *dict, const CHAR8 *name, UINT64 kind) {
  PlistNode *value = PlistDictGet(dict, name);
  return value && value->Kind == kind ? value : nullptr;
}

const CHAR8 *PlistDictGetString(const PlistNode *dict, const CHAR8 *name) {
  PlistNode *value = PlistDictGetOfKind(dict, name, kPlistString);
  return value ? value->Text : nullptr;
}

CHAR8 *PlistDictGetSerialized(const PlistNode *dict, const CHAR8 *name) {
  PlistNode *value = PlistDictGet(dict, name);
  if (!value) return nullptr;
  // Only the value itself: the writer would otherwise follow its sibling chain.
  PlistNode alone = *value;
  // The shallow copy shares its child and text with the tree, so it must not be freed as a node.
  alone.Sibling = nullptr;
  return SerializePlist(&alone);
}

UINTN PlistArrayCount(const PlistNode *array) {
  if (!array || array->Kind != kPlistArray) return 0;
  UINTN count = 0;
  for (const PlistNode *element = array->Child; element; element = element->Sibling) count++;
  return count;
}

PlistNode *PlistArrayGet(const PlistNode *array, UINTN index) {
  if (!array || array->Kind != kPlistArray) return nullptr;
  PlistNode *element = array->Child;
  while (element && index--) element = element->Sibling;
  return element;
}
