/*
 * Joins selectors into comma-separated lists, each ended by one hiding rule; the caller's run
 * counts the selector characters, without commas, of the list still open. The caller closes the
 * sheet after the last append, or the final list lacks its declarations.
 */
#include "adblock/css_sheet.h"

void css_make_room(ks_string *css, uint32_t growth) {
  if (css->m - css->l < CSS_MIN_ROOM) ks_resize(css, ks_round_pow2(css->m + growth));
}

void css_sheet_close(ks_string *css, int32_t *run) {
  if (*run <= 0) return;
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
  // With 2000 characters open, a selector of 48 reaches 2048 and starts a new list.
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
