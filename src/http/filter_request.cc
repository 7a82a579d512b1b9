#include "http/filter_request.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "adblock/adblock.h"
#include "common/ks_string.h"
#include "http/content_type.h"
#include "http/http_message.h"

namespace {

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void http_fill_filter_request(adblock_request *request, bool https, std::string_view host,
                              std::string_view target, std::string_view user_agent,
                              std::string_view referer) {
  http_fill_filter_request(request, https, host, target, user_agent, referer, fetch_metadata{});
}

void http_fill_filter_request(adblock_request *request, bool https, std::string_view host,
                              std::string_view target, std::string_view user_agent,
                              std::string_view referer, const fetch_metadata &fetch) {
  if (!user_agent.empty()) ks_append(&request->agent, user_agent);

  // The party: the Referer's host against the request's; without a Referer
  // the browser's Sec-Fetch-Site, else the Origin's host.
  // An opaque origin ("Origin: null") names no page.
  const bool origin_page = fetch.origin.find("://") != std::string_view::npos;
  const std::string_view page = !referer.empty() ? referer : origin_page ? fetch.origin : "";
  bool third_party = false;
  if (!page.empty()) {
    const char *refer_start = nullptr;
    const int refer_length =
        url_host_span(page.data(), static_cast<int>(page.size()), &refer_start);
    if (refer_length > 0) {
      const std::string_view refer_host(refer_start, static_cast<size_t>(refer_length));
      ks_append(&request->refer, refer_host);
      third_party = !equal_nocase(refer_host, host);
    }
  }
  if (referer.empty() && fetch.site == FETCH_SITE_CROSS) third_party = true;
  if (referer.empty() && fetch.site == FETCH_SITE_SAME) third_party = false;
  if (third_party) request->flags |= TYPE_THIRD_PARTY;
  request->fetch_type = fetch_request_type(fetch.dest, fetch.cors);

  request->flags |= TYPE_DOMAINS;

  const std::string_view scheme =
      https ? std::string_view("https://") : std::string_view("http://");
  ks_resize(&request->url, static_cast<uint32_t>(request->url.l + scheme.size() + host.size() +
                                                 target.size() + 1));
  ks_append(&request->url, scheme);
  ks_append(&request->url, host);
  ks_append(&request->url, target);

  adblock_request_prepare(request);
}

adblock_request *http_build_filter_request(http_header *header, std::string_view dst_addr,
                                           uint16_t dst_port, bool https) {
  auto request = std::make_unique<adblock_request>();

  if (header->host.view().empty()) {
    ks_string text;
    if (dst_port == 80 || dst_port == 443) {
      ks_append(&text, dst_addr);
    } else {
      ks_printf(&text, "%.*s:%d", static_cast<int>(dst_addr.size()), dst_addr.data(), dst_port);
    }
    header->host = owned_text::copy(text.c_str(), static_cast<int>(text.l));
  }

  fetch_metadata fetch;
  fetch.cors = header->fetch_cors != 0;
  fetch.site = static_cast<fetch_site>(header->fetch_site);
  fetch.origin = header->origin.view();
  http_fill_filter_request(request.get(), https, header->host.view(), header->url.view(),
                           header->user_agent.view(), header->referer.view(), fetch);
  request->fetch_type = header->fetch_dest_empty && header->fetch_cors
                            ? fetch_request_type("empty", true)
                            : header->fetch_dest_type;
  return request.release();
}

void http_free_filter_request(adblock_request *request) {
  if (request == nullptr) return;
  adblock_request_release(request);
  std::unique_ptr<adblock_request> owner(request);
}

filter_decision http_filter_request(const adblock_filter *filter, adblock_request *request) {
  return static_cast<filter_decision>(filter_should_block(filter, request));
}

filter_decision http_filter_response(const adblock_filter *filter, adblock_request *request,
                                     const char *content_type) {
  http_classify_content_type(request, content_type);
  return static_cast<filter_decision>(filter_should_block(filter, request));
}
