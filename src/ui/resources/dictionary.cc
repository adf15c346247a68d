#include "ui/resources/dictionary.h"

#include "lib/pool.h"
#include "lib/string_utils.h"
#include "lib/ui_error_log.h"

namespace {

UINT32 Get16(const CHAR8 *p) {
  return static_cast<UINT32>(static_cast<UINT8>(p[0])) | (static_cast<UINT32>(static_cast<UINT8>(p[1])) << 8);
}

// The tail byte enters the hash sign-extended, as the published algorithm reads it through a signed char.
UINT32 SignedByte(CHAR8 c) { return static_cast<UINT32>(static_cast<INT32>(static_cast<INT8>(c))); }

}  // namespace

UINT32 SuperFastHash(const CHAR8 *data, UINT32 length) {
  if (!data || length == 0) return 0;
  UINT32 hash = length;
  UINT32 rem = length & 3;
  for (UINT32 blocks = length >> 2; blocks > 0; blocks--) {
    hash += Get16(data);
    UINT32 tmp = (Get16(data + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    data += 4;
    hash += hash >> 11;
  }
  switch (rem) {
    case 3:
      hash += Get16(data);
      hash ^= hash << 16;
      hash ^= SignedByte(data[2]) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Get16(data);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += SignedByte(data[0]);
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

namespace {

UINT32 BucketOf(const Dictionary *dict, const CHAR8 *key) {
  return SuperFastHash(key, static_cast<UINT32>(StringLength(key))) % dict->bucketCount;
}

}  // namespace

Dictionary *DictionaryCreate(UINT32 bucketCount) {
  if (bucketCount == 0) bucketCount = 1;
  Dictionary *dict = static_cast<Dictionary *>(AllocateZeroPool(sizeof(Dictionary)));
  if (!dict) return nullptr;
  dict->map = static_cast<DictionaryBucket **>(AllocateZeroPool(sizeof(DictionaryBucket *) * bucketCount));
  if (!dict->map) {
    FreePoolIfAny(dict);
    return nullptr;
  }
  dict->bucketCount = bucketCount;
  return dict;
}

UINTN DictionarySetValueForKey(Dictionary *dict, const CHAR8 *key, VOID *value) {
  if (!key) return UI_ERROR_LOG("key is NULL");
  if (!dict) return UI_ERROR_LOG("dict is NULL");
  if (!dict->map) return UI_ERROR_LOG("dict->map is NULL");
  DictionaryBucket **slot = &dict->map[BucketOf(dict, key)];
  if (!*slot) {
    *slot = static_cast<DictionaryBucket *>(AllocateZeroPool(sizeof(DictionaryBucket)));
    if (!*slot) return UI_ERROR_LOG("out of memory for a bucket");
  }
  DictionaryBucket *bucket = *slot;
  DictionaryPair *pairs = static_cast<DictionaryPair *>(AllocatePoolUntracked(sizeof(DictionaryPair) * (bucket->count + 1)));
  if (!pairs) return UI_ERROR_LOG("out of memory for %d pairs", bucket->count + 1);
  if (bucket->count) __builtin_memcpy(pairs, bucket->pairs, sizeof(DictionaryPair) * bucket->count);
  pairs[bucket->count] = {value, key};
  FreePoolIfAny(bucket->pairs);
  bucket->pairs = pairs;
  bucket->count++;
  return 0;
}

VOID *DictionaryValueForKey(const Dictionary *dict, const CHAR8 *key) {
  if (!key) {
    UI_ERROR_LOG("key is NULL");
    return nullptr;
  }
  if (!dict) {
    UI_ERROR_LOG("dict is NULL");
    return nullptr;
  }
  if (!dict->map) {
    UI_ERROR_LOG("dict->map is NULL");
    return nullptr;
  }
  const DictionaryBucket *bucket = dict->map[BucketOf(dict, key)];
  if (!bucket) return nullptr;
  for (UINT32 i = 0; i < bucket->count; i++)
    if (StringCompare(bucket->pairs[i].key, key) == 0) return bucket->pairs[i].value;
  return nullptr;
}

VOID DictionaryRelease(Dictionary *dict) {
  if (!dict) return;
  if (dict->map) {
    for (UINT32 i = 0; i < dict->bucketCount; i++) {
      if (!dict->map[i]) continue;
      FreePoolIfAny(dict->map[i]->pairs);
      FreePoolIfAny(dict->map[i]);
    }
    FreePoolIfAny(dict->map);
  }
  FreePoolIfAny(dict);
}
