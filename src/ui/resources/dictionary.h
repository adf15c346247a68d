// The hashed index of the resource archives: 8-bit string keys to pointer values, in buckets chosen by
// SuperFastHash. Keys are not copied: they must outlive the dictionary (an archive's index points at the
// names inside the archive's own data).
#pragma once

#include "efi/types.h"

struct DictionaryPair {
  VOID *value;
  const CHAR8 *key;
};

struct DictionaryBucket {
  UINT32 count;
  DictionaryPair *pairs;
};

struct Dictionary {
  UINT32 bucketCount;
  DictionaryBucket **map;  // bucketCount slots; a slot stays null until a key lands in it
};

// Paul Hsieh's hash over length bytes; 0 for no data or a length of 0.
UINT32 SuperFastHash(const CHAR8 *data, UINT32 length);

// A new, empty dictionary; a bucket count of 0 is taken as 1. Null when memory runs out.
Dictionary *DictionaryCreate(UINT32 bucketCount);
// Appends the pair to the key's bucket (an existing equal key is kept and found first). 0, or 1 for a
// missing dictionary or key ("key is NULL") or when memory runs out.
UINTN DictionarySetValueForKey(Dictionary *dict, const CHAR8 *key, VOID *value);
// The value of the first pair whose key equals exactly, or null (a missing key, dictionary or table is logged).
VOID *DictionaryValueForKey(const Dictionary *dict, const CHAR8 *key);
// Frees the buckets, the table and the record; the keys and values stay their owners'. Null is ignored.
VOID DictionaryRelease(Dictionary *dict);
