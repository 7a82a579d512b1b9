/*
 * Matches requests by searching the key buckets directly with the host, then trying the rules
 * without a key one after another. In that matching the order of rules counts, because the search
 * stops at the first rule that ends it. A similar walk over the host's candidates tells whether a
 * name is covered by the HTTPS host rules, and another collects the page's style text.
 */
#include <strings.h>

#include <algorithm>

#include "adblock/css_sheet.h"
#include "adblock/keys.h"
#include "adblock/match.h"
#include "adblock/quick_match.h"
#include "common/log.h"
#include "common/settings.h"

bool rules_match_group_plain(const rule_group *group, adblock_request *request, int row) {
  bool applied = false;
  const auto visit = [&](const key_bucket &bucket) {
    for (const adblock_rule *rule : bucket.rules()) {
      if (!rule_applies(rule, request)) continue;
      if (rule_found(group, request, rule, row, true)) return true;
      applied = true;
    }
    return false;
  };
  // Odd vectors hold keys for the reversed host, even ones for the host: row 1 uses 3, then 2.
  if (traverse_buckets(group->keys[2 * row + 1], request->host_rev.view(), visit)) return true;
  if (traverse_buckets(group->keys[2 * row], request->host.view(), visit)) return true;

  for (const adblock_rule *rule : group->regex_only[row]) {
    if (!rule_for_scheme(rule, request->is_https)) continue;
    const std::string_view subject = rule_subject(rule, request);
    const quick_result pre = expression_check(rule, request);
    if (pre == QUICK_NO) continue;
    const re_code *code = rule->regex.get(rule);
    QM_FATAL_CHECK(code != nullptr);
    // QUICK_NO has already skipped the rule and QUICK_YES accepts it without a run, so only
    // QUICK_MAYBE pays for the expression.
    if (pre == QUICK_YES || re_is_match(code, subject.data(), static_cast<int>(subject.size()), -1,
                                        RE_SOURCE_KEYLESS)) {
      request->match_flags |= MATCH_PLAIN;
      request->line = rule->line_no;
      request->file_no = rule->file_no;
      return true;
    }
  }
  for (const adblock_rule *rule : group->option_rules[row]) {
    if (!rule_applies(rule, request)) continue;
    if (rule_found(group, request, rule, row, false)) return true;
    applied = true;
  }
  return applied;
}

int is_advertise_domain(const adblock_filter *filter, const char *name, int length) {
  if (name == nullptr || length <= 0) return 0;
  const std::string_view service = QM_SERVICE_ADDRESS;
  // The service address itself, never a name that merely starts with it.
  if (static_cast<size_t>(length) == service.size() &&
      strncasecmp(name, service.data(), service.size()) == 0) {
    return 1;
  }
  // The length is passed along because name need not end in a zero byte. Reversing turns the
  // suffixes of the host into prefixes, which the keys are compared with.
  ks_string reversed(std::string_view(name, static_cast<size_t>(length)));
  ks_reverse(&reversed);
  const key_vector &hosts = filter->groups[KIND_HTTPS_HOSTS].keys[1];
  return visit_host_candidates(
             hosts, reversed.view(),
             [](const key_bucket &bucket, bool whole) {
               for (const adblock_rule *rule : bucket.rules()) {
                 // Any rule in the bucket accepts the whole name. When only a parent domain
                 // matched, the rule must be ANCHOR_NONE or ANCHOR_HOST.
                 if (whole || rule->lltype == ANCHOR_NONE || rule->lltype == ANCHOR_HOST)
                   return true;
               }
               return false;
             })
             ? 1
             : 0;
}

void plain_css_build(const adblock_filter *filter, adblock_request *request) {
  request->css.clear();
  request->css_run = 0;
  const key_vector &buckets = filter->groups[KIND_ELEMHIDE].keys[1];
  visit_host_candidates(buckets, request->host_rev.view(),
                        [request](const key_bucket &bucket, bool whole) {
                          for (const adblock_rule *rule : bucket.rules()) {
                            if (!rule_for_scheme(rule, request->is_https)) continue;
                            if (!css_bucket_rule(rule, bucket.key(), request, whole)) break;
                          }
                          // False keeps the visit going, so each candidate suffix can add its
                          // rules; the break above ends one bucket only.
                          return false;
                        });
  if (request->css.l > 0) css_sheet_close(&request->css, &request->css_run);
}
