// Separate-chaining hash map from opaque keys to opaque values, with the
// caller's hash and equality, a mixing step over the caller's hash and
// power-of-two bucket counts that double at a load of 3/4.
//
// hashmapPut and hashmapGet take no lock: callers that share a map bracket
// every call with hashmapLock / hashmapUnlock. The map owns its buckets and
// entries; keys and values are neither copied nor freed, so a stored key must
// stay alive as long as the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/c_ptr.h"

struct hashmap_entry {
  const void *key;
  int32_t hash;  // mixed hash, kept so that growth never calls the hash function
  void *value;
  hashmap_entry *next;
};

using hashmap_hash_fn = int32_t (*)(const void *key);
using hashmap_equals_fn = bool (*)(const void *a, const void *b);

struct hashmap {
  malloc_ptr<hashmap_entry *[]> buckets;
  uint32_t bucket_count = 0;  // a power of two
  hashmap_hash_fn hash = nullptr;
  hashmap_equals_fn equals = nullptr;
  std::mutex lock;  // default attributes, not recursive
  uint32_t size = 0;

  hashmap() = default;
  ~hashmap();
  hashmap(const hashmap &) = delete;
  hashmap &operator=(const hashmap &) = delete;
};

using hashmap_ptr = std::unique_ptr<hashmap>;

// Null when memory ran out. A null hash or equals is a programming error.
hashmap_ptr hashmapCreate(uint32_t initial_capacity, hashmap_hash_fn hash,
                          hashmap_equals_fn equals);
hashmap_ptr hashmapCreateForStrings(uint32_t initial_capacity);

// Returns the value replaced under an equal key, else null. A failed entry
// allocation also returns null, with errno set to ENOMEM and nothing stored.
void *hashmapPut(hashmap *map, const void *key, void *value);
void *hashmapGet(hashmap *map, const void *key);

void hashmapLock(hashmap *map);
void hashmapUnlock(hashmap *map);

int32_t hashmapHash(const void *bytes, size_t length);
int32_t hashmapStrHash(const void *key);
bool hashmapStrEquals(const void *a, const void *b);
