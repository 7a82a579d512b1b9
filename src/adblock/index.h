// The filter: rules filed under literal keys of their patterns, finished into
// sorted buckets, and the lookups over them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "adblock/rule.h"
#include "common/ks_string.h"

struct key_entry {
  ks_string key;
  adblock_rule *rule = nullptr;
};

struct key_bucket {
  ks_string key;
  // The bucket's rules, in the storage of its group (bucket_rules).
  std::span<adblock_rule *const> rules;
};

// Entries filed while loading; consumed by adblock_filter_finish.
struct index_builder {
  std::vector<key_entry> entries[4];
  std::vector<adblock_rule *> keyless[2];
};

struct group_fast_index;
struct group_fast_index_deleter {
  void operator()(group_fast_index *p) const;
};
struct filter_fast_index;
struct filter_fast_index_deleter {
  void operator()(filter_fast_index *p) const;
};

// Vectors of keys: [0] prefix keys of exception rules, [1] their suffix keys,
// [2] and [3] the same for blocking rules. Row r (0 exception, 1 blocking)
// uses vectors 2r and 2r+1.
struct rule_group {
  std::vector<key_bucket> keys[4];
  std::vector<adblock_rule *> bucket_rules[4];  // storage of the buckets' rules
  std::vector<adblock_rule *> option_rules[2];
  // Keyless rules without options, whose expressions are tried in order.
  std::vector<const adblock_rule *> regex_only[2];
  int32_t kind = 0;
  int32_t https = 0;
  std::unique_ptr<index_builder> builder;
  // Keyless lists of the indexed matcher (fast_index.h); null for groups it skips.
  std::unique_ptr<group_fast_index, group_fast_index_deleter> fast;
};

struct adblock_filter {
  std::vector<std::unique_ptr<adblock_rule>> rules;
  rule_group groups[2][KIND_COUNT];
  ks_string css;
  int32_t generic_count = 0;
  int32_t css_run = 0;
  int32_t finished = 0;
  // 1: decisions use the plain procedure only (the reference for the indexed
  // matcher, which gives the same decisions).
  int32_t reference = 0;
  // 1: the texts of URL rules stay until finishing (for tests that look at
  // them); by default they go once the rule is filed, so that their storage
  // is reused while loading instead of leaving holes behind.
  int32_t keep_texts = 0;
  // Keys of the indexed matcher, built by adblock_filter_finish.
  std::unique_ptr<filter_fast_index, filter_fast_index_deleter> fast;
};

// Key order: case-insensitive on the common length, then the shorter first.
int key_compare(std::string_view a, std::string_view b);

// Prefix and suffix key of a pattern or URL (both emptied first, unless the
// text begins with "/": then there are none and the buffers stay as they are).
void rule_keys(std::string_view text, ks_string *prefix_key, ks_string *suffix_key);

void adblock_rules_init(rule_group *group);
void adblock_rules_add_normal_index(rule_group *group, adblock_rule *rule);
void https_host_index_add(adblock_filter *filter, adblock_rule *rule);
// Takes an accepted rule: the filter's list, its group, the https host index.
void filter_accept_rule(adblock_filter *filter, std::unique_ptr<adblock_rule> rule);

// Traversals that visit this many buckets end in a fatal check.
inline constexpr int MAX_BUCKET_VISITS = 9999;
// Candidate suffixes of a host name beyond this end in a fatal check.
inline constexpr int MAX_HOST_CANDIDATES = 10000;

// Visits, in ascending key order, every bucket whose key is a case-insensitive
// prefix of `subject`; `visit` returns true to end the traversal. Returns true
// when the visitor ended it.
template <typename Visit>
bool traverse_buckets(const std::vector<key_bucket> &buckets, std::string_view subject,
                      Visit &&visit);

// Buckets whose key equals `key` case-insensitively, with the same length.
std::pair<size_t, size_t> buckets_equal_range(const std::vector<key_bucket> &buckets,
                                              std::string_view key);

// Reports `candidates` past MAX_HOST_CANDIDATES through the fatal check.
void host_candidates_check(int candidates);

// Visits the buckets of `buckets` filed under each suffix of two or more
// labels of a reversed host name, shortest first, ending with the whole name:
// `visit(bucket, whole)` returns true to end the walk. Returns true when the
// visitor ended it; a name without a "." has no candidate.
template <typename Visit>
bool visit_host_candidates(const std::vector<key_bucket> &buckets, std::string_view rev,
                           Visit &&visit) {
  size_t dot = rev.find('.');
  if (dot == std::string_view::npos) return false;
  for (int candidates = 1;; candidates++) {
    host_candidates_check(candidates);
    dot = rev.find('.', dot + 1);
    const bool whole = dot == std::string_view::npos;
    const auto [first, last] = buckets_equal_range(buckets, whole ? rev : rev.substr(0, dot));
    for (size_t b = first; b < last; b++) {
      if (visit(buckets[b], whole)) return true;
    }
    if (whole) return false;
  }
}

// --- implementation of the traversal ---

std::pair<size_t, size_t> buckets_prefix_range(const std::vector<key_bucket> &buckets,
                                               std::string_view subject, size_t length);
void bucket_visit_limit_reached();

template <typename Visit>
bool traverse_buckets(const std::vector<key_bucket> &buckets, std::string_view subject,
                      Visit &&visit) {
  if (buckets.empty()) return false;
  int visits = 0;
  for (size_t i = 0; i <= subject.size(); i++) {
    const auto [first, last] = buckets_prefix_range(buckets, subject, i);
    for (size_t b = first; b < last; b++) {
      if (++visits >= MAX_BUCKET_VISITS) bucket_visit_limit_reached();
      if (visit(buckets[b])) return true;
    }
  }
  return false;
}
