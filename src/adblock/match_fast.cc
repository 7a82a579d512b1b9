/*
 * Matches a request against a filter through tables held by that filter. The first use for a
 * filter makes request_scan walk the host, the reversed host and the URL once, noting in the
 * request which key buckets and which URL pieces were met. fast_match_group rejects a row from
 * those notes when it can, and otherwise goes through the row's buckets and then its keyless
 * rules. fast_css_build collects the page's style text from the same notes. A list that overflowed
 * is marked -1: matching then searches directly, while fast_css_build gives up and returns false.
 */
#include <algorithm>
#include <vector>

#include "adblock/css_sheet.h"
#include "adblock/fast_index.h"
#include "adblock/match.h"
#include "adblock/quick_match.h"
#include "common/log.h"

// Finds the stored keys that are prefixes of the subject in one pass: h grows by a byte per step,
// so at step i it covers the first i bytes. False means the table is incomplete or the hits did
// not fit; some may already be written, so the caller has to discard them.
bool key_table::traverse(std::string_view subject, uint32_t *hits, int32_t *count,
                         int32_t capacity) const {
  if (!complete) return false;
  if (slots.empty()) return true;
  if (subject.size() > longest) subject = subject.substr(0, longest);
  uint64_t h = FNV_OFFSET;
  for (size_t i = 0;; i++) {
    const uint64_t bits = bloom_bits(h);
    if ((bloom[(h & bloom_mask) >> 6] & bits) == bits) {
      const uint64_t want = (uint64_t{tag_of(h)} << 48) | length_field(i);
      for (uint32_t at = static_cast<uint32_t>(h) & mask; slots[at] != 0; at = (at + 1) & mask) {
        const uint64_t slot = slots[at];
        // The top 24 bits are compared, a 16-bit tag of the hash and the length field. Equal bits
        // make the key only likely, so its text is compared below.
        if ((slot & 0xffffff0000000000ull) != want) continue;
        const uint64_t single = slot & RUN_MASK;
        const uint64_t *group = &single;
        uint32_t runs = 1;
        // A slot holds its single run directly or, with SEVERAL set, the number of runs in bits 24
        // to 31 and their offset in the pool in the low 24 bits.
        if (slot & SEVERAL) {
          runs = static_cast<uint32_t>(slot >> 24) & 0xff;
          group = pool.data() + (slot & 0xffffff);
        }
        const key_vector *head = vectors[group[0] >> 34];
        if (i >= LONG_KEY && head->key(static_cast<uint32_t>(group[0]) & BUCKET_MASK).size() != i) {
          continue;
        }
        // The key's text, where the first run's first bucket keeps it (a
        // match reads that bucket next anyway).
        const auto *text = reinterpret_cast<const unsigned char *>(
            head->text_data() + head->key_at(static_cast<uint32_t>(group[0]) & BUCKET_MASK));
        size_t k = 0;
        while (k < i && fast_lower(text[k]) == fast_lower(static_cast<unsigned char>(subject[k])))
          k++;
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
    // Tested after the lookup, so that the empty prefix and the whole subject are both tried: a
    // subject of 3 bytes is looked up at lengths 0, 1, 2 and 3.
    if (i == subject.size()) return true;
    h = fnv_step(h, static_cast<unsigned char>(subject[i]));
  }
}

// Probes linearly from the upper half of the hash until a slot with count 0, so one slot must stay
// empty. *count is set only when the piece is found.
const uint32_t *gram_table::find(uint32_t g, uint64_t h, uint32_t *count) const {
  if (slots.empty()) return nullptr;
  for (uint32_t at = static_cast<uint32_t>(h >> 32) & mask; slots[at].count != 0;
       at = (at + 1) & mask) {
    if (slots[at].gram == g) {
      *count = slots[at].count;
      return postings.data() + slots[at].offset;
    }
  }
  return nullptr;
}

namespace {

// What the indexed matcher notes of a request once (see adblock_request).
void request_scan(const adblock_filter *filter, adblock_request *request) {
  // One scan serves all rows matched for this filter. The notes are not renewed while scanned_by
  // stays the same, so a later change of host or URL would go unnoticed.
  if (request->scanned_by == filter) return;
  request->scanned_by = filter;
  const filter_fast_index &index = *filter->fast;

  request->key_hit_count = 0;
  // Both walks append to one list, first the reversed host's, then the host's. If either gives up
  // the list is partial, and it is marked -1 as a whole.
  const bool keys_fit = index.suffix.traverse(request->host_rev.view(), request->key_hits,
                                              &request->key_hit_count, REQUEST_KEY_HITS) &&
                        index.prefix.traverse(request->host.view(), request->key_hits,
                                              &request->key_hit_count, REQUEST_KEY_HITS);
  if (!keys_fit) request->key_hit_count = -1;
  request->key_hit_vectors = 0;
  for (int32_t i = 0; i < request->key_hit_count; i++) {
    request->key_hit_vectors |= 1u << (request->key_hits[i] >> BUCKET_BITS);
  }
  // The buckets found are visited later; start loading their rule lists now,
  // all at once, rather than one after the other then.
  for (int32_t i = 0; i < request->key_hit_count; i++) {
    // Four vectors belong to each group: vid 6 is groups[1].keys[2].
    const uint32_t vid = request->key_hits[i] >> BUCKET_BITS;
    const rule_group &g = filter->groups[vid / 4];
    const key_bucket b = g.keys[vid % 4][request->key_hits[i] & BUCKET_MASK];
    __builtin_prefetch(b.first_no);
    if (g.fast) __builtin_prefetch(g.fast->bucket_bits[vid % 4].data() + b.first);
  }

  // The pieces of the whole URL: they include those of the URL without its
  // scheme, which most expressions are matched against.
  const std::string_view subject = request->url_lower.view();
  request->subject_newline = subject.find('\n') != std::string_view::npos ? 1 : 0;
  // Counted by the pre-check that needs them (few requests reach it).
  request->subject_dots = -1;
  uint64_t *bits = request->subject_grams;
  for (uint32_t i = 0; i < SUBJECT_GRAM_WORDS; i++) bits[i] = 0;
  const gram_table &grams = index.grams;
  const char *const text = subject.data();
  const size_t pieces = subject.size() >= QUICK_GRAM ? subject.size() - QUICK_GRAM + 1 : 0;
  int32_t hit_count = 0;
  uint32_t hit_lists = 0;
  size_t i = 0;
  for (; i < pieces; i++) {
    const uint32_t g = gram_of(text + i);
    const uint64_t h = gram_hash(g);
    // The top 11 bits of the hash choose one of 2048 bits: 130 is bit 2 of word 2. Pieces may
    // share a bit, so a set bit means the piece may be there, a clear one that it is not.
    const uint32_t bit = static_cast<uint32_t>(h >> 53);
    bits[bit >> 6] |= uint64_t{1} << (bit & 63);
    if (!grams.may_hold(h)) continue;
    uint32_t count = 0;
    const uint32_t *postings = grams.find(g, h, &count);
    if (postings == nullptr) continue;
    if (hit_count + static_cast<int32_t>(count) > REQUEST_GRAM_HITS) {
      hit_count = -1;
      // The bit of this piece is already set, so the second loop starts at the next.
      i++;
      break;
    }
    for (uint32_t k = 0; k < count; k++) {
      hit_lists |= 1u << (postings[k] >> POSTING_SHIFT);
      request->gram_hits[hit_count++] = postings[k];
    }
  }
  // More postings than the record holds: the rest of the pieces for their
  // bits alone (the rows look their postings up again).
  for (; i < pieces; i++) {
    const uint32_t bit = static_cast<uint32_t>(gram_hash(gram_of(text + i)) >> 53);
    bits[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  request->gram_hit_count = hit_count;
  request->gram_hit_lists = hit_lists;
}

// The rows of fast_match_group past its first test.
bool match_rows(const rule_group *group, adblock_request *request, int row);

// gram_bit is the bit number plus one, which leaves 0 for a rule with no piece to test: 131 tests
// bit 130.
inline bool gram_present(const adblock_request *request, uint16_t gram_bit) {
  if (gram_bit == 0) return true;
  const uint32_t bit = gram_bit - 1u;
  return (request->subject_grams[bit >> 6] >> (bit & 63)) & 1;
}

}  // namespace

bool fast_match_group(const rule_group *group, adblock_request *request, int row) {
  request_scan(request->filter, request);
  // A row where the request found no bucket and that has no keyless rule
  // applies nothing: most rows of most requests, told before any set-up.
  if (request->key_hit_count >= 0 && group->fast->rows[row].keyless.empty()) {
    const uint32_t vectors = (1u << vector_id(group->kind, 2 * row)) |
                             (1u << vector_id(group->kind, 2 * row + 1));
    if (!(request->key_hit_vectors & vectors)) return false;
  }
  return match_rows(group, request, row);
}

namespace {

// Tries the keyed rules, then the keyless ones. It returns true at once when rule_found ends the
// search; after any other applying rule it goes on, and applied remembers that there was one.
__attribute__((noinline)) bool match_rows(const rule_group *group, adblock_request *request,
                                          int row) {
  const group_fast_index &fast = *group->fast;
  bool applied = false;
  const auto visit = [&](const key_bucket &bucket, int index) {
    // bucket_bits runs parallel to the vector's rules, so bits[k] belongs to bucket.rule(k); both
    // must keep the same order.
    const uint16_t *bits = fast.bucket_bits[index].data() + bucket.first;
    for (size_t k = 0; k < bucket.rule_count; k++) {
      if (!gram_present(request, bits[k])) continue;  // rule_applies' first test, beforehand
      const adblock_rule *rule = bucket.rule(k);
      if (!rule_applies(rule, request)) continue;
      if (rule_found(group, request, rule, row, true)) return true;
      applied = true;
    }
    return false;
  };
  // The reversed-host keys come first, as in rules_match_group_plain. Swapping the two could
  // change which rule ends the search.
  for (int index : {2 * row + 1, 2 * row}) {
    const key_vector &buckets = group->keys[index];
    if (request->key_hit_count >= 0) {
      const uint32_t vid = vector_id(group->kind, index);
      if (!(request->key_hit_vectors & (1u << vid))) continue;
      for (int32_t i = 0; i < request->key_hit_count; i++) {
        const uint32_t hit = request->key_hits[i];
        if ((hit >> BUCKET_BITS) == vid && visit(buckets[hit & BUCKET_MASK], index)) return true;
      }
    } else {
      const std::string_view subject =
          (index & 1) ? request->host_rev.view() : request->host.view();
      if (traverse_buckets(buckets, subject,
                           [&](const key_bucket &b) { return visit(b, index); })) {
        return true;
      }
    }
  }

  const row_index &ri = fast.rows[row];
  // rule_applies' first tests, and quick_check's, from the gate alone (the
  // rules of regex_only have no types, nor domains).
  const uint8_t scheme = request->is_https ? GATE_HTTPS : GATE_HTTP;
  // Turns a rule down without reading the rule itself. domain_bits 0 sets no domain condition;
  // otherwise having no bit in common with refer_domains rules it out, while a shared bit decides
  // nothing yet.
  const auto may_apply = [&](uint32_t i) {
    const rule_gate &gate = ri.gates[i];
    if (!(gate.schemes & scheme)) return false;
    if (gate.domain_bits != 0 && (request->flags & TYPE_DOMAINS) &&
        (gate.domain_bits & request->refer_domains.bits()) == 0) {
      return false;
    }
    return gram_present(request, gate.gram_bit) && rule_types_allow(gate.types, request);
  };
  const size_t plain_count = group->regex_only[row].size();
  // The rules of regex_only are numbered first: with 3 of them, 0 to 2 are decided by their
  // expression and those from 3 on by rule_applies and rule_found.
  const auto try_keyless = [&](size_t i) {
    const adblock_rule *rule = ri.keyless[i];
    if (i < plain_count) {
      const quick_result pre =
          quick_check(rule->quick, request_quick_subject(request, rule->whole_url));
      if (pre == QUICK_NO) return false;
      if (pre == QUICK_MAYBE) {
        const re_code *code = rule->regex.get(rule);
        QM_FATAL_CHECK(code != nullptr);
        const std::string_view text = rule_subject(rule, request);
        if (!re_is_match(code, text.data(), static_cast<int>(text.size()), -1, RE_SOURCE_KEYLESS)) {
          return false;
        }
      }
      request->match_flags |= MATCH_PLAIN;
      request->line = rule->line_no;
      request->file_no = rule->file_no;
      return true;
    }
    if (!rule_applies(rule, request)) return false;
    if (rule_found(group, request, rule, row, false)) return true;
    applied = true;
    return false;
  };
  if (ri.keyless.empty()) return applied;
  if (ri.indexed) {
    thread_local std::vector<uint32_t> candidates;
    candidates.clear();
    for (uint32_t i : ri.always) {
      if (may_apply(i)) candidates.push_back(i);
    }
    const uint32_t list = list_id(group->kind, row);
    const auto take = [&](uint32_t posting) {
      if ((posting >> POSTING_SHIFT) == list && may_apply(posting & POSTING_MASK))
        candidates.push_back(posting & POSTING_MASK);
    };
    if (request->gram_hit_count >= 0) {
      if (request->gram_hit_lists & (1u << list)) {
        for (int32_t i = 0; i < request->gram_hit_count; i++) take(request->gram_hits[i]);
      }
    } else {
      // More postings than the request could note (a long URL): this row's
      // own, from a second look at the pieces.
      const gram_table &grams = request->filter->fast->grams;
      const std::string_view url = request->url_lower.view();
      for (size_t i = 0; i + QUICK_GRAM <= url.size(); i++) {
        const uint32_t g = gram_of(url.data() + i);
        uint32_t count = 0;
        const uint64_t h = gram_hash(g);
        const uint32_t *postings = grams.may_hold(h) ? grams.find(g, h, &count) : nullptr;
        for (uint32_t k = 0; postings != nullptr && k < count; k++) take(postings[k]);
      }
    }
    if (candidates.size() > 1) {
      // Postings arrive in URL order, and a piece that occurs twice brings its rules twice.
      // Sorting restores the order the loop without an index has: 7, 2, 7 becomes 2, 7.
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
    for (uint32_t i : candidates) {
      if (try_keyless(i)) return true;
    }
  } else {
    for (size_t i = 0; i < ri.keyless.size(); i++) {
      if (may_apply(static_cast<uint32_t>(i)) && try_keyless(i)) return true;
    }
  }
  return applied;
}

}  // namespace

// False means the key hits overflowed, and css is then left untouched. True can still mean an
// empty css.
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
    // For the host a.b.c, reversed c.b.a, first_dot is 1: lengths 3 (b.c) and 5 (whole) pass, 1
    // does not. Testing the whole length first keeps rev[length] inside the host.
    return length == rev.size() || (length > first_dot && rev[length] == '.');
  };
  const uint32_t vid = vector_id(KIND_ELEMHIDE, 1);
  const key_vector &buckets = filter->groups[KIND_ELEMHIDE].keys[1];
  for (int32_t i = 0; i < request->key_hit_count; i++) {
    const uint32_t hit = request->key_hits[i];
    if ((hit >> BUCKET_BITS) != vid) continue;
    const key_bucket bucket = buckets[hit & BUCKET_MASK];
    if (!candidate(bucket.key_length)) continue;
    const bool whole = bucket.key_length == rev.size();
    for (const adblock_rule *rule : bucket.rules()) {
      if (!rule_for_scheme(rule, request->is_https)) continue;
      // A false result ends this bucket alone; the buckets of other suffixes are still visited.
      if (!css_bucket_rule(rule, bucket.key(), request, whole)) break;
    }
  }
  if (request->css.l > 0) css_sheet_close(&request->css, &request->css_run);
  return true;
}
