// Element-hiding style sheets: the generic sheet of the filter and the sheet
// of one page.
#pragma once

#include <string_view>

#include "common/ks_string.h"

struct adblock_filter;
struct adblock_request;
struct adblock_rule;

inline constexpr int MAX_GENERIC_SELECTORS = 200;
// Selector characters of one style rule stay below this.
inline constexpr int CSS_RULE_SELECTOR_LIMIT = 2048;
inline constexpr uint32_t CSS_MIN_ROOM = 1024;
inline constexpr uint32_t GENERIC_CSS_GROWTH = 8192;
inline constexpr uint32_t PAGE_CSS_GROWTH = 4096;
inline constexpr std::string_view CSS_HIDE_RULE = "{ display: none !important; disiplay: none }\n";

// Takes the selector of a line that begins with "##".
void filter_css_add_generic(adblock_filter *filter, const ks_string *line);
void filter_css_close_generic(adblock_filter *filter);
// Fills the request's page sheet from the element-hiding rules of its host.
void request_css_build(const adblock_filter *filter, adblock_request *request);

// One rule of a bucket found for the page's host (`whole`: its key is the
// whole host): appends its selector when it applies; false when the host does
// not end with the rule's domain, which ends the bucket.
bool css_bucket_rule(const adblock_rule *rule, adblock_request *request, bool whole);

// Appends one selector to a sheet (`page` selects the form of an over-long
// selector) and closes the open style rule of a sheet.
void css_sheet_append(ks_string *css, int32_t *run, std::string_view selector, bool page);
void css_sheet_close(ks_string *css, int32_t *run);
