// The keys that rules are filed under and requests are looked up by; both
// phases use them.
#pragma once

#include <string_view>

#include "common/ks_string.h"

// Key order: case-insensitive on the common length, then the shorter first.
int key_compare(std::string_view a, std::string_view b);

// Prefix and suffix key of a pattern or URL (both emptied first, unless the
// text begins with "/": then there are none and the buffers stay as they are).
void rule_keys(std::string_view text, ks_string *prefix_key, ks_string *suffix_key);
