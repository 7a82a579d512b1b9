// Pattern translation (rule text to PCRE2 source, pure text functions), the
// engine's global PCRE2 contexts `gadblock`, and the wrappers through which
// every compile, match and substitution of the engine runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/ks_string.h"
#include "common/log.h"

struct adblock_rule;

// PCRE2's 8-bit object types, declared here so that pcre2.h stays in the .cc
// files; they are the types behind pcre2_code, pcre2_general_context, ...
struct pcre2_real_code_8;
struct pcre2_real_general_context_8;
struct pcre2_real_compile_context_8;
struct pcre2_real_match_context_8;
using re_code = pcre2_real_code_8;

struct pcre2_deleter {
  void operator()(pcre2_real_code_8 *p) const;
  void operator()(pcre2_real_general_context_8 *p) const;
  void operator()(pcre2_real_compile_context_8 *p) const;
  void operator()(pcre2_real_match_context_8 *p) const;
};
using pcre2_code_ptr = std::unique_ptr<pcre2_real_code_8, pcre2_deleter>;
using pcre2_general_context_ptr = std::unique_ptr<pcre2_real_general_context_8, pcre2_deleter>;
using pcre2_compile_context_ptr = std::unique_ptr<pcre2_real_compile_context_8, pcre2_deleter>;
using pcre2_match_context_ptr = std::unique_ptr<pcre2_real_match_context_8, pcre2_deleter>;

inline constexpr uint32_t RE_UNGREEDY = 0x40000;       // PCRE2_UNGREEDY
inline constexpr uint32_t RE_SUBST_OPTIONS = 0x40420;  // UNGREEDY | MULTILINE | DOTALL
inline constexpr uint32_t RE_DEPTH_LIMIT = 64;

// The engine's global record: set once by adblock_global_init, read-only after.
// (The compile context is `pcre2_compile_ctx` because pcre2.h defines a macro
// named pcre2_compile.)
struct adblock_global {
  pcre2_general_context_ptr pcre2_ctx;
  pcre2_compile_context_ptr pcre2_compile_ctx;
  pcre2_match_context_ptr pcre2_match_ctx;
  pcre2_code_ptr escape_re;
  uint32_t compile_options = 0;
  int ring_fd = -1;
};
extern adblock_global gadblock;

// A trace line for the ring log; its arguments are not even formatted while
// the ring log is off (the common case, and these sit on every request).
#define ADBLOCK_TRACE(...)                                \
  do {                                                    \
    if (ring_log_fd() >= 0) ring_log_printf(__VA_ARGS__); \
  } while (0)

// Separator class that "^" stands for, and the domain-anchor prefix.
inline constexpr std::string_view RE_SEPARATOR = "[^\\w\\d_\\-.%]?";
inline constexpr std::string_view RE_DOMAIN_ANCHOR = "(^|([^\\.]+\\.)+)";
// Escape set of URL patterns (the search set lacks "?").
inline constexpr std::string_view URL_ESCAPE_SET = ".$+?{}()[]\\";
inline constexpr std::string_view SEARCH_ESCAPE_SET = ".$+{}()[]\\";

// Result of translating a URL pattern: the expression source, the anchor kind
// and the flags the pattern implies (RULE_REGEX, RULE_HTTPS).
struct url_translation {
  std::string regex;
  int32_t lltype = 0;
  uint16_t flags = 0;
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
// Puts a backslash before every character of `set`.
std::string escape_chars(std::string_view text, std::string_view set);
// Search part of a substitution or redirect rule (escapes already decoded).
std::string translate_search(std::string_view search);
// Replacement part: the n-th "*" becomes "$n", a reference to the n-th "(.*)".
std::string translate_replacement(std::string_view replacement);

// Compiles with the compile context of gadblock.
pcre2_code_ptr re_compile(std::string_view source, uint32_t options, int *error_code,
                          size_t *error_offset);
std::string re_error_text(int error_code);

// A rule's URL expression. Wildcard patterns are compiled on first use: their
// translation always compiles (it has no construct PCRE2 can reject, and the
// pre-check keeps only bodies far below the size limit), and most of them are
// never needed because the pre-check rules them out. Regular expressions and
// over-long patterns are compiled when the rule is added.
class rule_expression {
 public:
  rule_expression() = default;
  ~rule_expression();
  rule_expression(const rule_expression &) = delete;
  rule_expression &operator=(const rule_expression &) = delete;

  void set(pcre2_code_ptr code);
  void set_lazy() { word_.store(LAZY, std::memory_order_release); }
  void reset();
  // Whether the rule has an expression (compiled or to be compiled).
  explicit operator bool() const { return word_.load(std::memory_order_acquire) != 0; }
  // The compiled expression, compiling a lazy one now; null when there is none.
  const re_code *get(const adblock_rule *rule) const;
  const re_code *compiled() const {
    const uintptr_t w = word_.load(std::memory_order_acquire);
    return w > LAZY ? reinterpret_cast<const re_code *>(w) : nullptr;
  }

 private:
  // 0: none; LAZY: to be compiled from the rule's pre-check; else the code.
  static constexpr uintptr_t LAZY = 1;
  mutable std::atomic<uintptr_t> word_{0};
};

// rule_to_regex: regex_str, lltype, RULE_REGEX/RULE_HTTPS and the compiled
// regex from `text` (at least two characters). Prints the compile error and
// leaves `regex` empty when the expression does not compile.
void rule_to_regex(adblock_rule *rule);
// Builds `search`, `replacement` and `replace_re` of a substitution or redirect
// rule from its two raw parts (step "substitution" of the parser).
void rule_translate_search(adblock_rule *rule, std::string_view search,
                           std::string_view replacement);

// Call sites named in the trace lines of re_is_match and pcre2_replace_all2.
enum re_source : int {
  RE_SOURCE_RULE = 1,
  RE_SOURCE_KEYLESS = 2,
  RE_SOURCE_REDIRECT = 3,
  RE_SOURCE_REDIRECT_REPLACE = 4,
  RE_SOURCE_PAGE_REPLACE = 5,
  RE_SOURCE_PAGE_CHAIN = 6,
};

// Number of matched pairs (> 0) when `code` matches the subject, else 0; a
// matching error (the depth limit among them) counts as no match.
int re_is_match(const re_code *code, const char *subject, int length, int rule_line, int source);
// Replace every match of `code` in `src` by `replacement` into `dst` (never
// `src`): 1 when the substitution ran, else 0 with `dst` an unchanged copy.
int pcre2_replace_all2(const re_code *code, const ks_string *src, const ks_string *replacement,
                       ks_string *dst, int rule_line, int source);
int pcre2_replace_all(const re_code *code, const ks_string *src, const ks_string *replacement,
                      ks_string *dst);
// Compiles `pattern_text` with compile_options and substitutes as above; 0 and
// `dst` untouched when it does not compile.
int pcre2_replace_pattern(const char *pattern_text, const ks_string *src,
                          const char *replacement_text, ks_string *dst);
