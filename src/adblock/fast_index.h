// The records of the indexed matcher, which gives the decisions, `line`,
// match flags and sheets of the plain procedure without trying rules whose
// expressions cannot match:
// - the buckets whose keys are prefixes of a request's host are found once
//   per request, for all groups, through a hash of every key;
// - the keyless lists are filed under a four-byte piece of a literal that
//   every match contains, so only rules whose piece the URL holds are tried;
// - a keyless rule is first put to its gate beside the list (types, party,
//   a piece of its expression, a summary of the pages it is for), so that
//   most candidates are passed over without reading their records;
// - every expression is first put to its exact pre-check (quick_match.h).
// build_fast_index.cc builds them when the filter is finished; match_fast.cc
// looks them up.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "adblock/filter.h"

struct lower_table {
  unsigned char of[256];
  constexpr lower_table() : of() {
    for (int c = 0; c < 256; c++)
      of[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
};
inline constexpr lower_table FAST_LOWER;
inline unsigned char fast_lower(unsigned char c) { return FAST_LOWER.of[c]; }

// FNV-1a over the lower-cased bytes, one step per byte so that every prefix of
// a subject has its hash on the way.
inline constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
inline constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
inline uint64_t fnv_step(uint64_t h, unsigned char c) { return (h ^ fast_lower(c)) * FNV_PRIME; }

// Key vectors are numbered kind * 4 + vector index; a bucket found for a
// request is noted as (vector number << BUCKET_BITS) | bucket index.
inline constexpr int VECTOR_COUNT = KIND_COUNT * 4;
static_assert(VECTOR_COUNT <= 32, "a request notes its vectors with hits in 32 bits");
inline constexpr uint32_t BUCKET_BITS = 26;
inline constexpr uint32_t BUCKET_MASK = (1u << BUCKET_BITS) - 1;
inline constexpr uint32_t MAX_RUN = 255;

inline uint32_t vector_id(int kind, int index) { return static_cast<uint32_t>(kind * 4 + index); }

// Every key of the suffix (or the prefix) vectors, by the hash of
// its lower-cased text. A slot holds part of the hash, the key's length and
// its runs of buckets with that key, one run per vector (buckets whose keys
// are equal ignoring case lie side by side in their sorted vector): the run
// itself when there is one, else where the runs lie in `pool`. A candidate
// is checked against the key's text in its first run's first bucket.
struct key_table {
  // slot: tag(16) | length(8) | several(1) | run(39), or with `several`:
  //   runs(8) << 24 | group offset in 8-byte words(24); 0 empty
  // run: vector(5) | count(8) | first bucket(26)
  static uint64_t run(uint32_t vid, uint32_t count, uint32_t first) {
    return (uint64_t{vid} << 34) | (uint64_t{count} << 26) | first;
  }
  static constexpr uint64_t RUN_MASK = (uint64_t{1} << 39) - 1;
  static constexpr uint64_t SEVERAL = uint64_t{1} << 39;
  // Keys this long or longer share the length field's last value; their
  // length is then read from the bucket.
  static constexpr uint32_t LONG_KEY = 0xff;
  static constexpr uint32_t MAX_RUNS = 0xff;
  static constexpr uint64_t MAX_OFFSET = (uint64_t{1} << 24) - 1;

  std::vector<uint64_t> slots;
  std::vector<uint64_t> pool;
  // The vectors the runs name, by vector number (null for the other parity).
  const key_vector *vectors[VECTOR_COUNT] = {};
  std::vector<uint64_t> bloom;
  uint32_t mask = 0;
  uint32_t bloom_mask = 0;
  // Keys too many for a slot: looked up the plain way.
  bool complete = true;
  size_t longest = 0;  // no longer prefix can be a key

  static uint16_t tag_of(uint64_t h) { return static_cast<uint16_t>(h >> 48); }
  static uint64_t length_field(size_t length) {
    return uint64_t{length < LONG_KEY ? static_cast<uint32_t>(length) : LONG_KEY} << 40;
  }
  // Two bits of one bloom word per hash.
  static uint64_t bloom_bits(uint64_t h) {
    return (uint64_t{1} << ((h >> 32) & 63)) | (uint64_t{1} << ((h >> 38) & 63));
  }

  // Files the keys of the vectors of one parity (build_fast_index.cc).
  void build(const key_vector *const *vecs, int parity);

  // Notes every bucket whose key is a prefix of the subject ignoring case, in
  // ascending key order per vector (the order of traverse_buckets). False
  // when more than `capacity` buckets were found, or when keys had to be left
  // out of the table (match_fast.cc).
  bool traverse(std::string_view subject, uint32_t *hits, int32_t *count, int32_t capacity) const;
};

// The keyless lists, each rule filed under one piece of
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
  // One bit a piece: a URL's pieces are mostly filed under no rule, and most
  // of them stop here, at one test. The word comes from the top bits of the
  // piece's gram_hash, the bit from bits 32 to 37 (its low bits follow the
  // piece's first bytes alone).
  std::vector<uint64_t> bloom = std::vector<uint64_t>(2, 0);
  uint32_t mask = 0;
  uint32_t bloom_shift = 63;  // 64 - log2(bloom words), at most 63

  static uint64_t bloom_bit(uint64_t h) { return uint64_t{1} << ((h >> 32) & 63); }
  // False when no rule is filed under the piece (h: its gram_hash).
  bool may_hold(uint64_t h) const { return (bloom[h >> bloom_shift] >> ((h >> 32) & 63)) & 1; }

  // `filed` pairs a gram with a posting (build_fast_index.cc).
  void build(std::vector<std::pair<uint32_t, uint32_t>> filed);
  // Postings of a piece (h: its gram_hash), or null (match_fast.cc).
  const uint32_t *find(uint32_t g, uint64_t h, uint32_t *count) const;
};

inline constexpr uint32_t POSTING_SHIFT = 24;
inline constexpr uint32_t POSTING_MASK = (1u << POSTING_SHIFT) - 1;
inline uint32_t list_id(int kind, int row) { return static_cast<uint32_t>(kind * 2 + row); }
static_assert(KIND_COUNT * 2 <= 32, "a request notes its lists with postings in 32 bits");

// What a keyless rule's first tests read, beside its record: its `types`,
// 1 + the subject gram bit of its expression (0: none, or not matched
// against the URL), the schemes it is for and a summary of its domains.
inline constexpr uint8_t GATE_HTTP = 1;
inline constexpr uint8_t GATE_HTTPS = 2;
struct rule_gate {
  // For a rule whose domain set only includes (its pages must be one of
  // them): the refer_domain_list bits of its domains; else 0.
  uint64_t domain_bits = 0;
  uint32_t types = 0;
  uint16_t gram_bit = 0;
  uint8_t schemes = 0;  // GATE_HTTP | GATE_HTTPS: rule_for_scheme
};

struct row_index {
  std::vector<const adblock_rule *> keyless;  // regex_only[r] then option_rules[r]
  std::vector<rule_gate> gates;               // beside keyless
  std::vector<uint32_t> always;               // numbers of the rules without a piece
  bool indexed = false;
};

struct group_fast_index {
  row_index rows[2];
  // Beside keys[i]'s rules, bucket after bucket: 1 + the subject gram bit of each rule's expression
  // (0 when the pre-check has none or the rule is matched otherwise).
  std::vector<uint16_t> bucket_bits[4];
};

struct filter_fast_index {
  key_table suffix;  // the vectors of suffix keys (odd numbers)
  key_table prefix;  // and of prefix keys (even numbers)
  gram_table grams;  // the indexed keyless lists
};
