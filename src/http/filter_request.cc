#include "http/filter_request.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "adblock/adblock.h"
#include "common/ks_string.h"
#include "http/content_type.h"
#include "quillmere/config.h"
#include "quillmere/session.h"

namespace {

constexpr std::string_view SCHEME_SEPARATOR = "://";

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

int url_host_span(const char *url, int length, const char **out_start) {
  const std::string_view text(url, length > 0 ? static_cast<size_t>(length) : 0);
  size_t start = text.find(SCHEME_SEPARATOR);
  start = start == std::string_view::npos ? 0 : start + SCHEME_SEPARATOR.size();

  std::string_view authority = text.substr(start);
  if (!authority.empty() && authority.front() == '/') {
    if (out_start != nullptr) *out_start = authority.data();
    return 0;
  }
  authority = authority.substr(0, authority.find('/'));

  std::string_view host = authority;
  if (const size_t at = authority.find('@'); at != std::string_view::npos) {
    host = authority.substr(at + 1);
  }
  if (out_start != nullptr) *out_start = host.data();
  if (host.empty()) return 0;
  if (host.front() == ':') return -1;
  return static_cast<int>(host.substr(0, host.find(':')).size());
}

void http_fill_filter_request(adblock_request *request, bool https, std::string_view host,
                              std::string_view target, std::string_view user_agent,
                              std::string_view referer) {
  if (!user_agent.empty()) ks_append(&request->agent, user_agent);

  if (!referer.empty()) {
    const char *refer_start = nullptr;
    const int refer_length =
        url_host_span(referer.data(), static_cast<int>(referer.size()), &refer_start);
    if (refer_length > 0) {
      const std::string_view refer_host(refer_start, static_cast<size_t>(refer_length));
      ks_append(&request->refer, refer_host);
      if (!equal_nocase(refer_host, host)) request->flags |= TYPE_THIRD_PARTY;
    }
  }

  request->flags |= TYPE_DOMAINS;

  ks_append(&request->url, https ? std::string_view("https://") : std::string_view("http://"));
  ks_append(&request->url, host);
  ks_append(&request->url, target);

  adblock_request_prepare(request);
}

adblock_request *http_build_filter_request(proxy *half) {
  auto request = std::make_unique<adblock_request>();
  http_header &header = half->header;

  if (header.host == nullptr || header.host[0] == 0) {
    const peer *dst = half->dst;
    const int addr_length = static_cast<int>(strnlen(dst->addr, sizeof dst->addr));
    char text[ADDR_TEXT_SIZE + 8];
    if (dst->port == 80 || dst->port == 443) {
      snprintf(text, sizeof text, "%.*s", addr_length, dst->addr);
    } else {
      snprintf(text, sizeof text, "%.*s:%d", addr_length, dst->addr, dst->port);
    }
    free(std::exchange(header.host, copy_span(text, static_cast<int>(strlen(text)))));
  }

  const auto text_of = [](const char *value) {
    return value != nullptr ? std::string_view(value) : std::string_view();
  };
  const bool https = half->src != nullptr && half->src->tls_active != 0;
  http_fill_filter_request(request.get(), https, text_of(header.host), text_of(header.url),
                           text_of(header.user_agent), text_of(header.referer));
  return request.release();
}

void http_free_filter_request(adblock_request *request) {
  if (request == nullptr) return;
  adblock_request_release(request);
  std::unique_ptr<adblock_request> owner(request);
}

int http_filter_request(adblock_request *request) {
  return filter_should_block(gconfig.filter, request);
}

int http_filter_response(adblock_request *request, const char *content_type) {
  http_classify_content_type(request, content_type);
  return filter_should_block(gconfig.filter, request);
}
