// The keys that rules are filed under and requests are looked up by; both
// phases use them.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/ks_string.h"

// Key order: case-insensitive on the common length, then the shorter first.
int key_compare(std::string_view a, std::string_view b);

// Prefix and suffix key of a pattern or URL (both emptied first, unless the
// text begins with "/": then there are none and the buffers stay as they are).
void rule_keys(std::string_view text, ks_string *prefix_key, ks_string *suffix_key);

// The text whose reversal rule_keys gives as the suffix key ("" when it
// gives none), without building either key.
std::string_view suffix_key_text(std::string_view text);
// The same for a text whose anchors and scheme are already skipped: the text
// before its first separator, after its last '*'.
std::string_view suffix_key_scan(std::string_view text);

// Removes a port ("8080:" at the start of a reversed host): keys and the
// hosts they are looked up by are host names.
void strip_reversed_port(ks_string *reversed_host);

// The keys a URL rule is filed under: those of rule_keys that every host the
// rule can match holds at that place. A suffix key needs a host anchor ("||")
// or a start anchor with its scheme, and a host part that a separator, a path,
// a query or the end anchor ends; a prefix key needs the start anchor. Both
// are emptied otherwise (the rule is then keyless).
void rule_url_keys(std::string_view text, int32_t lltype, ks_string *prefix_key,
                   ks_string *suffix_key);
