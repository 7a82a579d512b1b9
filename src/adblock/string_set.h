// Map from strings to 32-bit values (the "domain=" sets of rules and the
// option names of the rule parser). Keys are private copies; lookup is exact
// and case-sensitive. Open addressing over a power of two of slots with
// quadratic probing; the table grows before it is 77% full.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/c_ptr.h"

class string_set {
 public:
  // Inserts `key` or, when present, replaces its value.
  void put(std::string_view key, int32_t value);
  // The value stored for `key`, or null.
  const int32_t *find(std::string_view key) const;
  // The same with the key's hash() computed beforehand.
  const int32_t *find(std::string_view key, uint32_t key_hash) const;
  static uint32_t hash(std::string_view key);
  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Keys whose value is not 0 (a rule's included domains, beside its
  // excluded ones).
  uint32_t nonzero() const { return nonzero_; }

  template <typename Fn>
  void for_each(Fn &&fn) const {
    for (const slot &s : slots_) {
      if (s.key) fn(std::string_view(s.key.get(), s.length), s.value);
    }
  }

 private:
  struct slot {
    malloc_ptr<char> key;  // null when the slot is empty
    uint32_t length = 0;
    int32_t value = 0;
  };
  static constexpr uint32_t MIN_SLOTS = 4;
  static constexpr double MAX_LOAD = 0.77;

  // Index of the slot holding `key`, or of the empty slot where it belongs.
  uint32_t probe(std::string_view key, uint32_t h) const;
  void grow(uint32_t slots);

  std::vector<slot> slots_;
  uint32_t size_ = 0;
  uint32_t nonzero_ = 0;
  uint32_t upper_bound_ = 0;
};
