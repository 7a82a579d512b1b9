// The filter's view of a request, built from a parsed request header, and the
// two filter decisions (request time, response time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "adblock/adblock.h"
#include "http/fetch_metadata.h"
#include "http/url.h"

struct http_header;

// Fills a fresh request from the request's parts and prepares it for the
// filter: agent, refer (the referer's host; third-party bit when it differs
// from `host`), the always-set bit, and url = scheme + host + target.
void http_fill_filter_request(adblock_request *request, bool https, std::string_view host,
                              std::string_view target, std::string_view user_agent,
                              std::string_view referer);
// The same with the browser's fetch metadata: its destination gives the
// request's type (adblock_request::fetch_type); without a Referer its
// Sec-Fetch-Site gives the party, and the Origin's host stands for the
// referring page (for "domain=").
void http_fill_filter_request(adblock_request *request, bool https, std::string_view host,
                              std::string_view target, std::string_view user_agent,
                              std::string_view referer, const fetch_metadata &fetch);

// An absolute-form target ("http://host:port/path?q"): its authority without
// credentials, and the rest from the first '/', '?' or '#' ("/" when there is
// none). False for any other form.
bool http_split_absolute_target(std::string_view target, std::string_view *authority,
                                std::string_view *path);
// `host` (a Host value, with or without a port) without the blanks around it
// and without the trailing dots of a fully qualified name: in `*buffer` when one was cut, `host`
// itself otherwise. A host of dots alone is left as it is.
std::string_view http_host_without_root_dot(std::string_view host, std::string *buffer);

// Builds the filter request from a parsed request header and the connection's
// destination (numeric address text and port; `https` for a request that came
// through TLS). The header's host is set from the destination when absent.
// An absolute-form target is the URL (its authority is the host), and a
// host's trailing dot is no part of it.
// The caller owns the result and releases it with http_free_filter_request
// (or adopts it into a filter_request_ptr).
[[nodiscard]] adblock_request *http_build_filter_request(http_header *header,
                                                         std::string_view dst_addr,
                                                         uint16_t dst_port, bool https);
void http_free_filter_request(adblock_request *request);

struct filter_request_deleter {
  void operator()(adblock_request *request) const { http_free_filter_request(request); }
};
using filter_request_ptr = std::unique_ptr<adblock_request, filter_request_deleter>;

// Request-time decision by `filter`.
[[nodiscard]] filter_decision http_filter_request(const adblock_filter *filter,
                                                  adblock_request *request);
// Response-time decision: classifies `content_type` (may be null) into the
// request's flags, then asks `filter` again.
[[nodiscard]] filter_decision http_filter_response(const adblock_filter *filter,
                                                   adblock_request *request,
                                                   const char *content_type);
