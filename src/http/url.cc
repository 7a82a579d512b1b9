#include "http/url.h"

#include <string_view>

#include "common/url_split.h"

int url_host_span(const char *url, int length, const char **out_start) {
  const std::string_view text(url, length > 0 ? static_cast<size_t>(length) : 0);
  const url_view parts = url_split_view(text);
  const std::string_view authority = parts.authority;
  if (authority.empty() && !parts.path.empty()) {
    if (out_start != nullptr) *out_start = parts.path.data();
    return 0;
  }

  std::string_view host = authority;
  if (const size_t at = authority.find('@'); at != std::string_view::npos) {
    host = authority.substr(at + 1);
  }
  if (out_start != nullptr) *out_start = host.data();
  if (host.empty()) return 0;
  if (host.front() == ':') return -1;
  return static_cast<int>(host.substr(0, host.find(':')).size());
}
