// The request record's preparation and the two-stage filter decision.
#pragma once

#include "adblock/adblock.h"
#include "adblock/index.h"
#include "adblock/quick_match.h"

int rule_applies(const adblock_rule *rule, adblock_request *request);
// 1 when a rule (or a keyless expression) of the row applied; row 0 holds the
// exception rules, row 1 the blocking rules.
int rules_match_group(const rule_group *group, adblock_request *request, int row);
// The same with the plain procedure only (the reference of the indexed one).
int rules_match_group_plain(const rule_group *group, adblock_request *request, int row);

// What a rule does once it applied, by the kind of its group: true ends the
// lookup.
bool rule_hook(const rule_group *group, adblock_request *request, const adblock_rule *rule);
// The bookkeeping of an applying rule found in a bucket or an option list, then
// its hook.
bool rule_found(const rule_group *group, adblock_request *request, const adblock_rule *rule,
                int row, bool from_bucket);

// Subject of the URL expressions: the URL without its scheme.
inline std::string_view request_subject(const adblock_request *request) {
  const uint32_t skip = request->is_https ? 8 : 7;
  return request->url.view().substr(skip);
}

// The subject with what the indexed matcher noted of it, when it did.
inline quick_subject request_quick_subject(const adblock_request *request) {
  const std::string_view s = request_subject(request);
  quick_subject q;
  q.s = s.data();
  q.n = s.size();
  if (request->scanned_by != nullptr && request->scanned_by == request->filter) {
    q.newline = request->subject_newline != 0;
    q.grams = request->subject_grams;
    q.dots = request->subject_dots;
  } else {
    q.newline = s.find('\n') != std::string_view::npos;
  }
  return q;
}

int request_file_type(std::string_view url);
