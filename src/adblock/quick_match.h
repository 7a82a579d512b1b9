// Exact pre-checks of rule expressions. A check answers "cannot match" only
// when the rule's compiled expression cannot match the subject either, so a
// matcher may skip the expression on that answer and must run it otherwise:
// - wildcard patterns are matched here in full (the expression still runs on
//   a positive answer, since only it knows its depth limit);
// - /regular expressions/ are checked for the literal texts every match of
//   them contains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adblock/text_blocks.h"
#include "common/c_ptr.h"

struct url_translation;

enum quick_kind : uint8_t {
  QUICK_ALWAYS = 0,    // no pre-check: the expression decides alone
  QUICK_WILDCARD = 1,  // data: the wildcard body
  QUICK_LITERALS = 2,  // data: required literals, each a length byte and its bytes
  // No pre-check: the selector of an element-hiding rule (adblock_rule::selector).
  QUICK_SELECTOR = 3,
};

struct quick_pattern {
  quick_pattern() = default;
  ~quick_pattern() { release(); }
  quick_pattern(const quick_pattern &) = delete;
  quick_pattern &operator=(const quick_pattern &) = delete;
  quick_pattern(quick_pattern &&other) noexcept { take(&other); }
  quick_pattern &operator=(quick_pattern &&other) noexcept {
    if (this != &other) {
      release();
      take(&other);
    }
    return *this;
  }

  uint32_t length = 0;
  // 1 + the subject gram bit of one QUICK_GRAM-byte piece of a required
  // literal (0: none); set when the filter is finished.
  uint16_t gram_bit : 12 = 0;
  uint16_t kind : 2 = QUICK_ALWAYS;  // quick_kind
  uint16_t end : 1 = 0;
  uint16_t sure : 1 = 0;  // a wildcard shape whose match the expression confirms (see quick_check)
  uint8_t lltype : 2 = 0;
  // 1: the text is borrowed from the filter's text store (set_borrowed),
  // else owned (from malloc, in a text block slot of its own).
  uint8_t borrowed : 1 = 0;
  // 1: a wildcard body that is one literal (no "*", no "^", not empty and
  // at most QUICK_MAX_SEGMENT_TOKENS long), which the check looks for alone.
  uint8_t literal : 1 = 0;

  std::string_view view() const { return {text_at(ref_), length}; }
  // Storage for `length` bytes of its own, null when out of memory (or when
  // every text block slot is taken).
  char *make_owned(size_t length_bytes) {
    release();
    char *own = static_cast<char *>(malloc(length_bytes == 0 ? 1 : length_bytes));
    if (own == nullptr) return nullptr;
    const uint32_t slot = text_block_take(own);
    if (slot == 0) {
      free(own);
      return nullptr;
    }
    ref_ = text_ref(slot, 0);
    return own;
  }
  // The same bytes, kept elsewhere (a text_store) for as long as the pattern
  // lives.
  void set_borrowed(uint32_t text) {
    release();
    ref_ = text;
    borrowed = 1;
  }
  void release() {
    if (!borrowed && ref_ != 0) {
      free(const_cast<char *>(text_at(ref_)));
      text_block_give_back(ref_ >> TEXT_BLOCK_OFFSET_BITS);
    }
    ref_ = 0;
    borrowed = 0;
  }

 private:
  void take(quick_pattern *other) {
    ref_ = other->ref_;
    length = other->length;
    kind = other->kind;
    lltype = other->lltype;
    end = other->end;
    sure = other->sure;
    borrowed = other->borrowed;
    literal = other->literal;
    gram_bit = other->gram_bit;
    other->ref_ = 0;
    other->borrowed = 0;
    other->length = 0;
  }

  uint32_t ref_ = 0;  // text_blocks.h
};

static_assert(sizeof(quick_pattern) == 12, "quick_pattern grew");

// Longest wildcard body and literal the pre-checks keep.
inline constexpr size_t QUICK_MAX_BODY = 4096;
inline constexpr size_t QUICK_MAX_LITERAL = 255;

void quick_pattern_build(quick_pattern *quick, std::string_view text, const url_translation &tr);

// Pieces of this many bytes of a subject are noted in its gram bits.
inline constexpr size_t QUICK_GRAM = 4;
inline constexpr uint32_t SUBJECT_GRAM_BITS = 2048;
inline constexpr uint32_t SUBJECT_GRAM_WORDS = SUBJECT_GRAM_BITS / 64;
static_assert(SUBJECT_GRAM_BITS < 4096, "1 + a subject gram bit fits quick_pattern::gram_bit");

inline uint32_t gram_of(const char *p) {
  uint32_t g;
  __builtin_memcpy(&g, p, sizeof g);
  return g;
}
// One multiplication gives the subject bit (its top bits) and the hash the
// keyless index files a piece under (fast_index.h).
inline uint64_t gram_hash(uint32_t gram) { return gram * 0x9E3779B97F4A7C15ull; }
inline uint32_t subject_gram_bit(uint32_t gram) {
  return static_cast<uint32_t>(gram_hash(gram) >> 53);
}

// A subject with what the checks want to know of it, computed once. Its text
// is lower-cased: the pre-checks compare caselessly, as the URL expressions
// do (a rule with "match-case" has no QUICK_YES answer).
struct quick_subject {
  const char *s = nullptr;
  size_t n = 0;
  bool newline = false;             // holds a line feed
  const uint64_t *grams = nullptr;  // SUBJECT_GRAM_BITS bits, or null
  int32_t dots = -1;                // number of '.' in it, -1 when not counted
};

enum quick_result {
  QUICK_NO = 0,     // the expression cannot match
  QUICK_MAYBE = 1,  // the expression decides
  QUICK_YES = 2,    // the expression matches as well
};

// Shapes whose match the expression is sure to find: wildcard bodies without
// "*", with a few "^" and of modest length, against subjects of modest length
// and with few dots. PCRE2 then stays far inside its depth limit of 64 (the
// domain anchor's label chain costs one level a label, so a subject's dots
// bound it; a lazy "^" costs none) and its match limit (a handful of
// backtracking points per start position), so a match of the wildcard is a
// match of the expression. Tests hold PCRE2 to this.
inline constexpr uint32_t QUICK_SURE_MAX_SEPARATORS = 4;
inline constexpr size_t QUICK_SURE_MAX_BODY = 60;
// Segments (runs between "*") of more tokens than this are left to the
// expression.
inline constexpr size_t QUICK_MAX_SEGMENT_TOKENS = 63;
static_assert(QUICK_SURE_MAX_BODY <= QUICK_MAX_SEGMENT_TOKENS,
              "a sure body is one segment the matcher decides itself");
inline constexpr size_t QUICK_SURE_MAX_SUBJECT = 2000;
inline constexpr int32_t QUICK_SURE_MAX_DOTS = 40;

quick_result quick_check(const quick_pattern &quick, const quick_subject &subject);

// Required literal texts of a regular expression (empty when there is none or
// the expression uses constructs the scan does not follow).
bool regex_required_literals(std::string_view regex, std::string *out_packed);

// Calls fn(literal) for every literal text that each match contains.
template <typename Fn>
void quick_for_each_literal(const quick_pattern &quick, Fn &&fn) {
  const std::string_view d = quick.view();
  if (quick.kind == QUICK_WILDCARD) {
    size_t start = 0;
    for (size_t i = 0; i <= d.size(); i++) {
      if (i == d.size() || d[i] == '^' || d[i] == '*') {
        if (i > start) fn(d.substr(start, i - start));
        start = i + 1;
      }
    }
  } else if (quick.kind == QUICK_LITERALS) {
    for (size_t i = 0; i < d.size();) {
      const size_t n = static_cast<unsigned char>(d[i]);
      fn(d.substr(i + 1, n));
      i += 1 + n;
    }
  }
}
