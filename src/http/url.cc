#include "http/url.h"

#include <string_view>

namespace {

constexpr std::string_view SCHEME_SEPARATOR = "://";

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
