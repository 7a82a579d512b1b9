#include "adblock/fast_index.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "adblock/decision.h"
#include "adblock/elemhide.h"
#include "adblock/index.h"
#include "adblock/quick_match.h"
#include "quillmere/log.h"

namespace {

// Keyless lists shorter than this are walked whole: an index would not pay.
constexpr size_t MIN_INDEXED_KEYLESS = 16;

inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

uint32_t table_size_for(size_t entries) {
  uint32_t n = 16;
  while (n < entries + entries / 4) n <<= 1;
  return n;
}

inline bool bloom_test(const std::vector<uint64_t> &bloom, uint32_t mask, uint64_t h) {
  return (bloom[(h & mask) >> 6] >> (h & 63)) & 1;
}
inline void bloom_set(std::vector<uint64_t> *bloom, uint32_t mask, uint64_t h) {
  (*bloom)[(h & mask) >> 6] |= uint64_t{1} << (h & 63);
}

// FNV-1a over the lower-cased bytes, one step per byte so that every prefix of
// a subject has its hash on the way.
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
inline uint64_t fnv_step(uint64_t h, unsigned char c) { return (h ^ lower(c)) * FNV_PRIME; }

uint64_t key_hash(std::string_view key) {
  uint64_t h = FNV_OFFSET;
  for (unsigned char c : key) h = fnv_step(h, c);
  return h;
}

bool key_equal(std::string_view key, std::string_view prefix) {
  return key.size() == prefix.size() && key_compare(key, prefix) == 0;
}

// Key vectors are numbered kind * 4 + vector index; a bucket found for a
// request is noted as (vector number << BUCKET_BITS) | bucket index.
constexpr int VECTOR_COUNT = KIND_COUNT * 4;
constexpr uint32_t BUCKET_BITS = 26;
constexpr uint32_t BUCKET_MASK = (1u << BUCKET_BITS) - 1;
constexpr uint32_t MAX_RUN = 255;

inline uint32_t vector_id(int kind, int index) { return static_cast<uint32_t>(kind * 4 + index); }

// Every key of the suffix (or the prefix) vectors of one half, by the hash of
// its lower-cased text. A slot leads to the runs of buckets with that hash,
// one run per vector (buckets whose keys are equal ignoring case lie side by
// side in their sorted vector).
struct key_table {
  struct slot {
    uint32_t tag = 0;
    uint32_t begin = 0;  // 1 + index of its first run; 0 empty
  };
  // vector(5) | count(8) | first bucket(26) | last run of its slot(1)
  static uint64_t run(uint32_t vid, uint32_t count, uint32_t first, bool last) {
    return (uint64_t{vid} << 35) | (uint64_t{count} << 27) | (uint64_t{first} << 1) |
           (last ? 1 : 0);
  }

  std::vector<slot> slots;
  std::vector<uint64_t> runs;
  std::vector<uint64_t> bloom;
  uint32_t mask = 0;
  uint32_t bloom_mask = 0;
  const std::vector<key_bucket> *vectors[VECTOR_COUNT] = {};

  void build(const std::vector<key_bucket> *const *vecs, int parity) {
    struct pending {
      uint64_t hash;
      uint32_t vid;
      uint32_t first;
      uint32_t count;
    };
    std::vector<pending> all;
    for (int vid = 0; vid < VECTOR_COUNT; vid++) {
      if (vid % 2 != parity || vecs[vid] == nullptr) continue;
      vectors[vid] = vecs[vid];
      const std::vector<key_bucket> &b = *vecs[vid];
      QM_FATAL_CHECK(b.size() <= BUCKET_MASK);
      for (size_t i = 0; i < b.size();) {
        size_t j = i + 1;
        while (j < b.size() && j - i < MAX_RUN &&
               key_compare(b[i].key.view(), b[j].key.view()) == 0) {
          j++;
        }
        all.push_back({key_hash(b[i].key.view()), static_cast<uint32_t>(vid),
                       static_cast<uint32_t>(i), static_cast<uint32_t>(j - i)});
        i = j;
      }
    }
    std::sort(all.begin(), all.end(), [](const pending &a, const pending &b) {
      if (a.hash != b.hash) return a.hash < b.hash;
      if (a.vid != b.vid) return a.vid < b.vid;
      return a.first < b.first;
    });
    size_t distinct = 0;
    for (size_t i = 0; i < all.size(); i++) distinct += i == 0 || all[i].hash != all[i - 1].hash;
    const uint32_t size = table_size_for(distinct);
    mask = size - 1;
    slots.assign(size, slot{});
    bloom_mask = size * 8 - 1;
    bloom.assign(size * 8 / 64, 0);
    runs.reserve(all.size());
    for (size_t i = 0; i < all.size();) {
      size_t j = i;
      const uint64_t h = all[i].hash;
      const uint32_t begin = static_cast<uint32_t>(runs.size());
      for (; j < all.size() && all[j].hash == h; j++) {
        const bool last = j + 1 == all.size() || all[j + 1].hash != h;
        runs.push_back(run(all[j].vid, all[j].count, all[j].first, last));
      }
      bloom_set(&bloom, bloom_mask, h);
      uint32_t at = static_cast<uint32_t>(h >> 32) & mask;
      while (slots[at].begin != 0) at = (at + 1) & mask;
      slots[at] = {static_cast<uint32_t>(h >> 32), begin + 1};
      i = j;
    }
  }

  // Notes every bucket whose key is a prefix of the subject ignoring case, in
  // ascending key order per vector (the order of traverse_buckets). False
  // when more than `capacity` buckets were found.
  bool traverse(std::string_view subject, uint32_t *hits, int32_t *count, int32_t capacity) const {
    if (slots.empty()) return true;
    uint64_t h = FNV_OFFSET;
    for (size_t i = 0;; i++) {
      if (bloom_test(bloom, bloom_mask, h)) {
        const uint32_t tag = static_cast<uint32_t>(h >> 32);
        for (uint32_t at = tag & mask; slots[at].begin != 0; at = (at + 1) & mask) {
          if (slots[at].tag != tag) continue;
          const std::string_view prefix = subject.substr(0, i);
          for (size_t r = slots[at].begin - 1;; r++) {
            const uint64_t e = runs[r];
            const uint32_t vid = static_cast<uint32_t>(e >> 35);
            const uint32_t n = static_cast<uint32_t>(e >> 27) & 0xff;
            const uint32_t first = static_cast<uint32_t>(e >> 1) & BUCKET_MASK;
            if (key_equal((*vectors[vid])[first].key.view(), prefix)) {
              if (*count + static_cast<int32_t>(n) > capacity) return false;
              for (uint32_t k = 0; k < n; k++)
                hits[(*count)++] = (vid << BUCKET_BITS) | (first + k);
            }
            if (e & 1) break;
          }
        }
      }
      if (i == subject.size()) return true;
      h = fnv_step(h, static_cast<unsigned char>(subject[i]));
    }
  }
};

// Keyless lists of one row: the rules of regex_only, then those of
// option_rules, numbered in that order. Each rule with a literal of at least
// QUICK_GRAM bytes that every match contains is filed under one such piece of
// it (the one fewest rules share); the others are candidates always.
struct gram_index {
  struct slot {
    uint32_t gram = 0;
    uint32_t offset = 0;
    uint32_t count = 0;  // 0: empty
  };
  std::vector<slot> slots;
  std::vector<uint32_t> postings;
  std::vector<uint64_t> bloom;
  std::vector<uint32_t> always;
  uint32_t mask = 0;
  uint32_t bloom_mask = 0;

  static uint64_t hash(uint32_t g) { return g * 0x9E3779B97F4A7C15ull; }

  void build(const std::vector<const adblock_rule *> &rules) {
    std::vector<std::vector<uint32_t>> grams(rules.size());
    std::unordered_map<uint32_t, uint32_t> frequency;
    for (size_t i = 0; i < rules.size(); i++) {
      quick_for_each_literal(rules[i]->quick, [&](std::string_view lit) {
        for (size_t k = 0; k + QUICK_GRAM <= lit.size(); k++) {
          grams[i].push_back(gram_of(lit.data() + k));
        }
      });
      std::sort(grams[i].begin(), grams[i].end());
      grams[i].erase(std::unique(grams[i].begin(), grams[i].end()), grams[i].end());
      for (uint32_t g : grams[i]) frequency[g]++;
    }
    std::unordered_map<uint32_t, std::vector<uint32_t>> lists;
    for (size_t i = 0; i < rules.size(); i++) {
      if (grams[i].empty()) {
        always.push_back(static_cast<uint32_t>(i));
        continue;
      }
      uint32_t best = grams[i][0];
      for (uint32_t g : grams[i]) {
        if (frequency[g] < frequency[best]) best = g;
      }
      lists[best].push_back(static_cast<uint32_t>(i));
    }
    const uint32_t size = table_size_for(lists.size());
    mask = size - 1;
    slots.assign(size, slot{});
    bloom_mask = size * 16 - 1;
    bloom.assign(size * 16 / 64, 0);
    for (auto &[g, list] : lists) {
      const uint64_t h = hash(g);
      bloom_set(&bloom, bloom_mask, h);
      uint32_t at = static_cast<uint32_t>(h >> 32) & mask;
      while (slots[at].count != 0) at = (at + 1) & mask;
      slots[at] = {g, static_cast<uint32_t>(postings.size()), static_cast<uint32_t>(list.size())};
      postings.insert(postings.end(), list.begin(), list.end());
    }
    postings.shrink_to_fit();
    always.shrink_to_fit();
  }

  // Numbers of the rules whose piece occurs in the subject, and of those
  // without one, ascending and without repeats.
  void candidates(std::string_view subject, std::vector<uint32_t> *out) const {
    out->assign(always.begin(), always.end());
    for (size_t i = 0; i + QUICK_GRAM <= subject.size(); i++) {
      const uint32_t g = gram_of(subject.data() + i);
      const uint64_t h = hash(g);
      if (!bloom_test(bloom, bloom_mask, h)) continue;
      for (uint32_t at = static_cast<uint32_t>(h >> 32) & mask; slots[at].count != 0;
           at = (at + 1) & mask) {
        if (slots[at].gram != g) continue;
        const uint32_t *p = postings.data() + slots[at].offset;
        out->insert(out->end(), p, p + slots[at].count);
        break;
      }
    }
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
  }
};

struct row_index {
  std::vector<const adblock_rule *> keyless;  // regex_only[r] then option_rules[r]
  gram_index grams;
  bool indexed = false;
};

// Gives each rule the subject gram bit of the piece of its literals whose bit
// the fewest rules share.
void choose_gram_bits(adblock_filter *filter) {
  std::vector<uint32_t> popularity(SUBJECT_GRAM_BITS, 0);
  const auto for_each_bit = [](const quick_pattern &q, auto &&fn) {
    quick_for_each_literal(q, [&](std::string_view lit) {
      for (size_t k = 0; k + QUICK_GRAM <= lit.size(); k++) {
        fn(subject_gram_bit(gram_of(lit.data() + k)));
      }
    });
  };
  for (const auto &rule : filter->rules) {
    for_each_bit(rule->quick, [&](uint32_t bit) { popularity[bit]++; });
  }
  for (const auto &rule : filter->rules) {
    uint32_t best = SUBJECT_GRAM_BITS;
    for_each_bit(rule->quick, [&](uint32_t bit) {
      if (best == SUBJECT_GRAM_BITS || popularity[bit] < popularity[best]) best = bit;
    });
    rule->quick.gram_bit = best == SUBJECT_GRAM_BITS ? 0 : static_cast<uint16_t>(best + 1);
  }
}

}  // namespace

struct group_fast_index {
  row_index rows[2];
};

struct filter_fast_index {
  key_table suffix[2];  // per half: the vectors of suffix keys (odd numbers)
  key_table prefix[2];  // and of prefix keys (even numbers)
};

void group_fast_index_deleter::operator()(group_fast_index *p) const {
  std::unique_ptr<group_fast_index> owner(p);
}
void filter_fast_index_deleter::operator()(filter_fast_index *p) const {
  std::unique_ptr<filter_fast_index> owner(p);
}

void fast_index_build(adblock_filter *filter) {
  choose_gram_bits(filter);
  auto index = std::unique_ptr<filter_fast_index, filter_fast_index_deleter>(new filter_fast_index);
  for (int half = 0; half < 2; half++) {
    const std::vector<key_bucket> *vecs[VECTOR_COUNT] = {};
    for (int kind = 0; kind < KIND_COUNT; kind++) {
      if (kind == KIND_HTTPS_HOSTS) continue;
      for (int i = 0; i < 4; i++) vecs[vector_id(kind, i)] = &filter->groups[half][kind].keys[i];
    }
    index->suffix[half].build(vecs, 1);
    index->prefix[half].build(vecs, 0);

    for (int kind = 0; kind < KIND_COUNT; kind++) {
      rule_group &g = filter->groups[half][kind];
      if (kind == KIND_ELEMHIDE || kind == KIND_HTTPS_HOSTS) continue;
      auto fast = std::unique_ptr<group_fast_index, group_fast_index_deleter>(new group_fast_index);
      for (int r = 0; r < 2; r++) {
        row_index &ri = fast->rows[r];
        ri.keyless.assign(g.regex_only[r].begin(), g.regex_only[r].end());
        ri.keyless.insert(ri.keyless.end(), g.option_rules[r].begin(), g.option_rules[r].end());
        if (ri.keyless.size() >= MIN_INDEXED_KEYLESS) {
          ri.grams.build(ri.keyless);
          ri.indexed = true;
        }
      }
      g.fast = std::move(fast);
    }
  }
  filter->fast = std::move(index);
}

namespace {

// The buckets of the request's half whose keys are prefixes of its host
// (suffix vectors, by host_rev) and of its reversed host (prefix vectors, by
// host); false when there were more than the request can note.
bool request_key_hits(const adblock_filter *filter, adblock_request *request) {
  if (request->key_hits_of != filter) {
    request->key_hits_of = filter;
    request->key_hit_count = 0;
    const int half = request->is_https ? 1 : 0;
    const bool fits =
        filter->fast->suffix[half].traverse(request->host_rev.view(), request->key_hits,
                                            &request->key_hit_count, REQUEST_KEY_HITS) &&
        filter->fast->prefix[half].traverse(request->host.view(), request->key_hits,
                                            &request->key_hit_count, REQUEST_KEY_HITS);
    if (!fits) request->key_hit_count = -1;
  }
  return request->key_hit_count >= 0;
}

}  // namespace

int fast_match_group(const rule_group *group, adblock_request *request, int row) {
  bool applied = false;
  const auto visit = [&](const key_bucket &bucket) {
    for (const adblock_rule *rule : bucket.rules) {
      if (!rule_applies(rule, request)) continue;
      if (rule_found(group, request, rule, row, true)) return true;
      applied = true;
    }
    return false;
  };
  if (request_key_hits(request->filter, request)) {
    for (int index : {2 * row + 1, 2 * row}) {
      const uint32_t vid = vector_id(group->kind, index);
      const std::vector<key_bucket> &buckets = group->keys[index];
      for (int32_t i = 0; i < request->key_hit_count; i++) {
        const uint32_t hit = request->key_hits[i];
        if ((hit >> BUCKET_BITS) == vid && visit(buckets[hit & BUCKET_MASK])) return 1;
      }
    }
  } else {
    if (traverse_buckets(group->keys[2 * row + 1], request->host_rev.view(), visit)) return 1;
    if (traverse_buckets(group->keys[2 * row], request->host.view(), visit)) return 1;
  }

  const row_index &ri = group->fast->rows[row];
  const std::string_view subject = request_subject(request);
  const quick_subject quick = request_quick_subject(request);
  const size_t plain_count = group->regex_only[row].size();
  const auto try_keyless = [&](size_t i) {
    const adblock_rule *rule = ri.keyless[i];
    if (i < plain_count) {
      if (!quick_may_match(rule->quick, quick)) return false;
      const re_code *code = rule->regex.get(rule);
      QM_FATAL_CHECK(code != nullptr);
      if (!re_is_match(code, subject.data(), static_cast<int>(subject.size()), -1,
                       RE_SOURCE_KEYLESS)) {
        return false;
      }
      request->match_flags |= MATCH_PLAIN;
      request->line = -1;
      return true;
    }
    if (!rule_applies(rule, request)) return false;
    if (rule_found(group, request, rule, row, false)) return true;
    applied = true;
    return false;
  };
  if (ri.indexed) {
    thread_local std::vector<uint32_t> hits;
    ri.grams.candidates(subject, &hits);
    for (uint32_t i : hits) {
      if (try_keyless(i)) return 1;
    }
  } else {
    for (size_t i = 0; i < ri.keyless.size(); i++) {
      if (try_keyless(i)) return 1;
    }
  }
  return applied ? 1 : 0;
}

bool fast_css_build(const adblock_filter *filter, adblock_request *request) {
  if (!request_key_hits(filter, request)) return false;
  request->css.clear();
  request->css_run = 0;
  const std::string_view rev = request->host_rev.view();
  const size_t first_dot = rev.find('.');
  if (first_dot == std::string_view::npos) return true;

  // The candidates of request_css_build: the host's suffixes of two labels or
  // more, that is the reversed host up to each dot after the first, and whole.
  const auto candidate = [&](size_t length) {
    return length == rev.size() || (length > first_dot && rev[length] == '.');
  };
  const uint32_t vid = vector_id(KIND_ELEMHIDE, 1);
  const std::vector<key_bucket> &buckets =
      filter->groups[request->is_https ? 1 : 0][KIND_ELEMHIDE].keys[1];
  for (int32_t i = 0; i < request->key_hit_count; i++) {
    const uint32_t hit = request->key_hits[i];
    if ((hit >> BUCKET_BITS) != vid) continue;
    const key_bucket &bucket = buckets[hit & BUCKET_MASK];
    if (!candidate(bucket.key.l)) continue;
    const bool whole = bucket.key.l == rev.size();
    for (const adblock_rule *rule : bucket.rules) {
      if (!css_bucket_rule(rule, request, whole)) break;
    }
  }
  if (request->css.l > 0) css_sheet_close(&request->css, &request->css_run);
  return true;
}
