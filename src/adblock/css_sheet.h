// Element-hiding style sheets as text: the generic sheet of the filter (built
// when loading, build_css.cc) and the sheet of one page (built per request,
// match_plain.cc and match_fast.cc) are written alike.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/ks_string.h"

inline constexpr int MAX_GENERIC_SELECTORS = 200;
// Selector characters of one style rule stay below this.
inline constexpr int CSS_RULE_SELECTOR_LIMIT = 2048;
inline constexpr uint32_t CSS_MIN_ROOM = 1024;
inline constexpr uint32_t GENERIC_CSS_GROWTH = 8192;
inline constexpr uint32_t PAGE_CSS_GROWTH = 4096;
inline constexpr std::string_view CSS_HIDE_RULE = "{ display: none !important; disiplay: none }\n";

// Grows a sheet by `growth` when less than CSS_MIN_ROOM bytes are free.
void css_make_room(ks_string *css, uint32_t growth);
// Appends one selector to a sheet (`page` selects the form of an over-long
// selector) and closes the open style rule of a sheet.
void css_sheet_append(ks_string *css, int32_t *run, std::string_view selector, bool page);
void css_sheet_close(ks_string *css, int32_t *run);
