/*
 * Collects element-hiding selectors into two sheets through the same append and close steps: one
 * on the filter, filled line by line, and one on the request, filled from the rules of its host.
 * Each sheet has its own run count, which append raises and close resets, so the two are passed
 * together.
 */
#include "adblock/elemhide.h"

#include "adblock/adblock.h"
#include "adblock/fast_index.h"
#include "adblock/index.h"
#include "common/log.h"

namespace {

void make_room(ks_string *css, uint32_t growth) {
  if (css->m - css->l < CSS_MIN_ROOM) ks_resize(css, ks_round_pow2(css->m + growth));
}

}  // namespace

void css_sheet_close(ks_string *css, int32_t *run) {
  if (*run <= 0) return;
  // Append leaves a comma after the last selector; before the brace it would make the whole rule
  // invalid CSS.
  if (css->l > 0 && css->s[css->l - 1] == ',') css->l--;
  ks_append(css, CSS_HIDE_RULE);
  *run = 0;
}

void css_sheet_append(ks_string *css, int32_t *run, std::string_view selector, bool page) {
  const int32_t n = static_cast<int32_t>(selector.size());
  if (n + *run < CSS_RULE_SELECTOR_LIMIT) {
    ks_append(css, selector);
    ks_append(css, ",");
    *run += n;
    return;
  }
  // The open list ends first, since an over-long selector gets a rule of its own and leaves the
  // run at 0.
  css_sheet_close(css, run);
  if (n < CSS_RULE_SELECTOR_LIMIT) {
    ks_append(css, selector);
    ks_append(css, ",");
    *run = n;
  } else if (page) {
    ks_append(css, " ");
    ks_append(css, selector);
    ks_append(css, " ");
    ks_append(css, CSS_HIDE_RULE);
  } else {
    ks_append(css, selector);
    ks_append(css, CSS_HIDE_RULE);
  }
}

void filter_css_add_generic(adblock_filter *filter, const ks_string *line) {
  if (filter->generic_count >= MAX_GENERIC_SELECTORS) return;
  // A blank selector would make the whole style rule invalid CSS.
  if (line->view().substr(2).find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return;
  make_room(&filter->css, GENERIC_CSS_GROWTH);
  // Blank selectors have returned by now, so they do not use up the limit.
  filter->generic_count++;
  css_sheet_append(&filter->css, &filter->css_run, line->view().substr(2), false);
}

void filter_css_close_generic(adblock_filter *filter) {
  css_sheet_close(&filter->css, &filter->css_run);
}

bool css_bucket_rule(const adblock_rule *rule, adblock_request *request, bool whole) {
  const std::string_view host = request->host.view();
  const std::string_view domain = rule->text.view();
  // The length test comes first because the subtraction would wrap for a domain longer than the
  // host.
  if (host.size() < domain.size() || host.substr(host.size() - domain.size()) != domain) {
    return false;
  }
  if (rule->regex_str.l == 0) return true;
  // Found through a parent domain, such a rule adds nothing, yet true lets the rest of the bucket
  // be tried.
  if (rule->lltype == 1 && !whole) return true;
  make_room(&request->css, PAGE_CSS_GROWTH);
  css_sheet_append(&request->css, &request->css_run, rule->regex_str.view(), true);
  return true;
}

void request_css_build(const adblock_filter *filter, adblock_request *request) {
  // False here means the request's key hits could not all be noted, so the sheet is built by the
  // walk below.
  if (filter->fast && !filter->reference && fast_css_build(filter, request)) return;
  request->css.clear();
  request->css_run = 0;
  const std::vector<key_bucket> &buckets =
      filter->groups[request->is_https ? 1 : 0][KIND_ELEMHIDE].keys[1];
  visit_host_candidates(buckets, request->host_rev.view(),
                        [request](const key_bucket &bucket, bool whole) {
                          for (const adblock_rule *rule : bucket.rules) {
                            if (!css_bucket_rule(rule, request, whole)) break;
                          }
                          return false;
                        });
  if (request->css.l > 0) css_sheet_close(&request->css, &request->css_run);
}
