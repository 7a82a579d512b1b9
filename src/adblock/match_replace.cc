/*
 * Rewrites a response body: a style element and the inserts are first put into an HTML page, then
 * the request's replace rules run over the result in order. adblock_rule_replace drives both steps
 * and leaves the text in out, while body itself is only read. One time budget covers all the rules
 * of a response. Once it is spent every change is dropped, the inserted style included, and out
 * gets a copy of body.
 */
#include <strings.h>

#include <cstring>
#include <utility>

#include "adblock/adblock.h"
#include "adblock/filter.h"
#include "adblock/regex.h"
#include "adblock/rule.h"
#include "common/log.h"

namespace {

// "</head>" is looked for only this far into the body.
constexpr uint32_t HEAD_SCAN_LIMIT = 0x20000;
constexpr std::string_view STYLE_OPEN = "\n<style type=\"text/css\">\n";
constexpr std::string_view STYLE_CLOSE = "\n</style>\n";

// Places named in the messages of adblock_rule_replace.
enum replace_place : int {
  PLACE_EMPTY_BODY = 1,
  PLACE_ONE_RULE = 2,
  PLACE_CHAIN = 3,
};

constexpr size_t NOT_FOUND = static_cast<size_t>(-1);

// Returns the offset of the '<' that opens the closing head tag, in any letter case, or NOT_FOUND
// as soon as a zero byte is met.
size_t find_head_close(std::string_view body) {
  const size_t limit = body.size() < HEAD_SCAN_LIMIT ? body.size() : HEAD_SCAN_LIMIT;
  for (size_t i = 0; i < limit; i++) {
    const char c = body[i];
    if (c == 0) return NOT_FOUND;
    if (c != '<') continue;
    // The rest of the tag must fit before limit: with limit 10 and '<' at 4, 5 bytes remain where
    // 6 are needed.
    if (limit - (i + 1) < 6) return NOT_FOUND;
    if (strncasecmp(body.data() + i + 1, "/head>", 6) == 0) return i;
  }
  return NOT_FOUND;
}

size_t find_nocase(std::string_view text, size_t from, std::string_view needle) {
  for (size_t i = from; i + needle.size() <= text.size(); i++) {
    if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return NOT_FOUND;
}

// The body with the style element and the inserts, or false when the body
// has no "</head>" where it is looked for.
bool insert_style(const adblock_request *request, std::string_view body, ks_string *t) {
  const size_t p = find_head_close(body);
  if (p == NOT_FOUND) return false;
  // Searched from p on, so q never lies before p and the pieces cut below stay in order. Without a
  // closing body tag the tail insert is left out.
  const size_t q = request->body_insert.l > 0 ? find_nocase(body, p, "</body") : NOT_FOUND;
  const std::string_view generic = request->filter->css.view();
  const std::string_view page = request->css.view();
  const std::string_view head = request->head_insert.view();
  const std::string_view tail = request->body_insert.view();
  size_t size = body.size() + STYLE_OPEN.size() + generic.size() + page.size() +
                STYLE_CLOSE.size() + head.size() + (q != NOT_FOUND ? tail.size() : 0);
  // The size is handed on as 32 bits, with one byte more than the text. A larger page goes on
  // without the style.
  if (size + 1 > UINT32_MAX) return false;
  ks_resize(t, static_cast<uint32_t>(size + 1));
  ks_append(t, body.substr(0, p));
  ks_append(t, STYLE_OPEN);
  ks_append(t, generic);
  ks_append(t, page);
  ks_append(t, STYLE_CLOSE);
  ks_append(t, head);
  if (q != NOT_FOUND) {
    ks_append(t, body.substr(p, q - p));
    ks_append(t, tail);
    ks_append(t, body.substr(q));
  } else {
    ks_append(t, body.substr(p));
  }
  return true;
}

// The substitution budget of one response, for as long as it is rewritten.
struct budget_scope {
  // The destructor ends the budget on each way out. Copying is ruled out because a second
  // destructor would end it twice.
  budget_scope() { replace_budget_begin(REPLACE_BUDGET_MS); }
  ~budget_scope() { replace_budget_end(); }
  budget_scope(const budget_scope &) = delete;
  budget_scope &operator=(const budget_scope &) = delete;
};

// Past the budget the page goes out as it came.
int budget_spent(const adblock_rule *rule, const ks_string *body, ks_string *out) {
  log_printf(LEVEL_WARNING, "replace budget of %d ms spent at rule line=%d, page sent unchanged\n",
             REPLACE_BUDGET_MS, rule->line_no);
  // out may already hold the text of an earlier step.
  out->clear();
  ks_append(out, body->view());
  return 0;
}

}  // namespace

int adblock_rule_replace(adblock_request *request, ks_string *body, ks_string *out) {
  if (body->s == nullptr || body->l == 0) {
    log_printf(LEVEL_ERROR, "WARN %s#%d: body_len=0\n", "adblock_rule_replace", PLACE_EMPTY_BODY);
    return 0;
  }
  // out is cleared and written while body is still being read, so they must be two strings.
  QM_ASSERT(body != out, SRC_ADBLOCK);

  ks_string styled;
  bool rewritten = false;
  if (request->is_html &&
      (request->css.l > 0 || request->head_insert.l > 0 || request->body_insert.l > 0) &&
      request->filter != nullptr && request->host.l > 0) {
    rewritten = insert_style(request, body->view(), &styled);
  }
  const ks_string *current = rewritten ? &styled : body;
  const std::vector<const adblock_rule *> &rules = request->replace_rules;

  if (rules.empty()) {
    if (rewritten) {
      *out = std::move(styled);
      return 1;
    }
    out->clear();
    ks_append(out, body->view());
    return 0;
  }
  const budget_scope budget;
  if (rules.size() == 1) {
    const adblock_rule *rule = rules.front();
    const int ran = pcre2_replace_all2(rule->replace_re(), current, &rule->replacement(), out,
                                       rule->line_no, RE_SOURCE_PAGE_REPLACE);
    if (replace_budget_spent()) return budget_spent(rule, body, out);
    // An inserted style changes the page even when the rule replaced nothing.
    return rewritten ? 1 : ran;
  }

  // Each step writes into the buffer the previous step did not write into.
  ks_string scratch;
  // Steps 0 and 2 write to out, step 1 to scratch. Three rules thus finish in out and two in
  // scratch, which is then moved to out at the end.
  ks_string *dest[2] = {out, &scratch};
  const ks_string *src = current;
  for (size_t i = 0; i < rules.size(); i++) {
    const adblock_rule *rule = rules[i];
    ks_string *d = dest[i % 2];
    // A step must not write over the text it reads; a destination not used so far may have no
    // buffer yet.
    QM_ASSERT(d->s == nullptr || d->s != src->s, SRC_ADBLOCK);
    const int ran = pcre2_replace_all2(rule->replace_re(), src, &rule->replacement(), d,
                                       rule->line_no, RE_SOURCE_PAGE_CHAIN);
    if (replace_budget_spent()) return budget_spent(rule, body, out);
    if (!ran) {
      if (i == 0) log_printf(LEVEL_ERROR, "replace error line=%d\n", PLACE_CHAIN);
      // d holds an unchanged copy of the text before this step.
      if (d != out) *out = std::move(*d);
      return 0;
    }
    src = d;
  }
  if (src != out) {
    QM_ASSERT(out->s != scratch.s, SRC_ADBLOCK);
    *out = std::move(scratch);
  }
  return 1;
}
