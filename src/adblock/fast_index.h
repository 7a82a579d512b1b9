// The indexed matcher: the same lookups as rules_match_group_plain, with the
// same decisions, `line` and match flags, but without trying rules whose
// expressions cannot match.
#pragma once

struct adblock_filter;
struct adblock_request;
struct rule_group;

// Builds the indexes of the groups it serves (at the end of finishing).
void fast_index_build(adblock_filter *filter);
int fast_match_group(const rule_group *group, adblock_request *request, int row);
