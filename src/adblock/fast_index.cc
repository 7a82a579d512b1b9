#include "adblock/fast_index.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "adblock/decision.h"
#include "adblock/elemhide.h"
#include "adblock/index.h"
#include "adblock/quick_match.h"
#include "common/log.h"

namespace {

// Keyless lists shorter than this are walked whole: an index would not pay.
constexpr size_t MIN_INDEXED_KEYLESS = 16;

struct lower_table {
  unsigned char of[256];
  constexpr lower_table() : of() {
    for (int c = 0; c < 256; c++)
      of[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
};
constexpr lower_table LOWER;
inline unsigned char lower(unsigned char c) { return LOWER.of[c]; }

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

// Key vectors are numbered kind * 4 + vector index; a bucket found for a
// request is noted as (vector number << BUCKET_BITS) | bucket index.
constexpr int VECTOR_COUNT = KIND_COUNT * 4;
constexpr uint32_t BUCKET_BITS = 26;
constexpr uint32_t BUCKET_MASK = (1u << BUCKET_BITS) - 1;
constexpr uint32_t MAX_RUN = 255;

inline uint32_t vector_id(int kind, int index) { return static_cast<uint32_t>(kind * 4 + index); }

// Every key of the suffix (or the prefix) vectors of one half, by the hash of
// its lower-cased text. A slot holds part of the hash, the key's length and
// where its group lies in `pool`: the runs of buckets with that key, one run
// per vector (buckets whose keys are equal ignoring case lie side by side in
// their sorted vector), then the lower-cased key itself, so that a lookup
// checks a candidate without touching the buckets.
struct key_table {
  // slot: tag(16) | length(16) | runs(8) | group offset in 8-byte words(24); 0 empty
  // run: vector(5) | count(8) | first bucket(26)
  static uint64_t run(uint32_t vid, uint32_t count, uint32_t first) {
    return (uint64_t{vid} << 34) | (uint64_t{count} << 26) | first;
  }
  static constexpr uint32_t MAX_KEY_LENGTH = 0xffff;
  static constexpr uint32_t MAX_RUNS = 0xff;
  static constexpr uint64_t MAX_OFFSET = (uint64_t{1} << 24) - 1;

  std::vector<uint64_t> slots;
  std::vector<uint64_t> pool;
  std::vector<uint64_t> bloom;
  uint32_t mask = 0;
  uint32_t bloom_mask = 0;
  // Keys too long or too many for a slot: looked up the plain way.
  bool complete = true;
  size_t longest = 0;  // no longer prefix can be a key

  static uint16_t tag_of(uint64_t h) { return static_cast<uint16_t>(h >> 48); }
  // Two bits of one bloom word per hash.
  static uint64_t bloom_bits(uint64_t h) {
    return (uint64_t{1} << ((h >> 32) & 63)) | (uint64_t{1} << ((h >> 38) & 63));
  }

  void build(const std::vector<key_bucket> *const *vecs, int parity) {
    struct pending {
      uint64_t hash;
      std::string lower;
      uint32_t vid;
      uint32_t first;
      uint32_t count;
    };
    std::vector<pending> all;
    for (int vid = 0; vid < VECTOR_COUNT; vid++) {
      if (vid % 2 != parity || vecs[vid] == nullptr) continue;
      const std::vector<key_bucket> &b = *vecs[vid];
      QM_FATAL_CHECK(b.size() <= BUCKET_MASK);
      for (size_t i = 0; i < b.size();) {
        size_t j = i + 1;
        while (j < b.size() && j - i < MAX_RUN &&
               key_compare(b[i].key.view(), b[j].key.view()) == 0) {
          j++;
        }
        std::string lower(b[i].key.view());
        for (char &c : lower) c = static_cast<char>(::lower(static_cast<unsigned char>(c)));
        all.push_back({key_hash(lower), std::move(lower), static_cast<uint32_t>(vid),
                       static_cast<uint32_t>(i), static_cast<uint32_t>(j - i)});
        i = j;
      }
    }
    std::sort(all.begin(), all.end(), [](const pending &a, const pending &b) {
      if (a.hash != b.hash) return a.hash < b.hash;
      if (a.lower != b.lower) return a.lower < b.lower;
      if (a.vid != b.vid) return a.vid < b.vid;
      return a.first < b.first;
    });
    size_t distinct = 0;
    for (size_t i = 0; i < all.size(); i++) {
      distinct += i == 0 || all[i].hash != all[i - 1].hash || all[i].lower != all[i - 1].lower;
    }
    const uint32_t size = table_size_for(distinct);
    mask = size - 1;
    slots.assign(size, 0);
    bloom_mask = size * 8 - 1;
    bloom.assign(size * 8 / 64, 0);
    for (size_t i = 0; i < all.size();) {
      size_t j = i;
      while (j < all.size() && all[j].hash == all[i].hash && all[j].lower == all[i].lower) j++;
      const std::string &key = all[i].lower;
      const size_t words = (key.size() + 7) / 8;
      if (key.size() > MAX_KEY_LENGTH || j - i > MAX_RUNS || pool.size() > MAX_OFFSET) {
        complete = false;
        i = j;
        continue;
      }
      const uint64_t offset = pool.size();
      longest = std::max(longest, key.size());
      for (size_t k = i; k < j; k++) pool.push_back(run(all[k].vid, all[k].count, all[k].first));
      const size_t text = pool.size();
      pool.resize(pool.size() + words, 0);
      memcpy(pool.data() + text, key.data(), key.size());
      const uint64_t h = all[i].hash;
      bloom[(h & bloom_mask) >> 6] |= bloom_bits(h);
      uint32_t at = static_cast<uint32_t>(h) & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = (uint64_t{tag_of(h)} << 48) | (uint64_t{key.size()} << 32) |
                  (uint64_t{static_cast<uint32_t>(j - i)} << 24) | offset;
      i = j;
    }
    pool.shrink_to_fit();
  }

  // Notes every bucket whose key is a prefix of the subject ignoring case, in
  // ascending key order per vector (the order of traverse_buckets). False
  // when more than `capacity` buckets were found, or when keys had to be left
  // out of the table.
  bool traverse(std::string_view subject, uint32_t *hits, int32_t *count, int32_t capacity) const {
    if (!complete) return false;
    if (slots.empty()) return true;
    if (subject.size() > longest) subject = subject.substr(0, longest);
    uint64_t h = FNV_OFFSET;
    for (size_t i = 0;; i++) {
      const uint64_t bits = bloom_bits(h);
      if ((bloom[(h & bloom_mask) >> 6] & bits) == bits) {
        const uint64_t want = (uint64_t{tag_of(h)} << 48) | (uint64_t{i} << 32);
        for (uint32_t at = static_cast<uint32_t>(h) & mask; slots[at] != 0; at = (at + 1) & mask) {
          const uint64_t slot = slots[at];
          if ((slot & 0xffffffff00000000ull) != want) continue;
          const uint32_t runs = static_cast<uint32_t>(slot >> 24) & 0xff;
          const uint64_t *group = pool.data() + (slot & 0xffffff);
          const auto *text = reinterpret_cast<const unsigned char *>(group + runs);
          size_t k = 0;
          while (k < i && text[k] == lower(static_cast<unsigned char>(subject[k]))) k++;
          if (k < i) continue;
          for (uint32_t r = 0; r < runs; r++) {
            const uint32_t vid = static_cast<uint32_t>(group[r] >> 34);
            const uint32_t n = static_cast<uint32_t>(group[r] >> 26) & 0xff;
            const uint32_t first = static_cast<uint32_t>(group[r]) & BUCKET_MASK;
            if (*count + static_cast<int32_t>(n) > capacity) return false;
            for (uint32_t b = 0; b < n; b++) hits[(*count)++] = (vid << BUCKET_BITS) | (first + b);
          }
          break;  // one slot per distinct key
        }
      }
      if (i == subject.size()) return true;
      h = fnv_step(h, static_cast<unsigned char>(subject[i]));
    }
  }
};

// The keyless lists of one half, each rule filed under one piece of
// QUICK_GRAM bytes of a literal that every match of it contains (the piece
// the fewest of these rules share). A posting is (list << 24) | number, where
// list is kind * 2 + row and number counts the rules of regex_only[row], then
// those of option_rules[row].
struct gram_table {
  struct slot {
    uint32_t gram = 0;
    uint32_t offset = 0;
    uint32_t count = 0;  // 0: empty
  };
  std::vector<slot> slots;
  std::vector<uint32_t> postings;
  std::vector<uint64_t> bloom;
  uint32_t mask = 0;
  uint32_t bloom_mask = 0;

  static uint64_t hash(uint32_t g) { return gram_hash(g); }

  // `filed` pairs a gram with a posting.
  void build(std::vector<std::pair<uint32_t, uint32_t>> filed) {
    std::sort(filed.begin(), filed.end());
    size_t distinct = 0;
    for (size_t i = 0; i < filed.size(); i++) {
      distinct += i == 0 || filed[i].first != filed[i - 1].first;
    }
    if (distinct == 0) return;
    const uint32_t size = table_size_for(distinct);
    mask = size - 1;
    slots.assign(size, slot{});
    bloom_mask = size * 16 - 1;
    bloom.assign(size * 16 / 64, 0);
    postings.reserve(filed.size());
    for (size_t i = 0; i < filed.size();) {
      const uint32_t g = filed[i].first;
      const uint32_t offset = static_cast<uint32_t>(postings.size());
      for (; i < filed.size() && filed[i].first == g; i++) postings.push_back(filed[i].second);
      const uint64_t h = hash(g);
      bloom_set(&bloom, bloom_mask, h);
      uint32_t at = static_cast<uint32_t>(h >> 32) & mask;
      while (slots[at].count != 0) at = (at + 1) & mask;
      slots[at] = {g, offset, static_cast<uint32_t>(postings.size()) - offset};
    }
  }

  // Postings of a piece (h: its gram_hash), or null.
  const uint32_t *find(uint32_t g, uint64_t h, uint32_t *count) const {
    if (slots.empty()) return nullptr;
    if (!bloom_test(bloom, bloom_mask, h)) return nullptr;
    for (uint32_t at = static_cast<uint32_t>(h >> 32) & mask; slots[at].count != 0;
         at = (at + 1) & mask) {
      if (slots[at].gram == g) {
        *count = slots[at].count;
        return postings.data() + slots[at].offset;
      }
    }
    return nullptr;
  }
};

constexpr uint32_t POSTING_SHIFT = 24;
constexpr uint32_t POSTING_MASK = (1u << POSTING_SHIFT) - 1;
inline uint32_t list_id(int kind, int row) { return static_cast<uint32_t>(kind * 2 + row); }

struct row_index {
  std::vector<const adblock_rule *> keyless;  // regex_only[r] then option_rules[r]
  std::vector<uint32_t> always;               // numbers of the rules without a piece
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
  // Beside bucket_rules: 1 + the subject gram bit of each rule's expression
  // (0 when the pre-check has none or the rule is matched otherwise).
  std::vector<uint16_t> bucket_bits[4];
};

struct filter_fast_index {
  key_table suffix[2];  // per half: the vectors of suffix keys (odd numbers)
  key_table prefix[2];  // and of prefix keys (even numbers)
  gram_table grams[2];  // per half: the indexed keyless lists
};

void group_fast_index_deleter::operator()(group_fast_index *p) const {
  std::unique_ptr<group_fast_index> owner(p);
}
void filter_fast_index_deleter::operator()(filter_fast_index *p) const {
  std::unique_ptr<filter_fast_index> owner(p);
}

namespace {

// The pieces of QUICK_GRAM bytes of a rule's required literals, without repeats.
std::vector<uint32_t> rule_grams(const adblock_rule *rule) {
  std::vector<uint32_t> grams;
  quick_for_each_literal(rule->quick, [&](std::string_view lit) {
    for (size_t k = 0; k + QUICK_GRAM <= lit.size(); k++) grams.push_back(gram_of(lit.data() + k));
  });
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  return grams;
}

bool pre_checked_by_url(const adblock_rule *rule) {
  return !((rule->flags & RULE_REDIRECT) && rule->replace_re);
}

}  // namespace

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

    // Keyless lists: the pieces of every rule of the indexed lists first, to
    // know how many rules share each.
    struct pending {
      uint32_t posting;
      std::vector<uint32_t> grams;
    };
    std::vector<pending> keyless;
    std::unordered_map<uint32_t, uint32_t> frequency;
    for (int kind = 0; kind < KIND_COUNT; kind++) {
      rule_group &g = filter->groups[half][kind];
      if (kind == KIND_ELEMHIDE || kind == KIND_HTTPS_HOSTS) continue;
      auto fast = std::unique_ptr<group_fast_index, group_fast_index_deleter>(new group_fast_index);
      for (int i = 0; i < 4; i++) {
        for (const adblock_rule *rule : g.bucket_rules[i]) {
          fast->bucket_bits[i].push_back(pre_checked_by_url(rule) ? rule->quick.gram_bit : 0);
        }
      }
      for (int r = 0; r < 2; r++) {
        row_index &ri = fast->rows[r];
        ri.keyless.assign(g.regex_only[r].begin(), g.regex_only[r].end());
        ri.keyless.insert(ri.keyless.end(), g.option_rules[r].begin(), g.option_rules[r].end());
        if (ri.keyless.size() < MIN_INDEXED_KEYLESS) continue;
        QM_FATAL_CHECK(ri.keyless.size() <= POSTING_MASK);
        ri.indexed = true;
        for (size_t n = 0; n < ri.keyless.size(); n++) {
          std::vector<uint32_t> grams = rule_grams(ri.keyless[n]);
          if (grams.empty() || !pre_checked_by_url(ri.keyless[n])) {
            ri.always.push_back(static_cast<uint32_t>(n));
            continue;
          }
          for (uint32_t gr : grams) frequency[gr]++;
          keyless.push_back(
              {(list_id(kind, r) << POSTING_SHIFT) | static_cast<uint32_t>(n), std::move(grams)});
        }
      }
      g.fast = std::move(fast);
    }
    std::vector<std::pair<uint32_t, uint32_t>> filed;
    filed.reserve(keyless.size());
    for (const pending &p : keyless) {
      uint32_t best = p.grams[0];
      for (uint32_t gr : p.grams) {
        if (frequency[gr] < frequency[best]) best = gr;
      }
      filed.emplace_back(best, p.posting);
    }
    index->grams[half].build(std::move(filed));
  }
  filter->fast = std::move(index);
}

namespace {

// What the indexed matcher notes of a request once (see adblock_request).
void request_scan(const adblock_filter *filter, adblock_request *request) {
  if (request->scanned_by == filter) return;
  request->scanned_by = filter;
  const int half = request->is_https ? 1 : 0;
  const filter_fast_index &index = *filter->fast;

  request->key_hit_count = 0;
  const bool keys_fit = index.suffix[half].traverse(request->host_rev.view(), request->key_hits,
                                                    &request->key_hit_count, REQUEST_KEY_HITS) &&
                        index.prefix[half].traverse(request->host.view(), request->key_hits,
                                                    &request->key_hit_count, REQUEST_KEY_HITS);
  if (!keys_fit) request->key_hit_count = -1;
  // The buckets found are visited later; start loading their rule lists now,
  // all at once, rather than one after the other then.
  for (int32_t i = 0; i < request->key_hit_count; i++) {
    const uint32_t vid = request->key_hits[i] >> BUCKET_BITS;
    const rule_group &g = filter->groups[half][vid / 4];
    const key_bucket &b = g.keys[vid % 4][request->key_hits[i] & BUCKET_MASK];
    __builtin_prefetch(b.rules.data());
    if (g.fast) {
      __builtin_prefetch(g.fast->bucket_bits[vid % 4].data() +
                         (b.rules.data() - g.bucket_rules[vid % 4].data()));
    }
  }

  const std::string_view subject = request_subject(request);
  request->subject_newline = subject.find('\n') != std::string_view::npos ? 1 : 0;
  request->subject_dots = static_cast<int32_t>(std::count(subject.begin(), subject.end(), '.'));
  uint64_t *bits = request->subject_grams;
  for (uint32_t i = 0; i < SUBJECT_GRAM_WORDS; i++) bits[i] = 0;
  request->gram_hit_count = 0;
  const gram_table &grams = index.grams[half];
  for (size_t i = 0; i + QUICK_GRAM <= subject.size(); i++) {
    const uint32_t g = gram_of(subject.data() + i);
    const uint64_t h = gram_hash(g);
    const uint32_t bit = static_cast<uint32_t>(h >> 53);
    bits[bit >> 6] |= uint64_t{1} << (bit & 63);
    uint32_t count = 0;
    const uint32_t *postings = grams.find(g, h, &count);
    if (postings == nullptr || request->gram_hit_count < 0) continue;
    if (request->gram_hit_count + static_cast<int32_t>(count) > REQUEST_GRAM_HITS) {
      request->gram_hit_count = -1;
      continue;
    }
    for (uint32_t k = 0; k < count; k++)
      request->gram_hits[request->gram_hit_count++] = postings[k];
  }
}

inline bool gram_present(const adblock_request *request, uint16_t gram_bit) {
  if (gram_bit == 0) return true;
  const uint32_t bit = gram_bit - 1u;
  return (request->subject_grams[bit >> 6] >> (bit & 63)) & 1;
}

}  // namespace

int fast_match_group(const rule_group *group, adblock_request *request, int row) {
  request_scan(request->filter, request);
  const group_fast_index &fast = *group->fast;
  bool applied = false;
  const auto visit = [&](const key_bucket &bucket, int index) {
    const uint16_t *bits =
        fast.bucket_bits[index].data() + (bucket.rules.data() - group->bucket_rules[index].data());
    for (size_t k = 0; k < bucket.rules.size(); k++) {
      if (!gram_present(request, bits[k])) continue;  // rule_applies' first test, beforehand
      const adblock_rule *rule = bucket.rules[k];
      if (!rule_applies(rule, request)) continue;
      if (rule_found(group, request, rule, row, true)) return true;
      applied = true;
    }
    return false;
  };
  for (int index : {2 * row + 1, 2 * row}) {
    const std::vector<key_bucket> &buckets = group->keys[index];
    if (request->key_hit_count >= 0) {
      const uint32_t vid = vector_id(group->kind, index);
      for (int32_t i = 0; i < request->key_hit_count; i++) {
        const uint32_t hit = request->key_hits[i];
        if ((hit >> BUCKET_BITS) == vid && visit(buckets[hit & BUCKET_MASK], index)) return 1;
      }
    } else {
      const std::string_view subject =
          (index & 1) ? request->host_rev.view() : request->host.view();
      if (traverse_buckets(buckets, subject,
                           [&](const key_bucket &b) { return visit(b, index); })) {
        return 1;
      }
    }
  }

  const row_index &ri = fast.rows[row];
  const std::string_view subject = request_subject(request);
  const quick_subject quick = request_quick_subject(request);
  const size_t plain_count = group->regex_only[row].size();
  const auto try_keyless = [&](size_t i) {
    const adblock_rule *rule = ri.keyless[i];
    if (i < plain_count) {
      const quick_result pre = quick_check(rule->quick, quick);
      if (pre == QUICK_NO) return false;
      if (pre == QUICK_MAYBE) {
        const re_code *code = rule->regex.get(rule);
        QM_FATAL_CHECK(code != nullptr);
        if (!re_is_match(code, subject.data(), static_cast<int>(subject.size()), -1,
                         RE_SOURCE_KEYLESS)) {
          return false;
        }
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
  if (ri.keyless.empty()) return applied ? 1 : 0;
  if (ri.indexed) {
    thread_local std::vector<uint32_t> candidates;
    candidates.assign(ri.always.begin(), ri.always.end());
    const uint32_t list = list_id(group->kind, row);
    const auto take = [&](uint32_t posting) {
      if ((posting >> POSTING_SHIFT) == list) candidates.push_back(posting & POSTING_MASK);
    };
    if (request->gram_hit_count >= 0) {
      for (int32_t i = 0; i < request->gram_hit_count; i++) take(request->gram_hits[i]);
    } else {
      // More postings than the request could note (a long URL): this row's
      // own, from a second look at the pieces.
      const gram_table &grams = request->filter->fast->grams[request->is_https ? 1 : 0];
      for (size_t i = 0; i + QUICK_GRAM <= subject.size(); i++) {
        const uint32_t g = gram_of(subject.data() + i);
        uint32_t count = 0;
        const uint32_t *postings = grams.find(g, gram_hash(g), &count);
        for (uint32_t k = 0; postings != nullptr && k < count; k++) take(postings[k]);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (uint32_t i : candidates) {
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
  request_scan(filter, request);
  if (request->key_hit_count < 0) return false;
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
