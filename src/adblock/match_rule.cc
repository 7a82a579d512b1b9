/*
 * Decides whether a rule fits a request and what a fitting rule then does. rule_applies runs the
 * tests (scheme, types, domains, agent, expression) and records in match_flags which sort of rule
 * passed. rule_found notes the rule's place in the request and lets rule_hook act by group kind:
 * rewrite the URL, collect text and replacements, or just report the hit. css_bucket_rule serves
 * element hiding and adds selectors to the request's sheet.
 */
#include <strings.h>

#include <vector>

#include "adblock/css_sheet.h"
#include "adblock/match.h"
#include "adblock/quick_match.h"
#include "common/log.h"
#include "common/text.h"

namespace {

// The first of the page's domains that the rule names decides, so the order of refer_domains
// matters: with 'domain=a.com|~b.a.com', a list giving b.a.com before a.com stops at the stored 0
// and refuses. The caller has checked that domains() is not null.
bool domains_allow(const adblock_rule *rule, const adblock_request *request) {
  const refer_domain_list &refer = request->refer_domains;
  for (size_t i = 0; i < refer.size(); i++) {
    const refer_domain_list::domain &d = refer.get(i);
    if (const int32_t *v = rule->domains()->find(d.text, d.hash)) return *v != 0;
  }
  // No domain of the page named: the rule applies unless it names domains
  // it is for.
  return rule->domains()->nonzero() == 0;
}

bool agents_allow(const adblock_rule *rule, const adblock_request *request) {
  const std::string_view agent = request->agent.view();
  bool found = false;
  for (const ks_string &a : rule->agents()) {
    if (agent.find(a.view()) != std::string_view::npos) {
      found = true;
      break;
    }
  }
  // Names are substrings compared with case. 'agent=~abc' stores 'abc' and sets RULE_WHITE_AGENT,
  // so finding it turns the rule down.
  return (rule->flags & RULE_WHITE_AGENT) ? !found : found;
}

bool redirect_hook(adblock_request *request, const adblock_rule *rule) {
  if (rule->replace_re() == nullptr) return false;
  request->replaced.clear();
  pcre2_replace_all2(rule->replace_re(), &request->url, &rule->replacement(), &request->replaced,
                     rule->line_no, RE_SOURCE_REDIRECT_REPLACE);
  // A result that differs from the URL in letter case alone is no redirect, and replaced is
  // emptied so that this attempt leaves no target behind.
  if (!equal_nocase(request->replaced.view(), request->url.view())) return true;
  request->replaced.clear();
  return false;
}

template <typename T>
bool contains(const std::vector<T> &v, T item) {
  for (const T &x : v) {
    if (x == item) return true;
  }
  return false;
}

void collect_hook(adblock_request *request, const adblock_rule *rule) {
  if (rule->flags & (RULE_HEAD_INSERT | RULE_BODY_INSERT)) {
    // A rule found through several keys inserts its text once.
    if (contains(request->insert_rules, rule)) return;
    request->insert_rules.push_back(rule);
    ks_append(rule->flags & RULE_HEAD_INSERT ? &request->head_insert : &request->body_insert,
              rule->replacement().view());
    return;
  }
  if (!contains(request->replace_rules, rule)) request->replace_rules.push_back(rule);
}

}  // namespace

// The reference runs every expression; otherwise the exact pre-check may rule
// an expression out first.
quick_result expression_check(const adblock_rule *rule, const adblock_request *request) {
  if (request->filter != nullptr && request->filter->reference) return QUICK_MAYBE;
  return quick_check(rule->quick, request_quick_subject(request, rule->whole_url));
}

bool rule_applies(const adblock_rule *rule, adblock_request *request) {
  if (!rule_for_scheme(rule, request->is_https)) return false;
  // A redirect rule with a search expression is tested by that expression on the full URL; its
  // pattern, pre-check and gram bit are then left aside.
  const bool by_url = !((rule->flags & RULE_REDIRECT) && rule->replace_re() != nullptr);
  // The steps are independent tests. Unless deciding as the reference, the
  // cheapest goes first: a piece that every match of the URL expression holds
  // is missing from the URL.
  if (by_url && rule->quick.gram_bit != 0 && request->scanned_by == request->filter &&
      !request->filter->reference &&
      ((rule->flags & RULE_HTTPS) != 0) == (request->is_https != 0)) {
    // gram_bit counts from 1, with 0 for none. A value of 70 is bit 69: word 1 (69 >> 6), position
    // 5 (69 & 63).
    const uint32_t bit = rule->quick.gram_bit - 1u;
    if (!(request->subject_grams[bit >> 6] & (uint64_t{1} << (bit & 63)))) return false;
  }
  if (!rule_types_allow(rule->types, request)) return false;
  if ((request->flags & TYPE_DOMAINS) && rule->domains() != nullptr &&
      !domains_allow(rule, request))
    return false;
  // A request without an agent passes this test.
  if ((rule->flags & RULE_AGENT) && request->agent.l > 0 && !rule->agents().empty() &&
      !agents_allow(rule, request)) {
    return false;
  }
  if (!by_url) {
    if (!re_is_match(rule->replace_re(), request->url.c_str(), static_cast<int>(request->url.l),
                     rule->line_no, RE_SOURCE_REDIRECT)) {
      return false;
    }
  } else {
    const std::string_view subject = rule_subject(rule, request);
    QM_FATAL_CHECK(!subject.empty());
    const quick_result pre = expression_check(rule, request);
    // A lazy expression counts as present; get() compiles it only once the pre-check has answered
    // QUICK_MAYBE.
    if (pre == QUICK_NO || !rule->regex) return false;
    if (pre == QUICK_MAYBE) {
      const re_code *code = rule->regex.get(rule);
      if (code == nullptr) return false;
      if (!re_is_match(code, subject.data(), static_cast<int>(subject.size()), rule->line_no,
                       RE_SOURCE_RULE)) {
        return false;
      }
    }
  }
  if (rule->flags & RULE_DOMAIN) {
    request->match_flags |= MATCH_DOMAIN;
  } else if (rule->flags & RULE_GENERIC) {
    request->match_flags |= MATCH_GENERIC;
  } else {
    request->match_flags |= MATCH_PLAIN;
  }
  return true;
}

// True for a redirect that changed the URL and for the default kinds; a substitution is only
// collected and yields false.
bool rule_hook(const rule_group *group, adblock_request *request, const adblock_rule *rule) {
  switch (group->kind) {
    case KIND_REDIRECT:
      return redirect_hook(request, rule);
    case KIND_SUBST:
      collect_hook(request, rule);
      return false;
    default:
      return true;
  }
}

bool rule_found(const rule_group *group, adblock_request *request, const adblock_rule *rule,
                int row, bool from_bucket) {
  // Stored before the hook runs, so both are set even when the hook returns false.
  request->line = rule->line_no;
  request->file_no = rule->file_no;
  if (from_bucket && row == 0 && (rule->flags & RULE_SUPER_WHITE)) {
    request->match_flags |= MATCH_SUPER_WHITE;
  }
  return rule_hook(group, request, rule);
}

bool css_bucket_rule(const adblock_rule *rule, std::string_view key, adblock_request *request,
                     bool whole) {
  // The host ends with the domain: its last bytes are the key's, backwards.
  const std::string_view host = request->host.view();
  if (host.size() < key.size()) return false;
  const char *end = host.data() + host.size();
  for (size_t i = 0; i < key.size(); i++) {
    if (end[-1 - static_cast<ptrdiff_t>(i)] != key[i]) return false;
  }
  const std::string_view selector = rule->selector();
  if (selector.empty()) return true;
  if (rule->lltype == ANCHOR_START && !whole) return true;
  css_make_room(&request->css, PAGE_CSS_GROWTH);
  css_sheet_append(&request->css, &request->css_run, selector, true);
  return true;
}
