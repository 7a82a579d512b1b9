#include "adblock/filter.h"

#include <cstdint>

#include "common/log.h"

void key_vector::reserve(size_t buckets, size_t rules, size_t text) {
  // Positions are 32 bits: far beyond any rule list the loaders accept.
  QM_FATAL_CHECK(rules <= UINT32_MAX && text <= UINT32_MAX);
  heads_.reserve(buckets + 1);
  rules_.reserve(rules);
  text_.reserve(text);
}

void key_vector::add_bucket(std::string_view key, std::span<adblock_rule *const> rules) {
  QM_FATAL_CHECK(text_.size() + key.size() <= UINT32_MAX &&
                 rules_.size() + rules.size() <= UINT32_MAX);
  heads_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(rules_.size())});
  text_.insert(text_.end(), key.begin(), key.end());
  rules_.insert(rules_.end(), rules.begin(), rules.end());
}

void key_vector::finish() {
  if (heads_.empty()) return;
  heads_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(rules_.size())});
}
