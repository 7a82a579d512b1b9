#include <algorithm>
#include <cstring>
#include <vector>

#include "adblock/pattern.h"
#include "adblock/quick_match.h"
#include "adblock/rule.h"

namespace {

constexpr size_t NONE = SIZE_MAX;

// [^\w\d_\-.%] under PCRE2's built-in (ASCII) character tables.
struct separator_table {
  bool sep[256];
  constexpr separator_table() : sep() {
    for (int c = 0; c < 256; c++) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '%';
      sep[c] = !word;
    }
  }
};
constexpr separator_table SEPARATORS;

enum start_mode { START_ANY, START_ZERO, START_DOMAIN };

// Whether n bytes are equal: eight at a time, then one by one (the literals
// here are mostly host names, which do match once their first byte does).
inline bool same_bytes(const char *a, const char *b, size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x;
    uint64_t y;
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (size_t k = 0; k < n; k++) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// memmem for the short subjects and literals here: the library's sets up
// tables that cost more than the search.
const char *find_literal(const char *s, size_t n, const char *lit, size_t m) {
  if (m == 0) return s;
  if (m > n) return nullptr;
  const char *p = s;
  const char *const last = s + (n - m);
  for (;;) {
    p = static_cast<const char *>(memchr(p, lit[0], static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return nullptr;
    if (same_bytes(p + 1, lit + 1, m - 1)) return p;
    if (p == last) return nullptr;
    p++;
  }
}

struct subject {
  const char *s;
  size_t n;
};

// (^|([^\.]+\.)+) can end at p: the start, or just after a dot that follows a
// character other than a dot.
bool domain_start(const subject &sub, size_t p) {
  return p == 0 || (p >= 2 && sub.s[p - 1] == '.' && sub.s[p - 2] != '.');
}

// A run of wildcard tokens between two "*": literal characters and "^".
struct segment {
  const char *tok = nullptr;
  size_t count = 0;
  size_t min_len = 0;  // literal tokens
  size_t lead = 0;     // length of the leading literal run
  bool has_sep = false;

  explicit segment(std::string_view t) : tok(t.data()), count(t.size()) {
    // Most segments hold no "^": one search tells.
    const auto *sep =
        t.empty() ? nullptr : static_cast<const char *>(memchr(t.data(), '^', t.size()));
    lead = sep == nullptr ? t.size() : static_cast<size_t>(sep - t.data());
    min_len = lead;
    if (sep == nullptr) return;
    has_sep = true;
    for (size_t i = lead; i < t.size(); i++) min_len += t[i] != '^';
  }
};

// Offsets (from p) at which the segment can end when it starts at p; its
// first `known` tokens (literal ones) are known to match there.
uint64_t segment_reach(const segment &seg, const subject &sub, size_t p, size_t known = 0) {
  if (seg.count == 0) return p <= sub.n ? 1 : 0;
  if (!seg.has_sep) {
    if (p + seg.count > sub.n || memcmp(sub.s + p + known, seg.tok + known, seg.count - known) != 0)
      return 0;
    return uint64_t{1} << seg.count;
  }
  uint64_t reach = uint64_t{1} << known;
  for (size_t t = known; t < seg.count; t++) {
    const bool sep = seg.tok[t] == '^';
    uint64_t next = 0;
    for (uint64_t r = reach; r != 0; r &= r - 1) {
      const size_t j = static_cast<size_t>(__builtin_ctzll(r));
      // A separator matches one separator character, or the end.
      if (sep && p + j == sub.n) next |= uint64_t{1} << j;
      if (p + j >= sub.n) break;
      const unsigned char c = static_cast<unsigned char>(sub.s[p + j]);
      if (sep ? SEPARATORS.sep[c] : c == static_cast<unsigned char>(seg.tok[t])) {
        next |= uint64_t{1} << (j + 1);
      }
    }
    reach = next;
    if (reach == 0) return 0;
  }
  return reach;
}

bool start_allowed(start_mode mode, const subject &sub, size_t p) {
  if (mode == START_ZERO) return p == 0;
  if (mode == START_DOMAIN) return domain_start(sub, p);
  return true;
}

// Earliest end of a match of the segment starting at or after `from`.
size_t earliest_end(const segment &seg, const subject &sub, size_t from, start_mode mode) {
  if (from > sub.n) return NONE;
  size_t best = NONE;
  const auto try_at = [&](size_t p, size_t known = 0) {
    if (!start_allowed(mode, sub, p)) return;
    const uint64_t reach = segment_reach(seg, sub, p, known);
    if (reach != 0) {
      const size_t end = p + static_cast<size_t>(__builtin_ctzll(reach));
      if (end < best) best = end;
    }
  };
  if (mode == START_ZERO) {
    if (from == 0) try_at(0);
    return best;
  }
  if (seg.lead == 0) {
    for (size_t p = from; p + seg.min_len <= sub.n; p++) {
      if (best != NONE && p + seg.min_len >= best) break;
      try_at(p);
    }
    return best;
  }
  const char *base = sub.s;
  size_t p = from;
  while (p + seg.min_len <= sub.n) {
    if (best != NONE && p + seg.min_len >= best) break;
    const char *hit = find_literal(base + p, sub.n - p, seg.tok, seg.lead);
    if (hit == nullptr) break;
    p = static_cast<size_t>(hit - base);
    if (p + seg.min_len > sub.n || (best != NONE && p + seg.min_len >= best)) break;
    try_at(p, seg.lead);
    p++;
  }
  return best;
}

// Whether the segment can match from a start at or after `from` up to the end.
bool matches_to_end(const segment &seg, const subject &sub, size_t from, start_mode mode) {
  if (sub.n < seg.min_len) return false;
  size_t lo = sub.n >= seg.count ? sub.n - seg.count : 0;
  if (lo < from) lo = from;
  for (size_t p = lo; p <= sub.n - seg.min_len; p++) {
    if (!start_allowed(mode, sub, p)) continue;
    if (segment_reach(seg, sub, p) & (uint64_t{1} << (sub.n - p))) return true;
  }
  return false;
}

bool wildcard_may_match(const quick_pattern &q, const subject &sub) {
  const std::string_view body = q.view();
  if (body.empty() && !q.end) return true;  // ".*"

  const start_mode first_mode =
      q.lltype == ANCHOR_START ? START_ZERO : (q.lltype == ANCHOR_HOST ? START_DOMAIN : START_ANY);
  if (q.literal) {
    // One segment of literal tokens: it matches where the literal lies at an
    // allowed start (at the subject's end, for a pattern that ends there).
    const size_t m = body.size();
    if (sub.n < m) return false;
    if (q.end) {
      const size_t p = sub.n - m;
      return start_allowed(first_mode, sub, p) && same_bytes(sub.s + p, body.data(), m);
    }
    if (first_mode == START_ZERO) return same_bytes(sub.s, body.data(), m);
    for (size_t p = 0; p + m <= sub.n; p++) {
      const char *hit = find_literal(sub.s + p, sub.n - p, body.data(), m);
      if (hit == nullptr) return false;
      p = static_cast<size_t>(hit - sub.s);
      if (start_allowed(first_mode, sub, p)) return true;
    }
    return false;
  }
  size_t start = 0;
  size_t pos = 0;
  for (;;) {
    const size_t star = body.find('*', start);
    const bool last = star == std::string_view::npos;
    const std::string_view part = body.substr(start, last ? std::string_view::npos : star - start);
    if (part.size() > QUICK_MAX_SEGMENT_TOKENS) return true;
    const segment seg(part);
    const start_mode mode = start == 0 ? first_mode : START_ANY;
    if (last && q.end) return matches_to_end(seg, sub, pos, mode);
    pos = earliest_end(seg, sub, pos, mode);
    if (pos == NONE) return false;
    if (last) return true;
    start = star + 1;
  }
}

bool literals_present(const quick_pattern &q, const subject &sub) {
  bool all = true;
  quick_for_each_literal(q, [&](std::string_view lit) {
    if (all && find_literal(sub.s, sub.n, lit.data(), lit.size()) == nullptr) all = false;
  });
  return all;
}

}  // namespace

quick_result quick_check(const quick_pattern &quick, const quick_subject &s) {
  if (quick.kind == QUICK_ALWAYS || quick.kind == QUICK_SELECTOR) return QUICK_MAYBE;
  if (quick.gram_bit != 0 && s.grams != nullptr) {
    const uint32_t bit = quick.gram_bit - 1u;
    if (!(s.grams[bit >> 6] & (uint64_t{1} << (bit & 63)))) return QUICK_NO;
  }
  const subject sub{s.s, s.n};
  if (quick.kind == QUICK_LITERALS) return literals_present(quick, sub) ? QUICK_MAYBE : QUICK_NO;
  // '.' and '$' treat a line feed specially; leave such subjects to the expression.
  if (s.newline) return QUICK_MAYBE;
  if (!wildcard_may_match(quick, sub)) return QUICK_NO;
  if (!quick.sure || s.n > QUICK_SURE_MAX_SUBJECT) return QUICK_MAYBE;
  const int32_t dots = s.dots >= 0 ? s.dots : static_cast<int32_t>(std::count(s.s, s.s + s.n, '.'));
  return dots <= QUICK_SURE_MAX_DOTS ? QUICK_YES : QUICK_MAYBE;
}
