// The engine's PCRE2 layer, below every phase: the global record `gadblock`
// with the PCRE2 contexts, and the wrappers through which every compile,
// match and substitution of the engine runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/ks_string.h"
#include "common/log.h"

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
inline constexpr uint32_t RE_CASELESS = 0x8;           // PCRE2_CASELESS
inline constexpr uint32_t RE_SUBST_OPTIONS = 0x40420;  // UNGREEDY | MULTILINE | DOTALL
inline constexpr uint32_t RE_DEPTH_LIMIT = 64;

// The engine's global record: set once by adblock_global_init, read-only after.
// (The compile context is `pcre2_compile_ctx` because pcre2.h defines a macro
// named pcre2_compile.)
struct adblock_global {
  pcre2_general_context_ptr pcre2_ctx;
  pcre2_compile_context_ptr pcre2_compile_ctx;
  pcre2_match_context_ptr pcre2_match_ctx;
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

// Compiles with the compile context of gadblock.
pcre2_code_ptr re_compile(std::string_view source, uint32_t options, int *error_code,
                          size_t *error_offset);
std::string re_error_text(int error_code);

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
int re_is_match(const re_code *code, const char *subject, int length, int rule_line,
                re_source source);
// Replace every match of `code` in `src` by `replacement` into `dst` (never
// `src`): 1 when the substitution ran, else 0 with `dst` an unchanged copy.
int pcre2_replace_all2(const re_code *code, const ks_string *src, const ks_string *replacement,
                       ks_string *dst, int rule_line, re_source source);
