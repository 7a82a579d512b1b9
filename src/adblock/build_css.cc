/*
 * Gathers generic selectors into one sheet, carrying the open rule's state between calls in
 * css_run until closing.
 */
#include "adblock/build.h"
#include "adblock/css_sheet.h"

// The line needs at least two bytes, or substr(2) throws; "##.ad" adds ".ad".
void filter_css_add_generic(adblock_filter *filter, const ks_string *line) {
  if (filter->generic_count >= MAX_GENERIC_SELECTORS) return;
  // A blank selector would make the whole style rule invalid CSS.
  if (line->view().substr(2).find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return;
  css_make_room(&filter->css, GENERIC_CSS_GROWTH);
  filter->generic_count++;
  css_sheet_append(&filter->css, &filter->css_run, line->view().substr(2), false);
}

void filter_css_close_generic(adblock_filter *filter) {
  css_sheet_close(&filter->css, &filter->css_run);
}
