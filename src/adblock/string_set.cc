/*
 * Keeps keys and values in one slot array: put and find both locate a key through probe, and grow
 * rehashes everything into a larger array. Pointers returned by find therefore last only until the
 * next put.
 */
#include "adblock/string_set.h"

#include <cmath>
#include <cstring>

uint32_t string_set::hash(std::string_view key) {
  uint32_t h = 0;
  for (unsigned char c : key) h = h * 31 + c;
  return h;
}

uint32_t string_set::probe(std::string_view key, uint32_t h) const {
  const uint32_t mask = static_cast<uint32_t>(slots_.size()) - 1;
  uint32_t i = h & mask;
  // Steps of 1, 2, 3... reach every slot of a power-of-two table: from slot 2 of 4 the order is 2,
  // 3, 1, 0. The loop ends because grow's bound keeps a slot empty.
  for (uint32_t step = 1;; step++) {
    const slot &s = slots_[i];
    if (!s.key) return i;
    if (s.length == key.size() && memcmp(s.key.get(), key.data(), key.size()) == 0) return i;
    i = (i + step) & mask;
  }
}

void string_set::grow(uint32_t slots) {
  std::vector<slot> old = std::move(slots_);
  slots_ = std::vector<slot>(slots);
  // 4 slots allow 3 keys, 8 allow 6.
  upper_bound_ = static_cast<uint32_t>(std::lround(slots * MAX_LOAD));
  for (slot &s : old) {
    if (!s.key) continue;
    const std::string_view key(s.key.get(), s.length);
    slots_[probe(key, hash(key))] = std::move(s);
  }
}

void string_set::put(std::string_view key, int32_t value) {
  if (slots_.empty()) grow(MIN_SLOTS);
  uint32_t h = hash(key);
  uint32_t i = probe(key, h);
  if (slots_[i].key) {
    if (slots_[i].value != 0) nonzero_--;
    if (value != 0) nonzero_++;
    slots_[i].value = value;
    return;
  }
  if (size_ + 1 > upper_bound_) {
    grow(static_cast<uint32_t>(slots_.size()) * 2);
    // Growing moved the keys, so the earlier index is stale.
    i = probe(key, h);
  }
  slot &s = slots_[i];
  s.key = malloc_array<char>(key.size() + 1);
  // Without memory the slot stays empty and the key is not added.
  if (!s.key) return;
  memcpy(s.key.get(), key.data(), key.size());
  s.key.get()[key.size()] = 0;
  s.length = static_cast<uint32_t>(key.size());
  s.value = value;
  size_++;
  if (value != 0) nonzero_++;
}

const int32_t *string_set::find(std::string_view key) const { return find(key, hash(key)); }

const int32_t *string_set::find(std::string_view key, uint32_t key_hash) const {
  if (slots_.empty()) return nullptr;
  const slot &s = slots_[probe(key, key_hash)];
  return s.key ? &s.value : nullptr;
}
