/*
 * Turns rule patterns and search/replace texts into regular expressions and manages the life of
 * the compiled code. rule_to_regex translates a pattern, builds its quick pre-check and then
 * compiles at once or marks the expression lazy; a lazy one is rebuilt from the quick pattern on
 * the first get(). rule_expression keeps its state in one atomic word: 0 for none, LAZY, a pointer
 * to compiled code, or a pointer to a rule_extra tagged with EXTRA, whose own expression then
 * holds the state. rule_translate_search does the same job for the search half of replacing rules.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "adblock/pattern.h"
#include "adblock/regex.h"
#include "adblock/rule.h"
#include "common/log.h"
#include "common/text.h"

namespace {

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

}  // namespace

// A body of 'a*b' with ANCHOR_START and end set gives '^a.*b$'. Both the parser and
// rule_expression::get() build through here, so a lazy rule compiles to the same translation.
std::string wildcard_to_regex(const wildcard_form &form) {
  if (form.body.empty() && !form.end) return ".*";
  std::string out;
  if (form.lltype == ANCHOR_START) out = "^";
  if (form.lltype == ANCHOR_HOST) out = RE_DOMAIN_ANCHOR;
  out += wildcard_body_to_regex(form.body);
  if (form.end) out += '$';
  return out;
}

url_translation translate_url_pattern(std::string_view t) {
  url_translation out;
  if (t.size() >= 2 && t.front() == '/' && t.back() == '/') {
    out.flags |= RULE_REGEX;
    std::string_view x = t.substr(1, t.size() - 2);
    // The scheme is cut out and the anchor put back: 10 is the length of '^http:\/\/' and 11 that
    // of the https form. '/^https:\/\/ads/' becomes '^ads' with RULE_HTTPS.
    if (starts_nocase(x, "^http:\\/\\/")) {
      out.regex = "^";
      out.regex += x.substr(10);
    } else if (starts_nocase(x, "^https:\\/\\/")) {
      out.regex = "^";
      out.regex += x.substr(11);
      out.flags |= RULE_HTTPS;
    } else {
      // Any other expression is matched as written against the whole URL.
      out.regex = x;
      out.whole_url = true;
      if (starts_nocase(x, "https:\\/\\/")) out.flags |= RULE_HTTPS;
    }
    return out;
  }
  const wildcard_form form = split_wildcard(t);
  out.lltype = form.lltype;
  out.regex = wildcard_to_regex(form);
  // An unanchored pattern may match the scheme as well ('://ads.').
  out.whole_url = form.lltype == ANCHOR_NONE;
  return out;
}

std::string translate_search(std::string_view search) {
  std::string out;
  out.reserve(search.size() + 16);
  for (char c : search) {
    // Tested before the wildcards, so putting '*' or '?' into SEARCH_ESCAPE_SET would turn that
    // wildcard into a literal.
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

// The nth star stands for the nth '(.*)' that translate_search made: 'x*y*' becomes 'x$1y$2'. A
// '$' already in the text is kept as it is.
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

rule_expression::~rule_expression() { release_word(); }

void rule_expression::release_word() {
  const uintptr_t old = word_.exchange(0, std::memory_order_acq_rel);
  // EXTRA is tested first because a tagged word also compares greater than LAZY. The unique_ptr
  // destroys the rule_extra, and with it the expression it holds.
  if (old & EXTRA) {
    std::unique_ptr<rule_extra> owner(reinterpret_cast<rule_extra *>(old & ~EXTRA));
  } else if (old > LAZY) {
    pcre2_code_ptr owner(reinterpret_cast<re_code *>(old));
  }
}

rule_expression &rule_expression::operator=(rule_expression &&other) noexcept {
  if (this != &other) {
    release_word();
    // Taking the word out of other leaves it empty, so its destructor frees nothing that now
    // belongs here.
    word_.store(other.word_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

void rule_expression::set(pcre2_code_ptr code) {
  if (rule_extra *x = extra()) {
    x->expression.set(std::move(code));
    return;
  }
  release_word();
  word_.store(reinterpret_cast<uintptr_t>(code.release()), std::memory_order_release);
}

void rule_expression::set_lazy() {
  if (rule_extra *x = extra()) {
    x->expression.set_lazy();
    return;
  }
  release_word();
  word_.store(LAZY, std::memory_order_release);
}

// A lazy expression is true although nothing is compiled yet; use compiled() to ask for code that
// exists.
rule_expression::operator bool() const {
  const uintptr_t w = word_.load(std::memory_order_acquire);
  return (w & EXTRA) ? static_cast<bool>(extra()->expression) : w != 0;
}

const re_code *rule_expression::compiled() const {
  const uintptr_t w = word_.load(std::memory_order_acquire);
  if (w & EXTRA) return extra()->expression.compiled();
  return w > LAZY ? reinterpret_cast<const re_code *>(w) : nullptr;
}

rule_extra &rule_expression::more() {
  if (rule_extra *x = extra()) return *x;
  auto x = std::make_unique<rule_extra>();
  // Ownership of the code moves into the new rule_extra with the word. word_ is then overwritten
  // and not released, since releasing would free code the rule_extra now owns.
  x->expression.word_.store(word_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  word_.store(reinterpret_cast<uintptr_t>(x.get()) | EXTRA, std::memory_order_release);
  return *x.release();
}

void rule_expression::drop_extra() {
  rule_extra *x = extra();
  if (x == nullptr) return;
  // The word is taken out before the rule_extra is destroyed, or the compiled code would go with
  // it. References got from more() are dead afterwards.
  const uintptr_t held = x->expression.word_.exchange(0, std::memory_order_relaxed);
  std::unique_ptr<rule_extra> owner(x);
  word_.store(held, std::memory_order_release);
}

// Returns null when there is no expression or it fails to compile; a failed lazy one stays LAZY
// and is tried again next time. The result remains owned by this object.
const re_code *rule_expression::get(const adblock_rule *rule) const {
  uintptr_t w = word_.load(std::memory_order_acquire);
  if (w & EXTRA) return extra()->expression.get(rule);
  if (w != LAZY) return w == 0 ? nullptr : reinterpret_cast<const re_code *>(w);
  const quick_pattern &q = rule->quick;
  wildcard_form form;
  // The quick body is lower-cased, which does no harm as the compile is caseless and match-case
  // rules are not made lazy.
  form.body = q.view();
  form.lltype = q.lltype;
  form.end = q.end != 0;
  pcre2_code_ptr fresh =
      re_compile(wildcard_to_regex(form), gadblock.compile_options | RE_CASELESS, nullptr, nullptr);
  if (!fresh) return nullptr;
  // Another thread may have compiled it meanwhile; keep the first.
  if (word_.compare_exchange_strong(w, reinterpret_cast<uintptr_t>(fresh.get()),
                                    std::memory_order_acq_rel)) {
    return fresh.release();
  }
  // The failed exchange has loaded the winner's word into w; fresh is freed on return.
  return w > LAZY ? reinterpret_cast<const re_code *>(w) : nullptr;
}

void rule_to_regex(rule_draft *rule) {
  QM_ASSERT(NULL == rule->regex_str.s, SRC_ADBLOCK);
  const url_translation tr = translate_url_pattern(rule->text.view());
  rule->flags |= tr.flags;
  rule->lltype = static_cast<uint8_t>(tr.lltype & 3);
  rule->whole_url = tr.whole_url ? 1 : 0;
  ks_append(&rule->regex_str, tr.regex);
  quick_pattern_build(&rule->quick, rule->text.view(), tr);
  // The pre-check compares caselessly: it vouches for no match-case rule, and
  // such a rule's expression is compiled now, as it is written.
  if (rule->match_case) rule->quick.sure = 0;
  // Only wildcard patterns can be rebuilt later from quick. Other expressions are compiled now, so
  // a bad one leaves regex false and parse_rule_line rejects the rule.
  if (rule->quick.kind == QUICK_WILDCARD && !rule->match_case) {
    rule->regex.set_lazy();
    return;
  }

  int code = 0;
  size_t offset = 0;
  const uint32_t options = gadblock.compile_options | (rule->match_case ? 0 : RE_CASELESS);
  rule->regex.set(re_compile(rule->regex_str.view(), options, &code, &offset));
  if (!rule->regex) {
    rule_message_start(rule);
    fprintf(stderr, "rule regex compile error line_no:%d %d %d text=%s offset:%d\n", rule->line_no,
            static_cast<int>(rule->regex_str.l), static_cast<int>(strlen(rule->regex_str.c_str())),
            rule->regex_str.c_str(), static_cast<int>(offset));
  }
}

void rule_translate_search(adblock_rule *rule, std::string_view search,
                           std::string_view replacement) {
  rule_extra &x = rule->more();
  // Text between slashes is taken as an expression, with its replacement untouched; other text
  // goes through the wildcard translation.
  const bool raw = search.size() >= 2 && search.front() == '/' && search.back() == '/';
  if (raw) {
    ks_append(&x.search, search.substr(1, search.size() - 2));
    ks_append(&x.replacement, replacement);
  } else {
    ks_string s(search), r(replacement);
    ks_unescape_u(&s);
    ks_unescape_u(&r);
    ks_append(&x.search, translate_search(s.view()));
    ks_append(&x.replacement, translate_replacement(r.view()));
  }
  // parse_replace turns an empty replacement into a space, which keeps this true.
  QM_FATAL_CHECK(x.replacement.l > 0);

  if (rule->flags & RULE_SUBST) {
    const std::string_view repl = x.replacement.view();
    const auto insert_of = [&](const char *tag, uint16_t flag) {
      const size_t n = strlen(tag);
      // Search '</head>' with replacement '<b></head>' is a plain insertion: the 7 bytes of the
      // tag are cut and '<b>' stays, for collect_hook to gather. The search is compared without
      // case, the tail of the replacement with case.
      if (x.search.l == n && strcasecmp(x.search.c_str(), tag) == 0 && repl.size() >= n &&
          repl.substr(repl.size() - n) == tag) {
        rule->flags |= flag;
        x.replacement.l -= static_cast<uint32_t>(n);
        x.replacement.s[x.replacement.l] = 0;
        return true;
      }
      return false;
    };
    if (!insert_of("</head>", RULE_HEAD_INSERT)) insert_of("</body>", RULE_BODY_INSERT);
  }

  const uint32_t options = (rule->flags & RULE_SUBST) ? RE_SUBST_OPTIONS : gadblock.compile_options;
  int code = 0;
  size_t offset = 0;
  x.replace_re = (rule->flags & RULE_SUBST)
                     ? re_compile_budgeted(x.search.view(), options, &code, &offset)
                     : re_compile(x.search.view(), options, &code, &offset);
  if (!x.replace_re) {
    log_printf(LEVEL_ERROR, "PCRE2 compilation repr failed at line:%d %d %s\n", rule->line_no,
               static_cast<int>(offset), re_error_text(code).c_str());
    // Nothing is returned to the caller; this flag makes parse_rule_line skip the pattern and
    // reject the rule.
    rule->flags |= RULE_INVALID;
  }
}
