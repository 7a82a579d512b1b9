#include "adblock/filter.h"

#include <cstdint>

#include "common/log.h"

void key_vector::reserve_keys(size_t buckets, size_t text) {
  QM_FATAL_CHECK(text <= UINT32_MAX);
  heads_.reserve(buckets + 1);
  text_.reserve(text);
}

void key_vector::add_key(std::string_view key, uint32_t first) {
  QM_FATAL_CHECK(text_.size() + key.size() <= UINT32_MAX);
  heads_.push_back({static_cast<uint32_t>(text_.size()), first});
  text_.insert(text_.end(), key.begin(), key.end());
}

void key_vector::reserve_rules(const rule_list *list, size_t rules) {
  QM_FATAL_CHECK(rules <= UINT32_MAX);
  list_ = list;
  rules_.reserve(rules);
}

void key_vector::finish() {
  if (heads_.empty()) return;
  heads_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(rules_.size())});
}
