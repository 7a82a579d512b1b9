#include "common/hashmap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log.h"

namespace {

// 2^31: the largest power of two a 32-bit bucket count holds.
constexpr uint32_t HASHMAP_MAX_BUCKETS = 0x80000000u;

malloc_ptr<hashmap_entry *[]> new_buckets(uint32_t count) {
  return malloc_ptr<hashmap_entry *[]>(
      static_cast<hashmap_entry **>(calloc(count, sizeof(hashmap_entry *))));
}

uint32_t mixed_hash(const hashmap *map, const void *key) {
  uint32_t h = static_cast<uint32_t>(map->hash(key));
  h += ~(h << 9);
  h ^= h >> 14;
  h += h << 4;
  h ^= h >> 10;
  return h;
}

uint32_t bucket_index(uint32_t hash, uint32_t bucket_count) { return hash & (bucket_count - 1); }

bool entry_matches(const hashmap *map, const hashmap_entry *entry, const void *key, uint32_t hash) {
  if (entry->key == key) return true;
  return static_cast<uint32_t>(entry->hash) == hash && map->equals(entry->key, key);
}

void grow(hashmap *map) {
  if (map->bucket_count >= HASHMAP_MAX_BUCKETS) return;
  const uint32_t count = map->bucket_count * 2;
  auto buckets = new_buckets(count);
  if (!buckets) return;  // longer chains, still valid
  for (uint32_t i = 0; i < map->bucket_count; i++) {
    hashmap_entry *entry = map->buckets[i];
    while (entry != nullptr) {
      hashmap_entry *next = entry->next;
      const uint32_t index = bucket_index(static_cast<uint32_t>(entry->hash), count);
      entry->next = buckets[index];
      buckets[index] = entry;
      entry = next;
    }
  }
  map->buckets = std::move(buckets);
  map->bucket_count = count;
}

}  // namespace

hashmap::~hashmap() {
  if (!buckets) return;
  for (uint32_t i = 0; i < bucket_count; i++) {
    hashmap_entry *entry = buckets[i];
    while (entry != nullptr) {
      hashmap_entry *next = entry->next;
      free(entry);
      entry = next;
    }
  }
}

hashmap_ptr hashmapCreate(uint32_t initial_capacity, hashmap_hash_fn hash,
                          hashmap_equals_fn equals) {
  QM_ASSERT(hash != NULL, SRC_HASHMAP);
  QM_ASSERT(equals != NULL, SRC_HASHMAP);

  hashmap_ptr map(new (std::nothrow) hashmap);
  if (!map) return nullptr;

  // The smallest power of two above 4/3 of the capacity. Worked out in 64 bits
  // so that a huge capacity fails instead of wrapping to a small map.
  const uint64_t minimum = uint64_t{initial_capacity} * 4 / 3;
  uint64_t count = 1;
  while (count <= minimum) count <<= 1;
  if (count > HASHMAP_MAX_BUCKETS) return nullptr;

  map->buckets = new_buckets(static_cast<uint32_t>(count));
  if (!map->buckets) return nullptr;
  map->bucket_count = static_cast<uint32_t>(count);
  map->size = 0;
  map->hash = hash;
  map->equals = equals;
  return map;
}

hashmap_ptr hashmapCreateForStrings(uint32_t initial_capacity) {
  return hashmapCreate(initial_capacity, hashmapStrHash, hashmapStrEquals);
}

void *hashmapPut(hashmap *map, const void *key, void *value) {
  const uint32_t hash = mixed_hash(map, key);
  hashmap_entry **link = &map->buckets[bucket_index(hash, map->bucket_count)];
  for (; *link != nullptr; link = &(*link)->next) {
    hashmap_entry *entry = *link;
    if (entry_matches(map, entry, key, hash)) {
      void *old = entry->value;
      entry->value = value;
      return old;
    }
  }

  auto *entry = static_cast<hashmap_entry *>(malloc(sizeof(hashmap_entry)));
  if (entry == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  entry->key = key;
  entry->hash = static_cast<int32_t>(hash);
  entry->value = value;
  entry->next = nullptr;
  *link = entry;

  map->size++;
  if (uint64_t{map->size} > uint64_t{map->bucket_count} * 3 / 4) grow(map);
  return nullptr;
}

void *hashmapGet(hashmap *map, const void *key) {
  const uint32_t hash = mixed_hash(map, key);
  for (hashmap_entry *entry = map->buckets[bucket_index(hash, map->bucket_count)]; entry != nullptr;
       entry = entry->next) {
    if (entry_matches(map, entry, key, hash)) return entry->value;
  }
  return nullptr;
}

void hashmapLock(hashmap *map) { map->lock.lock(); }

void hashmapUnlock(hashmap *map) { map->lock.unlock(); }

int32_t hashmapHash(const void *bytes, size_t length) {
  const auto *p = static_cast<const signed char *>(bytes);
  uint32_t h = static_cast<uint32_t>(length);
  for (size_t i = 0; i < length; i++) h = h * 31 + static_cast<uint32_t>(p[i]);
  return static_cast<int32_t>(h);
}

int32_t hashmapStrHash(const void *key) {
  const auto *text = static_cast<const char *>(key);
  return hashmapHash(text, strlen(text));
}

bool hashmapStrEquals(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}
