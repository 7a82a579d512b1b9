#include <strings.h>

#include <algorithm>
#include <cstring>

#include "adblock/keys.h"
#include "adblock/match.h"
#include "adblock/quick_match.h"
#include "common/log.h"

static_assert(REQUEST_GRAM_WORDS == SUBJECT_GRAM_WORDS);

namespace {

bool starts_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

const char *or_none(const ks_string &s) { return s.l > 0 ? s.s : "none"; }

void lower_url(adblock_request *request) {
  request->url_lower.clear();
  ks_append(&request->url_lower, request->url.view());
  for (uint32_t i = 0; i < request->url_lower.l; i++) {
    const char c = request->url_lower.s[i];
    if (c >= 'A' && c <= 'Z') request->url_lower.s[i] = static_cast<char>(c + 32);
  }
}

}  // namespace

const char *filter_decision_name(int decision) {
  switch (decision) {
    case FILTER_ERROR:
      return "error";
    case FILTER_NEW:
      return "new";
    case FILTER_PASS:
      return "pass";
    case FILTER_BLOCK:
      return "block";
    case FILTER_REDIRECT:
      return "redirect";
    case FILTER_MODIFY:
      return "modify";
    case FILTER_DEFER:
      return "defer";
    case FILTER_CROSS_DOMAIN:
      return "cross-domain";
    case FILTER_SUPER_PASS:
      return "super-pass";
    default:
      return "unknown";
  }
}

int request_file_type(std::string_view url) {
  url = url.substr(0, url.find('?'));
  const size_t dot = url.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || url.size() - dot >= 31) return FILE_TYPE_OTHER;
  const std::string_view ext = url.substr(dot);
  // The extensions below are at most five characters.
  char lowered[5];
  if (ext.size() > sizeof lowered) return FILE_TYPE_OTHER;
  for (size_t i = 0; i < ext.size(); i++) {
    const char c = ext[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  const std::string_view e(lowered, ext.size());
  if (e == ".js") return FILE_TYPE_SCRIPT;
  for (std::string_view image : {".gif", ".png", ".jpg", ".jpeg", ".bmp", ".webp"}) {
    if (e == image) return FILE_TYPE_IMAGE;
  }
  return FILE_TYPE_OTHER;
}

void adblock_request_prepare(adblock_request *request) {
  request->refer_domains.clear();
  request->replace_rules.clear();
  request->insert_rules.clear();
  if (request->url.s == nullptr || request->url.l == 0) {
    request->result = FILTER_ERROR;
    log_printf(LEVEL_ERROR, "req->url is NULL\n");
    return;
  }
  ks_string prefix;
  request->host_rev.clear();
  rule_keys(request->url.view(), &prefix, &request->host_rev);
  if (request->host_rev.l == 0) {
    request->result = FILTER_ERROR;
    log_printf(LEVEL_ERROR, "the host in req->url is empty\n");
    return;
  }
  strip_reversed_port(&request->host_rev);
  request->host.clear();
  ks_append(&request->host, request->host_rev.view());
  ks_reverse(&request->host);

  request->result = FILTER_NEW;
  if (starts_nocase(request->url.view(), "https://")) {
    request->is_https = 1;
  } else if (!starts_nocase(request->url.view(), "http://")) {
    request->result = FILTER_ERROR;
    log_printf(LEVEL_ERROR, "req->url=%s not support\n", request->url.c_str());
    return;
  }
  request->css.clear();
  request->scanned_by = nullptr;
  lower_url(request);

  const std::string_view refer = request->refer.view();
  if (!refer.empty()) {
    request->refer_domains.reserve(
        static_cast<size_t>(std::count(refer.begin(), refer.end(), '.')));
    request->refer_domains.emplace_back(refer);
    const size_t last_dot = refer.rfind('.');
    for (size_t i = 0; last_dot != std::string_view::npos && i < last_dot; i++) {
      if (refer[i] == '.') request->refer_domains.emplace_back(refer.substr(i + 1));
    }
  }
}

void adblock_request_release(adblock_request *request) {
  std::vector<ks_string>().swap(request->refer_domains);
  std::vector<const adblock_rule *>().swap(request->replace_rules);
  std::vector<const adblock_rule *>().swap(request->insert_rules);
  request->agent.release();
  request->url.release();
  request->url_lower.release();
  request->host.release();
  request->host_rev.release();
  request->refer.release();
  request->replaced.release();
  request->css.release();
  request->head_insert.release();
  request->body_insert.release();
  request->filter = nullptr;
  request->scanned_by = nullptr;
  request->filter_hold.reset();
}

bool rules_match_group(const rule_group *group, adblock_request *request, int row) {
  const adblock_filter *filter = request->filter;
  if (filter->fast && group->fast && !filter->reference) {
    return fast_match_group(group, request, row);
  }
  return rules_match_group_plain(group, request, row);
}

void request_css_build(const adblock_filter *filter, adblock_request *request) {
  if (filter->fast && !filter->reference && fast_css_build(filter, request)) return;
  plain_css_build(filter, request);
}

namespace {

// Whether an exception with options, all of whose conditions are known at
// request time (its pages, its party, its agents, and its types when the
// URL's extension tells the request's), lifts a request-time block; the
// response stage then decides.
bool early_exception(const adblock_filter *filter, adblock_request *request, int half,
                     uint32_t proxy_flags) {
  const int32_t line = request->line;
  const int32_t file_no = request->file_no;
  const uint32_t match_flags = request->match_flags;
  request->flags = proxy_flags & (TYPE_DOMAINS | TYPE_THIRD_PARTY);
  // The type the URL's extension tells; the response stage decides again.
  if (request->file_type == FILE_TYPE_SCRIPT) request->flags |= TYPE_SCRIPT;
  if (request->file_type == FILE_TYPE_IMAGE) request->flags |= TYPE_IMAGE;
  request->early_exceptions = 1;
  const bool lifted = rules_match_group(&filter->groups[half][KIND_OPTIONS], request, 0);
  request->early_exceptions = 0;
  request->flags = 0;
  if (!lifted) {
    request->line = line;
    request->file_no = file_no;
    request->match_flags = match_flags;
  }
  return lifted;
}

}  // namespace

// The verdict, in this order:
//  1. A request in a final state (error, pass, block, redirect, cross-domain,
//     modify, super-pass), or an unfinished filter: error, nothing changed.
//  2. Request time uses the plain rules, response time the rules with options
//     (with the content-type bits in flags); both within the request's half.
//  3. An exception rule applies: pass, or super-pass for a super exception.
//  4. A blocking rule applies: block; at request time, unless an exception
//     with options whose conditions are known then (pages, party, agents)
//     applies: defer.
//  5. Request time only, in order: a cross-domain rule gives cross-domain; a
//     redirect rule that changes the URL gives redirect; else defer.
//  6. Response time only: an HTML page with element-hiding rules for its host
//     gives modify; a textual response that substitution rules or inserts
//     concern gives modify; else pass.
filter_decision filter_should_block(const adblock_filter *filter, adblock_request *request) {
  ADBLOCK_TRACE("start_filter_should_block url=%s agent=%s refer=%s\n", or_none(request->url),
                or_none(request->agent), or_none(request->refer));
  QM_FATAL_CHECK(filter != nullptr);
  request->filter = filter;
  switch (request->result) {
    case FILTER_ERROR:
    case FILTER_PASS:
    case FILTER_BLOCK:
    case FILTER_REDIRECT:
    case FILTER_MODIFY:
    case FILTER_CROSS_DOMAIN:
    case FILTER_SUPER_PASS:
      return FILTER_ERROR;
    default:
      break;
  }
  if (!filter->finished) return FILTER_ERROR;
  // The pre-checks read the lower-cased URL; keep it the URL's.
  if (request->url_lower.l != request->url.l) {
    lower_url(request);
    request->scanned_by = nullptr;
  }

  const uint32_t saved_flags = request->flags;
  const int half = request->is_https ? 1 : 0;
  const bool response = request->result == FILTER_DEFER;
  if (!response) {
    request->flags = 0;
    request->file_type = request_file_type(request->url.view());
  }
  const rule_group *group = &filter->groups[half][response ? KIND_OPTIONS : KIND_PLAIN];

  if (rules_match_group(group, request, 0)) {
    request->result = FILTER_PASS;
    request->match_flags |= MATCH_WHITE;
    if (request->match_flags & MATCH_SUPER_WHITE) request->result = FILTER_SUPER_PASS;
  } else if (rules_match_group(group, request, 1)) {
    request->result = FILTER_BLOCK;
    request->match_flags |= MATCH_BLACK;
    if (!response && early_exception(filter, request, half, saved_flags)) {
      request->result = FILTER_DEFER;
      request->match_flags &= ~MATCH_BLACK;
    }
  } else if (!response) {
    if (rules_match_group(&filter->groups[half][KIND_CROSS_DOMAIN], request, 1)) {
      request->result = FILTER_CROSS_DOMAIN;
      request->match_flags |= MATCH_CROSS_DOMAIN;
    } else if (rules_match_group(&filter->groups[half][KIND_REDIRECT], request, 1) &&
               request->replaced.l > 0) {
      request->result = FILTER_REDIRECT;
      request->match_flags |= MATCH_REDIRECT;
    } else {
      request->result = FILTER_DEFER;
    }
  } else {
    request->flags = 0;
    if (request->is_html) {
      request_css_build(filter, request);
      if (request->css.l > 0) {
        request->result = FILTER_MODIFY;
        request->match_flags |= MATCH_CSS;
      }
    }
    if ((saved_flags & TYPE_TEXT) &&
        rules_match_group(&filter->groups[half][KIND_SUBST], request, 1) &&
        (!request->replace_rules.empty() || request->head_insert.l > 0 ||
         request->body_insert.l > 0)) {
      request->result = FILTER_MODIFY;
      request->match_flags |= MATCH_REPLACE;
    }
    if (request->result != FILTER_MODIFY) request->result = FILTER_PASS;
  }
  request->flags = saved_flags;
  ADBLOCK_TRACE("end_filter_should_block url=%s agent=%s refer=%s\n", or_none(request->url),
                or_none(request->agent), or_none(request->refer));
  return static_cast<filter_decision>(request->result);
}
