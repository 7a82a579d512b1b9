// The indexed matcher: the lookups of rules_match_group_plain and
// request_css_build with the same decisions, `line`, match flags and sheets,
// but without trying rules whose expressions cannot match:
// - the buckets whose keys are prefixes of a request's host are found once
//   per request, for all groups of its half, through a hash of every key;
// - the keyless lists are filed under a four-byte piece of a literal that
//   every match contains, so only rules whose piece the URL holds are tried;
// - every expression is first put to its exact pre-check (quick_match.h).
#pragma once

struct adblock_filter;
struct adblock_request;
struct rule_group;

// Builds the indexes (at the end of finishing).
void fast_index_build(adblock_filter *filter);
int fast_match_group(const rule_group *group, adblock_request *request, int row);
// request_css_build through the hash of the keys; false when the request's
// host has more matching keys than the request can note (the caller then
// builds the sheet the plain way).
bool fast_css_build(const adblock_filter *filter, adblock_request *request);
