// The match phase: the request record's preparation and the two-stage
// decision (match_decision.cc), which chooses between two procedures with the
// same decisions, side by side:
// - the plain procedure (match_plain.cc): the buckets whose keys are prefixes
//   of the request's host, then the keyless lists, rule by rule;
// - the indexed matcher (match_fast.cc, over the tables of fast_index.h),
//   which skips rules whose expressions cannot match.
// Both try a rule through match_rule.cc. Nothing here files or builds
// (build.h does).
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "adblock/adblock.h"
#include "adblock/filter.h"
#include "adblock/quick_match.h"

// --- one rule against one request (match_rule.cc) ---

bool rule_applies(const adblock_rule *rule, adblock_request *request);
// The type and party conditions of a rule's `types` (the first of
// rule_applies' tests that need no text), which the indexed matcher also puts
// to a rule before it reads the rule.
inline bool rule_types_allow(uint32_t types, const adblock_request *request) {
  const uint32_t kinds = types & TYPE_KINDS;
  if (kinds != 0) {
    const uint32_t request_kinds = request->flags & TYPE_KINDS;
    if (request->early_exceptions && request_kinds == 0) return false;
    if (types & TYPE_EXCLUDED) {
      if (kinds == TYPE_KINDS || (request_kinds & kinds) != 0) return false;  // excludes every type
    } else if ((request_kinds & kinds) == 0) {
      return false;
    }
  }
  const bool third_party = (request->flags & TYPE_THIRD_PARTY) != 0;
  if ((types & TYPE_PARTY_THIRD) && !third_party) return false;
  if ((types & TYPE_PARTY_FIRST) && third_party) return false;
  return true;
}
// The pre-check of a rule's expression against a subject: the prepared one
// (with what the indexed matcher noted of it) or any other; the reference
// answers QUICK_MAYBE, so that every expression runs.
quick_result expression_check(const adblock_rule *rule, const adblock_request *request);
// What a rule does once it applied, by the kind of its group: true ends the
// lookup.
bool rule_hook(const rule_group *group, adblock_request *request, const adblock_rule *rule);
// The bookkeeping of an applying rule found in a bucket or an option list, then
// its hook.
bool rule_found(const rule_group *group, adblock_request *request, const adblock_rule *rule,
                int row, bool from_bucket);
// One element-hiding rule of a bucket found for the page's host (`key`: the
// bucket's key, the rule's domain reversed; `whole`: it is the whole host):
// appends its selector when it applies; false when the host does not end
// with the rule's domain, which ends the bucket.
bool css_bucket_rule(const adblock_rule *rule, std::string_view key, adblock_request *request,
                     bool whole);

// --- the decision (match_decision.cc) ---

// True when a rule (or a keyless expression) of the row applied; row 0 holds
// the exception rules, row 1 the blocking rules. Chooses the procedure.
bool rules_match_group(const rule_group *group, adblock_request *request, int row);
// Fills the request's page sheet from the element-hiding rules of its host.
void request_css_build(const adblock_filter *filter, adblock_request *request);
int request_file_type(std::string_view url);

// --- the plain procedure (match_plain.cc) ---

bool rules_match_group_plain(const rule_group *group, adblock_request *request, int row);
void plain_css_build(const adblock_filter *filter, adblock_request *request);

// --- the indexed matcher (match_fast.cc) ---

bool fast_match_group(const rule_group *group, adblock_request *request, int row);
// The page sheet through the hash of the keys; false when the request's host
// has more matching keys than the request can note (the caller then builds
// the sheet the plain way).
bool fast_css_build(const adblock_filter *filter, adblock_request *request);

// --- the subject of the URL expressions ---

// The URL without its scheme.
inline std::string_view request_subject(const adblock_request *request) {
  const uint32_t skip = request->is_https ? 8 : 7;
  return request->url.view().substr(skip);
}

// The subject of a rule's URL expression: the whole URL or the URL without
// its scheme (adblock_rule::whole_url).
inline std::string_view rule_subject(const adblock_rule *rule, const adblock_request *request) {
  return rule->whole_url ? request->url.view() : request_subject(request);
}

// A subject with what the indexed matcher noted of the URL, when it did (the
// scheme has neither dots nor line feeds, and the pieces of the whole URL
// include those of the URL without its scheme).
inline quick_subject request_quick_subject(const adblock_request *request, bool whole = false) {
  const std::string_view lower = request->url_lower.view();
  const std::string_view s = whole ? lower : lower.substr(request->is_https ? 8 : 7);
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

// --- bucket lookups (match_plain.cc) ---

// Visits, in ascending key order, every bucket whose key is a case-insensitive
// prefix of `subject`; `visit` returns true to end the traversal. Returns true
// when the visitor ended it.
template <typename Visit>
bool traverse_buckets(const key_vector &buckets, std::string_view subject, Visit &&visit);

// Buckets whose key equals `key` case-insensitively, with the same length.
std::pair<size_t, size_t> buckets_equal_range(const key_vector &buckets, std::string_view key);

// Logs a host name with more than MAX_HOST_CANDIDATES candidate suffixes; the
// walk then stops with no match (the name comes from the client).
void host_candidates_exceeded();

// Visits the buckets of `buckets` filed under each suffix of two or more
// labels of a reversed host name, shortest first, ending with the whole name:
// `visit(bucket, whole)` returns true to end the walk. Returns true when the
// visitor ended it; a name without a "." has no candidate.
template <typename Visit>
bool visit_host_candidates(const key_vector &buckets, std::string_view rev, Visit &&visit) {
  size_t dot = rev.find('.');
  if (dot == std::string_view::npos) return false;
  for (int candidates = 1;; candidates++) {
    if (candidates > MAX_HOST_CANDIDATES) {
      host_candidates_exceeded();
      return false;
    }
    dot = rev.find('.', dot + 1);
    const bool whole = dot == std::string_view::npos;
    const auto [first, last] = buckets_equal_range(buckets, whole ? rev : rev.substr(0, dot));
    for (size_t b = first; b < last; b++) {
      if (visit(buckets[b], whole)) return true;
    }
    if (whole) return false;
  }
}

std::pair<size_t, size_t> buckets_prefix_range(const key_vector &buckets, std::string_view subject,
                                               size_t length);
// Logs a traversal that reached MAX_BUCKET_VISITS; it then stops with no
// match (the subject comes from the client).
void bucket_visit_limit_reached();

template <typename Visit>
bool traverse_buckets(const key_vector &buckets, std::string_view subject, Visit &&visit) {
  if (buckets.empty()) return false;
  int visits = 0;
  for (size_t i = 0; i <= subject.size(); i++) {
    const auto [first, last] = buckets_prefix_range(buckets, subject, i);
    for (size_t b = first; b < last; b++) {
      if (++visits >= MAX_BUCKET_VISITS) {
        bucket_visit_limit_reached();
        return false;
      }
      if (visit(buckets[b])) return true;
    }
  }
  return false;
}
