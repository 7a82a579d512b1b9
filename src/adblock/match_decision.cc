#include <strings.h>

#include <algorithm>
#include <cstring>

#include "adblock/keys.h"
#include "adblock/match.h"
#include "adblock/quick_match.h"
#include "adblock/string_set.h"
#include "common/log.h"
#include "common/text.h"

static_assert(REQUEST_GRAM_WORDS == SUBJECT_GRAM_WORDS);

namespace {

// ASCII capitals of eight bytes made small at once: a byte gets 0x20 added
// when it lies in 'A'..'Z' (the high bit of each byte is kept out of the sums
// so that no byte carries into the next).
uint64_t lower_eight(uint64_t w) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGH = 0x8080808080808080ull;
  const uint64_t low7 = w & ~HIGH;
  const uint64_t at_least_a = low7 + (0x80 - 'A') * ONES;   // high bit set where >= 'A'
  const uint64_t above_z = low7 + (0x80 - 'Z' - 1) * ONES;  // high bit set where > 'Z'
  const uint64_t capital = at_least_a & ~above_z & ~w & HIGH;
  return w | (capital >> 2);
}

// The length of the URL's scheme, "http://" (7) or "https://" (8), compared
// caselessly; 0 for any other. Eight bytes at once when there are eight.
size_t url_scheme_length(std::string_view url) {
  if (url.size() < 8) return starts_lower(url, "http://") ? 7 : 0;
  struct scheme_words {
    uint64_t http = 0;
    uint64_t first_seven = 0;
    uint64_t https = 0;
    scheme_words() {
      memcpy(&http, "http://", 8);  // its terminator as the eighth byte, masked off
      memcpy(&first_seven, "\xff\xff\xff\xff\xff\xff\xff", 8);
      memcpy(&https, "https://", 8);
    }
  };
  static const scheme_words words;
  uint64_t w;
  memcpy(&w, url.data(), 8);
  w = lower_eight(w);
  if ((w & words.first_seven) == (words.http & words.first_seven)) return 7;
  return w == words.https ? 8 : 0;
}

const char *or_none(const ks_string &s) { return s.l > 0 ? s.s : "none"; }
template <uint32_t N>
const char *or_none(const request_text<N> &s) {
  return s.l > 0 ? s.c_str() : "none";
}

void lower_url(adblock_request *request) {
  const std::string_view url = request->url.view();
  char *out = request->url_lower.reset(static_cast<uint32_t>(url.size()));
  if (out == nullptr) return;
  size_t i = 0;
  for (; i + 8 <= url.size(); i += 8) {
    uint64_t w;
    memcpy(&w, url.data() + i, 8);
    w = lower_eight(w);
    memcpy(out + i, &w, 8);
  }
  if (i < url.size() && url.size() >= 8) {
    // The last bytes as the last eight, over some already done.
    uint64_t w;
    memcpy(&w, url.data() + url.size() - 8, 8);
    w = lower_eight(w);
    memcpy(out + url.size() - 8, &w, 8);
    return;
  }
  for (; i < url.size(); i++) {
    const char c = url[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
}

// The page's host and each parent of it (the text after each dot before its
// last), in that order, with their string_set hashes. That hash is a sum of
// each byte times a power of 31 by its distance from the end, so one pass
// from the end gives every suffix's; a host of more labels than noted here
// hashes each name on its own.
void add_refer_domains(adblock_request *request) {
  const std::string_view refer = request->refer.view();
  if (refer.empty()) return;
  const size_t last_dot = refer.rfind('.');
  constexpr size_t MAX_NOTED = 32;
  uint32_t parent_hash[MAX_NOTED];
  size_t parents = 0;
  bool noted = true;
  uint32_t h = 0;
  uint32_t power = 1;
  for (size_t i = refer.size(); i > 0; i--) {
    const size_t at = i - 1;
    if (refer[at] == '.' && at < last_dot) {
      if (parents == MAX_NOTED) {
        noted = false;
        break;
      }
      parent_hash[parents++] = h;  // of refer.substr(at + 1)
    }
    h += static_cast<unsigned char>(refer[at]) * power;
    power *= 31;
  }
  request->refer_domains.add(refer, noted ? h : string_set::hash(refer));
  size_t next = parents;  // parent_hash runs from the end: the first parent is last
  for (size_t i = 0; last_dot != std::string_view::npos && i < last_dot; i++) {
    if (refer[i] != '.') continue;
    const std::string_view parent = refer.substr(i + 1);
    request->refer_domains.add(parent, noted ? parent_hash[--next] : string_set::hash(parent));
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

// An extension of up to eight bytes as one number, its first byte lowest.
constexpr uint64_t extension_code(std::string_view name) {
  uint64_t x = 0;
  for (size_t i = name.size(); i > 0; i--) x = (x << 8) | static_cast<unsigned char>(name[i - 1]);
  return x;
}

int request_file_type(std::string_view url) {
  url = url.substr(0, url.find('?'));
  // The extensions below are at most five characters: a last dot further
  // back names none of them.
  constexpr size_t LONGEST = 5;
  size_t dot = std::string_view::npos;
  for (size_t i = url.size(); i > 0 && url.size() - (i - 1) <= LONGEST; i--) {
    if (url[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  }
  if (dot == std::string_view::npos || dot == 0) return FILE_TYPE_OTHER;
  uint64_t e = 0;
  for (size_t i = url.size(); i > dot; i--) {
    const char c = url[i - 1];
    e = (e << 8) | static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  }
  static constexpr uint64_t SCRIPT = extension_code(".js");
  static constexpr uint64_t IMAGES[] = {extension_code(".gif"), extension_code(".png"),
                                        extension_code(".jpg"), extension_code(".jpeg"),
                                        extension_code(".bmp"), extension_code(".webp")};
  if (e == SCRIPT) return FILE_TYPE_SCRIPT;
  for (uint64_t image : IMAGES) {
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
  // The scheme, looked at once for the host's scan and the request's half.
  const std::string_view url = request->url.view();
  const size_t scheme = url_scheme_length(url);
  std::string_view host = scheme != 0 ? suffix_key_scan(url.substr(scheme)) : suffix_key_text(url);
  if (host.empty()) {
    request->host_rev.clear();
    request->host.clear();
    request->result = FILTER_ERROR;
    log_printf(LEVEL_ERROR, "the host in req->url is empty\n");
    return;
  }
  // Without a port (":8080" at its end): keys are host names.
  size_t digits = 0;
  while (digits < host.size() && host[host.size() - 1 - digits] >= '0' &&
         host[host.size() - 1 - digits] <= '9')
    digits++;
  if (digits > 0 && digits < host.size() && host[host.size() - 1 - digits] == ':') {
    host.remove_suffix(digits + 1);
  }
  char *forward = request->host.reset(static_cast<uint32_t>(host.size()));
  char *reversed = request->host_rev.reset(static_cast<uint32_t>(host.size()));
  if (forward == nullptr || reversed == nullptr) {
    request->host.clear();
    request->host_rev.clear();
    request->result = FILTER_ERROR;
    log_printf(LEVEL_ERROR, "no memory for the host of req->url\n");
    return;
  }
  memcpy(forward, host.data(), host.size());
  // Backwards eight bytes at a time: the last eight, byte-swapped, first.
  const size_t n = host.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, host.data() + n - i - 8, 8);
    w = __builtin_bswap64(w);
    memcpy(reversed + i, &w, 8);
  }
  for (; i < n; i++) reversed[i] = host[n - 1 - i];

  request->result = FILTER_NEW;
  if (scheme == 8) {
    request->is_https = 1;
  } else if (scheme == 0) {
    request->result = FILTER_ERROR;
    log_printf(LEVEL_ERROR, "req->url=%s not support\n", request->url.c_str());
    return;
  }
  request->css.clear();
  request->scanned_by = nullptr;
  lower_url(request);

  add_refer_domains(request);
}

void adblock_request_release(adblock_request *request) {
  request->refer_domains.release();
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
bool early_exception(const adblock_filter *filter, adblock_request *request, uint32_t proxy_flags) {
  const int32_t line = request->line;
  const int32_t file_no = request->file_no;
  const uint32_t match_flags = request->match_flags;
  request->flags = proxy_flags & (TYPE_DOMAINS | TYPE_THIRD_PARTY);
  // The type the browser told, else the one the URL's extension tells; the
  // response stage decides again.
  if (request->fetch_type != 0) {
    request->flags |= request->fetch_type & TYPE_KINDS;
  } else if (request->file_type == FILE_TYPE_SCRIPT) {
    request->flags |= TYPE_SCRIPT;
  } else if (request->file_type == FILE_TYPE_IMAGE) {
    request->flags |= TYPE_IMAGE;
  }
  request->early_exceptions = 1;
  const bool lifted = rules_match_group(&filter->groups[KIND_OPTIONS], request, 0);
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
//     (with the content-type bits in flags); both for the request's scheme.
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
  const bool response = request->result == FILTER_DEFER;
  if (!response) {
    request->flags = 0;
    request->file_type = request_file_type(request->url.view());
  }
  const rule_group *group = &filter->groups[response ? KIND_OPTIONS : KIND_PLAIN];

  if (rules_match_group(group, request, 0)) {
    request->result = FILTER_PASS;
    request->match_flags |= MATCH_WHITE;
    if (request->match_flags & MATCH_SUPER_WHITE) request->result = FILTER_SUPER_PASS;
  } else if (rules_match_group(group, request, 1)) {
    request->result = FILTER_BLOCK;
    request->match_flags |= MATCH_BLACK;
    if (!response && early_exception(filter, request, saved_flags)) {
      request->result = FILTER_DEFER;
      request->match_flags &= ~MATCH_BLACK;
    }
  } else if (!response) {
    if (rules_match_group(&filter->groups[KIND_CROSS_DOMAIN], request, 1)) {
      request->result = FILTER_CROSS_DOMAIN;
      request->match_flags |= MATCH_CROSS_DOMAIN;
    } else if (rules_match_group(&filter->groups[KIND_REDIRECT], request, 1) &&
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
    if ((saved_flags & TYPE_TEXT) && rules_match_group(&filter->groups[KIND_SUBST], request, 1) &&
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
