#include "adblock/fast_index.h"

#include "adblock/decision.h"
#include "adblock/index.h"

struct group_fast_index {};

void group_fast_index_deleter::operator()(group_fast_index *p) const { delete p; }

void fast_index_build(adblock_filter *) {}

int fast_match_group(const rule_group *group, adblock_request *request, int row) {
  return rules_match_group_plain(group, request, row);
}
