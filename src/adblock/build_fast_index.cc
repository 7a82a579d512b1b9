#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "adblock/build.h"
#include "adblock/fast_index.h"
#include "adblock/keys.h"
#include "adblock/quick_match.h"
#include "adblock/string_set.h"
#include "common/log.h"

namespace {

// Keyless lists shorter than this are walked whole: an index would not pay.
constexpr size_t MIN_INDEXED_KEYLESS = 16;

uint32_t table_size_for(size_t entries) {
  uint32_t n = 16;
  while (n < entries + entries / 4) n <<= 1;
  return n;
}

uint64_t key_hash(std::string_view key) {
  uint64_t h = FNV_OFFSET;
  for (unsigned char c : key) h = fnv_step(h, c);
  return h;
}

// Whether every URL holds the piece: it lies within "http://" or "https://",
// which every URL the matcher sees begins with. A rule filed under such a
// piece, or pre-checked by its bit, would be tried for every request.
bool every_url_holds(uint32_t gram) {
  // The pieces of "http://" and "https://" ("http" is in both), and which
  // low bytes they have: most pieces are told apart by that byte alone.
  struct scheme_pieces {
    std::array<uint32_t, 8> all{};
    std::array<bool, 256> low{};
    scheme_pieces() {
      size_t n = 0;
      const std::string_view http = "http://";
      const std::string_view https = "https://";
      for (size_t k = 0; k + QUICK_GRAM <= http.size(); k++) all[n++] = gram_of(http.data() + k);
      for (size_t k = 1; k + QUICK_GRAM <= https.size(); k++) all[n++] = gram_of(https.data() + k);
      for (const uint32_t piece : all) low[piece & 0xff] = true;
    }
  };
  static const scheme_pieces pieces;
  if (!pieces.low[gram & 0xff]) return false;
  for (const uint32_t piece : pieces.all) {
    if (piece == gram) return true;
  }
  return false;
}

// Gives each rule the subject gram bit of the piece of its literals whose bit
// the fewest rules share, passing over the pieces every URL holds while it
// has others.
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
    bool best_universal = false;
    quick_for_each_literal(rule->quick, [&](std::string_view lit) {
      for (size_t k = 0; k + QUICK_GRAM <= lit.size(); k++) {
        const uint32_t gram = gram_of(lit.data() + k);
        const uint32_t bit = subject_gram_bit(gram);
        const bool universal = every_url_holds(gram);
        if (best == SUBJECT_GRAM_BITS || (best_universal && !universal) ||
            (best_universal == universal && popularity[bit] < popularity[best])) {
          best = bit;
          best_universal = universal;
        }
      }
    });
    rule->quick.gram_bit = best == SUBJECT_GRAM_BITS ? 0 : static_cast<uint16_t>(best + 1);
  }
}

// The pieces of QUICK_GRAM bytes of a rule's required literals, without
// repeats, sorted, into *grams.
void rule_grams(const adblock_rule *rule, std::vector<uint32_t> *grams) {
  grams->clear();
  quick_for_each_literal(rule->quick, [&](std::string_view lit) {
    for (size_t k = 0; k + QUICK_GRAM <= lit.size(); k++) grams->push_back(gram_of(lit.data() + k));
  });
  std::sort(grams->begin(), grams->end());
  grams->erase(std::unique(grams->begin(), grams->end()), grams->end());
}

// A page applies such a rule only when one of its domains is in the set,
// so only when the page's bits and these share one.
uint64_t domain_bits(const adblock_rule *rule) {
  const string_set *domains = rule->domains();
  if (domains == nullptr || domains->empty() || domains->nonzero() != domains->size()) return 0;
  uint64_t bits = 0;
  domains->for_each([&](std::string_view name, int32_t) {
    bits |= refer_domain_list::bit_of(string_set::hash(name));
  });
  return bits;
}

bool pre_checked_by_url(const adblock_rule *rule) {
  return !((rule->flags & RULE_REDIRECT) && rule->replace_re() != nullptr);
}

}  // namespace

void key_table::build(const key_vector *const *vecs, int parity) {
  // The vectors are sorted by key (key_compare, which orders as the table
  // compares): merged, each distinct key comes once with its runs of equal
  // keys in vector and bucket order, the order of its runs in a slot. Two
  // merges, one to count the keys and one to file them, and no list of runs
  // beside the vectors (a reload builds beside the running filter).
  uint32_t vids[VECTOR_COUNT];
  size_t vector_count = 0;
  for (uint32_t vid = 0; vid < VECTOR_COUNT; vid++) {
    if (vid % 2 != static_cast<uint32_t>(parity) || vecs[vid] == nullptr) continue;
    vectors[vid] = vecs[vid];
    QM_FATAL_CHECK(vecs[vid]->size() <= BUCKET_MASK);
    if (!vecs[vid]->empty()) vids[vector_count++] = vid;
  }
  const auto run_length = [vecs](uint32_t vid, size_t i) {
    const key_vector &b = *vecs[vid];
    size_t j = i + 1;
    while (j < b.size() && j - i < MAX_RUN && key_compare(b.key(i), b.key(j)) == 0) j++;
    return j - i;
  };
  // Calls each(key, runs, run count) for every distinct key, in key order.
  std::vector<uint64_t> runs;
  const auto merge = [&](const auto &each) {
    size_t at[VECTOR_COUNT] = {};
    for (;;) {
      std::string_view least;
      bool any = false;
      for (size_t v = 0; v < vector_count; v++) {
        const key_vector &b = *vecs[vids[v]];
        if (at[v] == b.size()) continue;
        if (!any || key_compare(b.key(at[v]), least) < 0) least = b.key(at[v]);
        any = true;
      }
      if (!any) return;
      runs.clear();
      for (size_t v = 0; v < vector_count; v++) {
        const key_vector &b = *vecs[vids[v]];
        while (at[v] < b.size() && key_compare(b.key(at[v]), least) == 0) {
          const size_t n = run_length(vids[v], at[v]);
          runs.push_back(run(vids[v], static_cast<uint32_t>(n), static_cast<uint32_t>(at[v])));
          at[v] += n;
        }
      }
      each(least, runs);
    }
  };
  size_t distinct = 0;
  merge([&distinct](std::string_view, const std::vector<uint64_t> &) { distinct++; });
  const uint32_t size = table_size_for(distinct);
  mask = size - 1;
  slots.assign(size, 0);
  bloom_mask = size * 8 - 1;
  bloom.assign(size * 8 / 64, 0);
  merge([&](std::string_view key, const std::vector<uint64_t> &key_runs) {
    if (key_runs.size() > MAX_RUNS || pool.size() + key_runs.size() > MAX_OFFSET) {
      complete = false;
      return;
    }
    longest = std::max(longest, key.size());
    uint64_t payload;
    if (key_runs.size() == 1) {
      payload = key_runs[0];
    } else {
      payload = SEVERAL | (uint64_t{static_cast<uint32_t>(key_runs.size())} << 24) | pool.size();
      pool.insert(pool.end(), key_runs.begin(), key_runs.end());
    }
    const uint64_t h = key_hash(key);
    bloom[(h & bloom_mask) >> 6] |= bloom_bits(h);
    uint32_t slot = static_cast<uint32_t>(h) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = (uint64_t{tag_of(h)} << 48) | length_field(key.size()) | payload;
  });
  pool.shrink_to_fit();
}

void gram_table::build(std::vector<std::pair<uint32_t, uint32_t>> filed) {
  std::sort(filed.begin(), filed.end());
  size_t distinct = 0;
  for (size_t i = 0; i < filed.size(); i++) {
    distinct += i == 0 || filed[i].first != filed[i - 1].first;
  }
  // An empty filter that every piece passes through quickly.
  bloom.assign(2, 0);
  bloom_shift = 63;
  if (distinct == 0) return;
  const uint32_t size = table_size_for(distinct);
  mask = size - 1;
  slots.assign(size, slot{});
  // 16 to 32 bits a piece: with one bit each, some 3 to 6% of absent pieces pass
  // (3.6% with EasyList and EasyPrivacy), at one test a piece.
  uint32_t words = 2;
  while (words * 4 < distinct && words < (1u << 20)) words <<= 1;
  bloom_shift = 64 - static_cast<uint32_t>(__builtin_ctz(words));
  bloom.assign(words, 0);
  postings.reserve(filed.size());
  for (size_t i = 0; i < filed.size();) {
    const uint32_t g = filed[i].first;
    const uint32_t offset = static_cast<uint32_t>(postings.size());
    for (; i < filed.size() && filed[i].first == g; i++) postings.push_back(filed[i].second);
    const uint64_t h = gram_hash(g);
    bloom[h >> bloom_shift] |= bloom_bit(h);
    uint32_t at = static_cast<uint32_t>(h >> 32) & mask;
    while (slots[at].count != 0) at = (at + 1) & mask;
    slots[at] = {g, offset, static_cast<uint32_t>(postings.size()) - offset};
  }
}

void group_fast_index_deleter::operator()(group_fast_index *p) const {
  std::unique_ptr<group_fast_index> owner(p);
}
void filter_fast_index_deleter::operator()(filter_fast_index *p) const {
  std::unique_ptr<filter_fast_index> owner(p);
}

void fast_index_build(adblock_filter *filter) {
  choose_gram_bits(filter);
  auto index = std::unique_ptr<filter_fast_index, filter_fast_index_deleter>(new filter_fast_index);
  {
    const key_vector *vecs[VECTOR_COUNT] = {};
    for (int kind = 0; kind < KIND_COUNT; kind++) {
      if (kind == KIND_HTTPS_HOSTS) continue;
      for (int i = 0; i < 4; i++) vecs[vector_id(kind, i)] = &filter->groups[kind].keys[i];
    }

    // Keyless lists: the pieces of every rule of the indexed lists first, to
    // know how many rules share each; then each rule's pieces again, to file
    // it under the rarest (cheaper to find again than to keep).
    std::vector<uint32_t> postings;
    std::vector<uint32_t> every_gram;  // sorted: a piece as often as rules hold it
    std::vector<uint32_t> grams;
    std::vector<std::pair<row_index *, uint32_t>> indexed_rows;  // with their list numbers
    for (int kind = 0; kind < KIND_COUNT; kind++) {
      rule_group &g = filter->groups[kind];
      if (kind == KIND_ELEMHIDE || kind == KIND_HTTPS_HOSTS) continue;
      auto fast = std::unique_ptr<group_fast_index, group_fast_index_deleter>(new group_fast_index);
      for (int i = 0; i < 4; i++) {
        const key_vector &v = g.keys[i];
        fast->bucket_bits[i].reserve(v.rule_total());
        for (size_t n = 0; n < v.rule_total(); n++) {
          const adblock_rule *rule = v.rule_at(n);
          fast->bucket_bits[i].push_back(pre_checked_by_url(rule) ? rule->quick.gram_bit : 0);
        }
      }
      for (int r = 0; r < 2; r++) {
        row_index &ri = fast->rows[r];
        ri.keyless.reserve(g.regex_only[r].size() + g.option_rules[r].size());
        ri.keyless.assign(g.regex_only[r].begin(), g.regex_only[r].end());
        ri.keyless.insert(ri.keyless.end(), g.option_rules[r].begin(), g.option_rules[r].end());
        ri.gates.reserve(ri.keyless.size());
        for (const adblock_rule *rule : ri.keyless) {
          ri.gates.push_back(
              {domain_bits(rule), rule->types,
               static_cast<uint16_t>(pre_checked_by_url(rule) ? rule->quick.gram_bit : 0),
               static_cast<uint8_t>((rule_for_http(rule) ? GATE_HTTP : 0) |
                                    (rule_for_https(rule) ? GATE_HTTPS : 0))});
        }
        if (ri.keyless.size() < MIN_INDEXED_KEYLESS) continue;
        QM_FATAL_CHECK(ri.keyless.size() <= POSTING_MASK);
        ri.indexed = true;
        indexed_rows.emplace_back(&ri, list_id(kind, r));
      }
      g.fast = std::move(fast);
    }
    // Every piece once per rule that holds it, counted first so that the
    // list is laid out once, at its size.
    size_t gram_count = 0;
    for (const auto &[ri, list] : indexed_rows) {
      for (const adblock_rule *rule : ri->keyless) {
        rule_grams(rule, &grams);
        if (pre_checked_by_url(rule)) gram_count += grams.size();
      }
    }
    every_gram.reserve(gram_count);
    for (const auto &[ri, list] : indexed_rows) {
      for (size_t n = 0; n < ri->keyless.size(); n++) {
        rule_grams(ri->keyless[n], &grams);
        if (grams.empty() || !pre_checked_by_url(ri->keyless[n])) {
          ri->always.push_back(static_cast<uint32_t>(n));
          continue;
        }
        every_gram.insert(every_gram.end(), grams.begin(), grams.end());
        postings.push_back((list << POSTING_SHIFT) | static_cast<uint32_t>(n));
      }
      ri->always.shrink_to_fit();
    }
    std::sort(every_gram.begin(), every_gram.end());
    const auto frequency = [&every_gram](uint32_t gram) {
      const auto [from, to] = std::equal_range(every_gram.begin(), every_gram.end(), gram);
      return to - from;
    };
    std::vector<std::pair<uint32_t, uint32_t>> filed;
    filed.reserve(postings.size());
    for (const uint32_t posting : postings) {
      const uint32_t list = posting >> POSTING_SHIFT;
      const row_index &ri = filter->groups[list / 2].fast->rows[list % 2];
      rule_grams(ri.keyless[posting & POSTING_MASK], &grams);
      // The rarest piece, one that not every URL holds if there is one.
      uint32_t best = grams[0];
      for (uint32_t gr : grams) {
        const bool universal = every_url_holds(gr);
        const bool best_universal = every_url_holds(best);
        if ((best_universal && !universal) ||
            (best_universal == universal && frequency(gr) < frequency(best))) {
          best = gr;
        }
      }
      filed.emplace_back(best, posting);
    }
    std::vector<uint32_t>().swap(every_gram);
    std::vector<uint32_t>().swap(postings);
    index->grams.build(std::move(filed));
    // The key tables last: their build holds next to nothing beside them, so
    // the build's peak is about the finished filter.
    index->suffix.build(vecs, 1);
    index->prefix.build(vecs, 0);
  }
  filter->fast = std::move(index);
}
