/*
 * Sizes a key_vector's storage ahead of filling, then closes it once all key texts and rules are
 * in.
 */
#include "adblock/filter.h"

#include <cstdint>

#include "common/log.h"

void key_vector::reserve_buckets(size_t buckets) {
  QM_FATAL_CHECK(buckets < UINT32_MAX);
  heads_.reserve(buckets + 1);
}

void key_vector::reserve_text(size_t text) {
  // Positions are 32 bits: far beyond any rule list the loaders accept.
  QM_FATAL_CHECK(text <= UINT32_MAX);
  text_.reserve(text);
}

void key_vector::reserve_rules(const rule_list *list, size_t rules) {
  QM_FATAL_CHECK(rules <= UINT32_MAX);
  list_ = list;
  rules_.reserve(rules);
}

void key_vector::finish() {
  if (heads_.empty()) return;
  // Marks where the last bucket ends: 2 buckets make 3 heads, and size() gives 2.
  heads_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(rules_.size())});
}
