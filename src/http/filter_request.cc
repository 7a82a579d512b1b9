#include "http/filter_request.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "adblock/adblock.h"
#include "common/ks_string.h"
#include "common/text.h"
#include "http/content_type.h"
#include "http/http_message.h"

bool http_split_absolute_target(std::string_view target, std::string_view *authority,
                                std::string_view *path) {
  size_t scheme = 0;
  if (starts_nocase(target, "http://")) {
    scheme = 7;
  } else if (starts_nocase(target, "https://")) {
    scheme = 8;
  } else {
    return false;
  }
  const std::string_view rest = target.substr(scheme);
  const size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  // Credentials before the host ("user:pass@host") are not the host.
  const size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  *authority = host;
  *path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  return true;
}

std::string_view http_host_without_root_dot(std::string_view host, std::string *buffer) {
  // Blanks around a field value are not part of it (RFC 9110, section 5.5).
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  // The port, if any, follows the last ':' after an IPv6 literal's ']'.
  const size_t bracket = host.rfind(']');
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && bracket != std::string_view::npos && colon < bracket)
    colon = std::string_view::npos;
  const size_t name_end = colon == std::string_view::npos ? host.size() : colon;
  size_t cut = name_end;
  while (cut > 0 && host[cut - 1] == '.') --cut;
  if (cut == name_end || cut == 0) return host;
  buffer->assign(host.substr(0, cut));
  buffer->append(host.substr(name_end));
  return *buffer;
}

void http_fill_filter_request(adblock_request *request, bool https, std::string_view host,
                              std::string_view target, std::string_view user_agent,
                              std::string_view referer) {
  http_fill_filter_request(request, https, host, target, user_agent, referer, fetch_metadata{});
}

void http_fill_filter_request(adblock_request *request, bool https, std::string_view host,
                              std::string_view target, std::string_view user_agent,
                              std::string_view referer, const fetch_metadata &fetch) {
  if (!user_agent.empty()) request->agent.assign(user_agent);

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
      request->refer.assign(refer_host);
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
  const uint64_t url_size = uint64_t{request->url.l} + scheme.size() + host.size() + target.size();
  ks_string &url = request->url;
  if (url_size < UINT32_MAX) ks_resize(&url, static_cast<uint32_t>(url_size + 1));
  if (url_size < UINT32_MAX && url.m > url_size) {
    // Room for the three parts at once: copied in place.
    char *out = url.s + url.l;
    for (const std::string_view part : {scheme, host, target}) {
      if (!part.empty()) memcpy(out, part.data(), part.size());
      out += part.size();
    }
    url.l = static_cast<uint32_t>(url_size);
    url.s[url.l] = 0;
  } else {  // out of memory: what fits, as an append keeps
    ks_append(&url, scheme);
    ks_append(&url, host);
    ks_append(&url, target);
  }

  adblock_request_prepare(request);
}

adblock_request *http_build_filter_request(http_header *header, std::string_view dst_addr,
                                           uint16_t dst_port, bool https) {
  // Default-initialised: the scan writes its tables before it reads them, and
  // zeroing the record would cost more than filling it.
  auto request = std::make_unique_for_overwrite<adblock_request>();

  if (header->host.view().empty()) {
    ks_string text;
    if (dst_port == 80 || dst_port == 443) {
      ks_append(&text, dst_addr);
    } else {
      ks_printf(&text, "%.*s:%d", static_cast<int>(dst_addr.size()), dst_addr.data(), dst_port);
    }
    header->host = owned_text::copy(text.c_str(), static_cast<int>(text.l));
  }

  // An absolute-form target is the URL: its authority is the host, whatever
  // the Host field says (RFC 9112, section 3.2.2).
  std::string_view host = header->host.view();
  std::string_view target = header->url.view();
  std::string_view authority;
  std::string_view path;
  if (http_split_absolute_target(target, &authority, &path) && !authority.empty()) {
    host = authority;
    target = path;
  }
  // "name." is the name: a trailing dot must not take a host past its rules.
  std::string host_buffer;
  host = http_host_without_root_dot(host, &host_buffer);
  fetch_metadata fetch;
  fetch.cors = header->fetch_cors != 0;
  fetch.site = static_cast<fetch_site>(header->fetch_site);
  fetch.origin = header->origin.view();
  http_fill_filter_request(request.get(), https, host, target, header->user_agent.view(),
                           header->referer.view(), fetch);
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
