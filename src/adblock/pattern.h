// The parse phase's pattern translation: rule text to PCRE2 source (pure
// text functions), and a rule's URL expression, compiled when the rule is
// added or on first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "adblock/regex.h"

struct adblock_rule;
struct rule_draft;

// Separator class that "^" stands for, and the domain-anchor prefix.
// "^" is one separator character, or the end of the URL.
inline constexpr std::string_view RE_SEPARATOR = "(?:[^\\w\\d_\\-.%]|$)";
inline constexpr std::string_view RE_DOMAIN_ANCHOR = "(^|([^\\.]+\\.)+)";
// Escape set of URL patterns (the search set lacks "?").
inline constexpr std::string_view URL_ESCAPE_SET = ".$+?{}()[]\\";
inline constexpr std::string_view SEARCH_ESCAPE_SET = ".$+{}()[]\\";

// Anchor kinds of a pattern (`lltype`): none, the start of the URL ("|",
// "http://"), or the start of a host label ("||").
enum anchor_kind : int32_t {
  ANCHOR_NONE = 0,
  ANCHOR_START = 1,
  ANCHOR_HOST = 2,
};

// Result of translating a URL pattern: the expression source, the anchor kind
// and the flags the pattern implies (RULE_REGEX, RULE_HTTPS).
struct url_translation {
  std::string regex;
  int32_t lltype = 0;
  uint16_t flags = 0;
  bool whole_url = false;  // see adblock_rule::whole_url
};
url_translation translate_url_pattern(std::string_view text);

// A wildcard pattern split for translation: a trailing "|" (end anchor), the
// anchor prefix with its kind, and the body in between, in which "^" is the
// optional separator, "*" any text, and every other character itself.
struct wildcard_form {
  std::string_view body;
  int32_t lltype = 0;
  bool end = false;
};
wildcard_form split_wildcard(std::string_view text);
std::string wildcard_to_regex(const wildcard_form &form);
// Search part of a substitution or redirect rule (escapes already decoded).
std::string translate_search(std::string_view search);
// Replacement part: the n-th "*" becomes "$n", a reference to the n-th "(.*)".
std::string translate_replacement(std::string_view replacement);

// A rule's URL expression. Wildcard patterns are compiled on first use: their
// translation always compiles (it has no construct PCRE2 can reject, and the
// pre-check keeps only bodies far below the size limit), and most of them are
// never needed because the pre-check rules them out. They compile caselessly
// from the pre-check's lower-cased body. Regular expressions, "match-case"
// patterns and over-long patterns are compiled when the rule is added.
//
// The same word names the rule's rare parts (rule_extra, rule.h) when it has
// any: they then hold the expression, so that a record pays one word for both.
struct rule_extra;
class rule_expression {
 public:
  rule_expression() = default;
  ~rule_expression();
  rule_expression(const rule_expression &) = delete;
  rule_expression &operator=(const rule_expression &) = delete;
  // Moves are for the build phase only, before any matcher shares the rule.
  rule_expression(rule_expression &&other) noexcept
      : word_(other.word_.exchange(0, std::memory_order_relaxed)) {}
  rule_expression &operator=(rule_expression &&other) noexcept;

  void set(pcre2_code_ptr code);
  void set_lazy();
  // Whether the rule has an expression (compiled or to be compiled).
  explicit operator bool() const;
  // The compiled expression, compiling a lazy one now; null when there is none.
  const re_code *get(const adblock_rule *rule) const;
  // The expression if it is compiled already, else null.
  const re_code *compiled() const;

  // The rule's rare parts, or null.
  rule_extra *extra() const {
    const uintptr_t w = word_.load(std::memory_order_acquire);
    return (w & EXTRA) ? reinterpret_cast<rule_extra *>(w & ~EXTRA) : nullptr;
  }
  // Parse phase: the rare parts, made on first use; and their end when the
  // rule keeps none of them (the expression stays).
  rule_extra &more();
  void drop_extra();

 private:
  // 0: none; LAZY: to be compiled from the rule's pre-check; EXTRA set: the
  // rare parts, which hold the expression; else the code.
  static constexpr uintptr_t LAZY = 1;
  static constexpr uintptr_t EXTRA = 2;
  // Frees what the word names: the code, or the rare parts with theirs.
  void release_word();
  mutable std::atomic<uintptr_t> word_{0};
};

// rule_to_regex: regex_str, lltype, RULE_REGEX/RULE_HTTPS and the compiled
// regex from `text` (at least two characters). Prints the compile error and
// leaves `regex` empty when the expression does not compile.
void rule_to_regex(rule_draft *rule);
// Builds `search`, `replacement` and `replace_re` of a substitution or redirect
// rule from its two raw parts (step "substitution" of the parser).
void rule_translate_search(adblock_rule *rule, std::string_view search,
                           std::string_view replacement);
