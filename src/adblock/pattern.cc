/*
 * Turns rule text into PCRE2 source, compiles it, and runs the result against subjects for
 * matching and substitution. A URL pattern passes through translate_url_pattern and is then
 * compiled at once, or left lazy until rule_expression::get first needs it; the two parts of a
 * substitution or redirect rule go through rule_translate_search and are compiled immediately.
 * Compilation funnels through re_compile, and matching through re_is_match or replace_all. These
 * share the contexts and options in gadblock, so adblock_global_init has to finish before rules
 * are translated or threads start matching.
 */
#include "adblock/pattern.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adblock/pcre2_owners.h"
#include "adblock/rule.h"
#include "common/log.h"

adblock_global gadblock;

// The deleters are defined here because pcre2.h is in scope here, which lets headers name owners
// of PCRE2 objects without including it.
void pcre2_deleter::operator()(pcre2_real_code_8 *p) const { pcre2_code_free(p); }
void pcre2_deleter::operator()(pcre2_real_general_context_8 *p) const {
  pcre2_general_context_free(p);
}
void pcre2_deleter::operator()(pcre2_real_compile_context_8 *p) const {
  pcre2_compile_context_free(p);
}
void pcre2_deleter::operator()(pcre2_real_match_context_8 *p) const { pcre2_match_context_free(p); }

namespace {

// PCRE2's messages are at most this long here.
constexpr size_t RE_ERROR_TEXT_SIZE = 256;

// PCRE2's allocator callbacks carry a user-data argument; it is ignored because
// adblock_global_init registers nullptr. The two functions must stay a matching pair, since PCRE2
// frees through one what it obtained through the other.
void *engine_malloc(size_t size, void *) { return malloc(size); }
void engine_free(void *p, void *) { free(p); }

// The size test comes first because a string_view need not end in a NUL, and strncasecmp could
// otherwise read past a short text.
bool starts_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Anchor prefixes of wildcard patterns, in the order they are tried.
struct anchor_prefix {
  std::string_view text;
  int32_t lltype;
};
constexpr anchor_prefix ANCHOR_PREFIXES[] = {
    {"||http://", 2}, {"||https://", 2}, {"||", 2},       {"|http://", 1},
    {"|https://", 1}, {"|", 0},          {"https://", 1}, {"http://", 1},
};

}  // namespace

std::string escape_chars(std::string_view text, std::string_view set) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (set.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Only "^" and "*" have a special meaning in a body. For example, "a.b*c^" becomes "a\.b.*c"
// followed by RE_SEPARATOR.
std::string wildcard_body_to_regex(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 16);
  for (char c : body) {
    if (c == '^') {
      out += RE_SEPARATOR;
    } else if (c == '*') {
      out += ".*";
    } else if (c == '|') {
      // A bar inside the pattern is a literal bar, not an alternation.
      out += "\\|";
    } else {
      if (URL_ESCAPE_SET.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

wildcard_form split_wildcard(std::string_view text) {
  wildcard_form form;
  // The end bar is removed before the prefixes are tried, so a lone "|" counts as an end anchor
  // with an empty body and not as a prefix.
  form.end = !text.empty() && text.back() == '|';
  std::string_view body = form.end ? text.substr(0, text.size() - 1) : text;
  for (const anchor_prefix &a : ANCHOR_PREFIXES) {
    if (starts_nocase(body, a.text)) {
      form.lltype = a.lltype;
      body.remove_prefix(a.text.size());
      break;
    }
  }
  form.body = body;
  return form;
}

std::string wildcard_to_regex(const wildcard_form &form) {
  // With nothing left to compare, the anchor kind no longer matters and the pattern matches any
  // subject. An empty body with an end bar still goes on and yields an expression ending in "$".
  if (form.body.empty() && !form.end) return ".*";
  std::string out;
  if (form.lltype == 1) out = "^";
  if (form.lltype == 2) out = RE_DOMAIN_ANCHOR;
  out += wildcard_body_to_regex(form.body);
  if (form.end) out += '$';
  return out;
}

url_translation translate_url_pattern(std::string_view t) {
  url_translation out;
  // Two characters are required so that a single "/" is not taken as both delimiters; it stays a
  // wildcard pattern.
  if (t.size() >= 2 && t.front() == '/' && t.back() == '/') {
    out.flags |= RULE_REGEX;
    std::string_view x = t.substr(1, t.size() - 2);
    // Inside a regular expression the scheme is recognised in its escaped spelling, "http:\/\/",
    // and cut off as for wildcards. So "/^https:\/\/a\.com/" becomes "^a\.com" with RULE_HTTPS
    // set. The offsets 10, 11, 9 and 10 used below are the lengths of the prefixes being compared.
    if (starts_nocase(x, "^http:\\/\\/")) {
      out.regex = "^";
      out.regex += x.substr(10);
    } else if (starts_nocase(x, "^https:\\/\\/")) {
      out.regex = "^";
      out.regex += x.substr(11);
      out.flags |= RULE_HTTPS;
    } else if (!x.empty() && x.front() == '^') {
      out.regex = x.substr(1);
    } else if (starts_nocase(x, "http:\\/\\/")) {
      out.regex = x.substr(9);
    } else if (starts_nocase(x, "https:\\/\\/")) {
      out.regex = x.substr(10);
      out.flags |= RULE_HTTPS;
    } else {
      out.regex = x;
    }
    return out;
  }
  const wildcard_form form = split_wildcard(t);
  out.lltype = form.lltype;
  out.regex = wildcard_to_regex(form);
  return out;
}

// Literal parentheses are escaped, so the capture groups in the result come from "*" alone and are
// numbered in star order, which translate_replacement relies on. For example, "a*b?" becomes
// "a(.*)b.".
std::string translate_search(std::string_view search) {
  std::string out;
  out.reserve(search.size() + 16);
  for (char c : search) {
    if (SEARCH_ESCAPE_SET.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else if (c == '*') {
      out += "(.*)";
    } else if (c == '?') {
      out += '.';
    } else {
      out += c;
    }
  }
  return out;
}

// For example, "x*y*" becomes "x$1y$2". Other characters are copied unchanged, including "$",
// which PCRE2 interprets itself.
std::string translate_replacement(std::string_view replacement) {
  std::string out;
  out.reserve(replacement.size() + 8);
  int star = 0;
  for (char c : replacement) {
    if (c == '*') {
      out += '$';
      out += std::to_string(++star);
    } else {
      out += c;
    }
  }
  return out;
}

// The length is passed explicitly, so `source` needs no terminating NUL. Success is told by a
// non-null result, not by the error code; either out-parameter may be null.
pcre2_code_ptr re_compile(std::string_view source, uint32_t options, int *error_code,
                          size_t *error_offset) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code_ptr re(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                  options, &code, &offset, gadblock.pcre2_compile_ctx.get()));
  if (error_code != nullptr) *error_code = code;
  if (error_offset != nullptr) *error_offset = offset;
  return re;
}

std::string re_error_text(int error_code) {
  PCRE2_UCHAR buffer[RE_ERROR_TEXT_SIZE];
  // A negative result means that PCRE2 does not know the code or that the message did not fit the
  // buffer.
  if (pcre2_get_error_message(error_code, buffer, sizeof buffer) < 0) return "unknown error";
  return reinterpret_cast<const char *>(buffer);
}

rule_expression::~rule_expression() { reset(); }

// The word takes over ownership of the code. The release store pairs with the acquire load in
// get(), so a thread that sees the pointer also sees the finished code.
void rule_expression::set(pcre2_code_ptr code) {
  reset();
  word_.store(reinterpret_cast<uintptr_t>(code.release()), std::memory_order_release);
}

void rule_expression::reset() {
  const uintptr_t old = word_.exchange(0, std::memory_order_acq_rel);
  // 0 and LAZY own no memory. A larger word is turned back into a temporary owner, which frees the
  // code at the end of the statement.
  if (old > LAZY) pcre2_code_ptr(reinterpret_cast<re_code *>(old));
}

const re_code *rule_expression::get(const adblock_rule *rule) const {
  uintptr_t w = word_.load(std::memory_order_acquire);
  // Once the word has left LAZY, this path needs neither a lock nor a compile.
  if (w != LAZY) return w == 0 ? nullptr : reinterpret_cast<const re_code *>(w);
  // The expression is rebuilt from the pre-check's body, lltype and end flag, not from regex_str,
  // so those fields must stay intact while the word is LAZY.
  const quick_pattern &q = rule->quick;
  wildcard_form form;
  form.body = q.view();
  form.lltype = q.lltype;
  form.end = q.end != 0;
  pcre2_code_ptr fresh =
      re_compile(wildcard_to_regex(form), gadblock.compile_options, nullptr, nullptr);
  // The word stays LAZY here, so the next call tries to compile again.
  if (!fresh) return nullptr;
  // Another thread may have compiled it meanwhile; keep the first.
  if (word_.compare_exchange_strong(w, reinterpret_cast<uintptr_t>(fresh.get()),
                                    std::memory_order_acq_rel)) {
    // The word now holds the pointer, so `fresh` must let go of it or the code would be freed on
    // return.
    return fresh.release();
  }
  // The failed exchange loaded the winner's word into `w`, and `fresh` frees the losing copy. The
  // strong form matters: a spurious failure would leave `w` at LAZY and report no expression.
  return w > LAZY ? reinterpret_cast<const re_code *>(w) : nullptr;
}

// Run this once per rule: the source is appended to regex_str, which has to be empty at the start.
void rule_to_regex(adblock_rule *rule) {
  QM_ASSERT(NULL == rule->regex_str.s, SRC_ADBLOCK);
  const url_translation tr = translate_url_pattern(rule->text.view());
  rule->flags |= tr.flags;
  rule->lltype = tr.lltype;
  ks_append(&rule->regex_str, tr.regex);
  // The pre-check is built before any compiling because its kind decides whether compilation can
  // wait for get().
  quick_pattern_build(&rule->quick, rule->text.view(), tr);
  if (rule->quick.kind == QUICK_WILDCARD) {
    rule->regex.set_lazy();
    return;
  }

  int code = 0;
  size_t offset = 0;
  rule->regex.set(re_compile(rule->regex_str.view(), gadblock.compile_options, &code, &offset));
  if (!rule->regex) {
    // Both the stored length and strlen are printed; they differ when the expression contains a
    // NUL byte.
    fprintf(stderr, "rule regex compile error line_no:%d %d %d text=%s offset:%d\n", rule->line_no,
            static_cast<int>(rule->regex_str.l), static_cast<int>(strlen(rule->regex_str.c_str())),
            rule->regex_str.c_str(), static_cast<int>(offset));
  }
}

void rule_translate_search(adblock_rule *rule, std::string_view search,
                           std::string_view replacement) {
  const bool raw = search.size() >= 2 && search.front() == '/' && search.back() == '/';
  // A search written as "/.../" is already PCRE2 source, so both parts are stored without
  // unescaping or translation, and its replacement refers to groups as "$1" directly.
  if (raw) {
    ks_append(&rule->search, search.substr(1, search.size() - 2));
    ks_append(&rule->replacement, replacement);
  } else {
    ks_string s(search), r(replacement);
    // Escapes are decoded before translation, so a decoded special character is escaped or treated
    // as a wildcard just like a typed one.
    ks_unescape_u(&s);
    ks_unescape_u(&r);
    ks_append(&rule->search, translate_search(s.view()));
    ks_append(&rule->replacement, translate_replacement(r.view()));
  }
  QM_FATAL_CHECK(rule->replacement.l > 0);

  if (rule->flags & RULE_SUBST) {
    const std::string_view repl = rule->replacement.view();
    // Recognises a substitution that merely inserts text before a closing tag. Searching "</head>"
    // with the replacement "<b></head>" sets the flag and cuts 7 of the 10 bytes, leaving "<b>" as
    // the text to insert. The search is compared caselessly, the tail of the replacement exactly.
    const auto insert_of = [&](const char *tag, uint16_t flag) {
      const size_t n = strlen(tag);
      if (rule->search.l == n && strcasecmp(rule->search.c_str(), tag) == 0 && repl.size() >= n &&
          repl.substr(repl.size() - n) == tag) {
        rule->flags |= flag;
        rule->replacement.l -= static_cast<uint32_t>(n);
        rule->replacement.s[rule->replacement.l] = 0;
        return true;
      }
      return false;
    };
    // The body tag is tried only when the head tag did not apply, so one call sets at most one of
    // the two flags.
    if (!insert_of("</head>", RULE_HEAD_INSERT)) insert_of("</body>", RULE_BODY_INSERT);
  }

  const uint32_t options = (rule->flags & RULE_SUBST) ? RE_SUBST_OPTIONS : gadblock.compile_options;
  int code = 0;
  size_t offset = 0;
  rule->replace_re = re_compile(rule->search.view(), options, &code, &offset);
  if (!rule->replace_re) {
    log_printf(LEVEL_ERROR, "PCRE2 compilation repr failed at line:%d %d %s\n", rule->line_no,
               static_cast<int>(offset), re_error_text(code).c_str());
    // The rule object stays in place; this flag is what marks its search part as unusable.
    rule->flags |= RULE_INVALID;
  }
}

namespace {

// The calling thread's match-data block, kept between matches and grown to
// the pairs of the pattern at hand: a match writes only its own pairs, so one
// block serves every pattern of the thread (and saves an allocation a match).
constexpr uint32_t MATCH_DATA_MIN_PAIRS = 16;

// The block belongs to the calling thread, and its contents last only until that thread's next
// match. A pattern with 3 captures gets the minimum of 16 pairs; one with 20 needs 21 and replaces
// the block, which then also serves smaller patterns.
pcre2_match_data *thread_match_data(const re_code *code) {
  thread_local pcre2_match_data_ptr block;
  thread_local uint32_t block_pairs = 0;
  uint32_t captures = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures) != 0) return nullptr;
  // The extra pair holds the whole match. With too few pairs pcre2_match returns 0 on a match,
  // which re_is_match's callers could not tell from no match.
  if (!block || block_pairs < captures + 1) {
    const uint32_t pairs = std::max(captures + 1, MATCH_DATA_MIN_PAIRS);
    block.reset(pcre2_match_data_create(pairs, gadblock.pcre2_ctx.get()));
    // After a failed allocation the size goes back to 0 and null is returned, so the next call
    // allocates again.
    block_pairs = block ? pairs : 0;
  }
  return block.get();
}

}  // namespace

int re_is_match(const re_code *code, const char *subject, int length, int rule_line, int source) {
  // This trace runs before the argument check, so it has to cope with a null subject and a
  // negative length itself.
  ADBLOCK_TRACE("begin_re_is_match rule=%d source=%d len=%d content=%.*s\n", rule_line, source,
                length, length > 0 ? length : 0, subject != nullptr ? subject : "");
  QM_FATAL_CHECK(code != nullptr && subject != nullptr && length > 0);
  pcre2_match_data *md = thread_match_data(code);
  QM_FATAL_CHECK(md != nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), static_cast<PCRE2_SIZE>(length),
                       0, 0, md, gadblock.pcre2_match_ctx.get());
  if (rc < 0) {
    // Errors such as reaching the depth limit are logged and then reported as 0, the same as no
    // match.
    if (rc != PCRE2_ERROR_NOMATCH) {
      log_printf(LEVEL_WARNING, "Matching warn rule=%d rc=%d buf=%s\n", rule_line, rc,
                 re_error_text(rc).c_str());
      log_printf(LEVEL_WARNING, "Matching warn len=%d content=%s\n", length, subject);
    }
    rc = 0;
  }
  ADBLOCK_TRACE("end_re_is_match rule=%d source=%d len=%d content=%.*s\n", rule_line, source,
                length, length, subject);
  return rc;
}

namespace {

// Returns 1 when the substitution ran, even if nothing matched; `dst` then equals the source. A
// result of 1 therefore does not show that the text changed.
int replace_all(const re_code *code, const ks_string *src, const ks_string *replacement,
                ks_string *dst) {
  dst->clear();
  QM_FATAL_CHECK(code != nullptr);
  QM_FATAL_CHECK(src->s != nullptr && src->l > 0);
  QM_FATAL_CHECK(replacement->s != nullptr);
  // PCRE2 reads the source while it writes the output, so the two strings need separate buffers.
  QM_FATAL_CHECK(src->s != dst->s);
  if (dst->s == nullptr) ks_resize(dst, src->l + 1);
  int rc = PCRE2_ERROR_NOMEMORY;
  if (dst->s != nullptr) {
    constexpr uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    PCRE2_SIZE out_length = dst->m;
    // out_length works both ways: capacity on entry, result length on return. It must be set to
    // the capacity again before a second call.
    const auto substitute = [&] {
      return pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(src->s), src->l, 0, options,
                              nullptr, gadblock.pcre2_match_ctx.get(),
                              reinterpret_cast<PCRE2_SPTR>(replacement->s), replacement->l,
                              reinterpret_cast<PCRE2_UCHAR *>(dst->s), &out_length);
    };
    rc = substitute();
    // With PCRE2_SUBSTITUTE_OVERFLOW_LENGTH a short buffer yields the size needed, including the
    // final NUL: a 30-byte result reports 31. One retry is thus enough. The bound keeps the cast
    // to 32 bits from truncating.
    if (rc == PCRE2_ERROR_NOMEMORY && out_length <= UINT32_MAX) {
      ks_resize(dst, static_cast<uint32_t>(out_length));
      out_length = dst->m;
      rc = substitute();
    }
    if (rc >= 0) {
      dst->l = static_cast<uint32_t>(out_length);
      dst->s[dst->l] = 0;
      return 1;
    }
  }
  // A failed substitution may have left partial output, so it is discarded and the source is
  // copied unchanged.
  dst->clear();
  ks_append(dst, src->s, src->l);
  return 0;
}

}  // namespace

int pcre2_replace_all2(const re_code *code, const ks_string *src, const ks_string *replacement,
                       ks_string *dst, int rule_line, int source) {
  ADBLOCK_TRACE("begin_pcre2_replace_all2 rule=%d source=%d content=%.*s\n", rule_line, source,
                static_cast<int>(replacement->l), replacement->c_str());
  const int result = replace_all(code, src, replacement, dst);
  ADBLOCK_TRACE("end_pcre2_replace_all2 rule=%d source=%d content=%.*s\n", rule_line, source,
                static_cast<int>(replacement->l), replacement->c_str());
  return result;
}

int pcre2_replace_all(const re_code *code, const ks_string *src, const ks_string *replacement,
                      ks_string *dst) {
  return replace_all(code, src, replacement, dst);
}

// The pattern is compiled on each call and freed on return, so repeated use is cheaper with a
// compiled code and pcre2_replace_all.
int pcre2_replace_pattern(const char *pattern_text, const ks_string *src,
                          const char *replacement_text, ks_string *dst) {
  int code = 0;
  size_t offset = 0;
  pcre2_code_ptr re = re_compile(pattern_text, gadblock.compile_options, &code, &offset);
  if (!re) {
    log_printf(LEVEL_ERROR, "re compile error, errornumber=%d erroroffset=%d\n", code,
               static_cast<int>(offset));
    // Unlike a failed substitution, a pattern that does not compile leaves `dst` untouched.
    return 0;
  }
  const ks_string replacement(replacement_text);
  return replace_all(re.get(), src, &replacement, dst);
}

// The general context comes first because the other contexts are created from it; its presence
// also marks the setup as done.
void adblock_global_init() {
  if (gadblock.pcre2_ctx) return;  // already set up
  gadblock.pcre2_ctx.reset(pcre2_general_context_create(engine_malloc, engine_free, nullptr));
  if (gadblock.pcre2_ctx) {
    gadblock.pcre2_compile_ctx.reset(pcre2_compile_context_create(gadblock.pcre2_ctx.get()));
  }
  QM_ASSERT(NULL != gadblock.pcre2_ctx.get() && NULL != gadblock.pcre2_compile_ctx.get(),
            SRC_ADBLOCK);
  // Under PCRE2_UNGREEDY quantifiers are lazy unless followed by "?", so ".*" in translated
  // patterns takes the shortest stretch that lets the rest match.
  gadblock.compile_options = PCRE2_UNGREEDY;
  gadblock.pcre2_match_ctx.reset(pcre2_match_context_create(gadblock.pcre2_ctx.get()));
  // A missing match context is tolerated: PCRE2 accepts null there and falls back to its default
  // limits.
  if (gadblock.pcre2_match_ctx)
    pcre2_set_depth_limit(gadblock.pcre2_match_ctx.get(), RE_DEPTH_LIMIT);
  // Matches one character of URL_ESCAPE_SET and captures it as group 1. It is compiled last of the
  // PCRE2 objects because re_compile uses the compile context and options set above.
  gadblock.escape_re =
      re_compile("([.$+?{}()\\[\\]\\\\])", gadblock.compile_options, nullptr, nullptr);
  gadblock.ring_fd = ring_log_open();
}

// Teardown runs in reverse order of creation. Clearing pcre2_ctx also lets a later
// adblock_global_init run its setup again.
void adblock_global_free() {
  gadblock.escape_re.reset();
  gadblock.pcre2_match_ctx.reset();
  gadblock.pcre2_compile_ctx.reset();
  gadblock.pcre2_ctx.reset();
}
