// The test of the `named` interception setting (build_https_named.cc).
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "adblock/adblock.h"
#include "adblock/filter.h"

namespace {

// named_at holds offsets of zero-ended names in named_text. It must be sorted by those names, not
// by offset, or the binary search misses entries.
bool named_contains(const adblock_filter *filter, std::string_view host) {
  const char *text = filter->named_text.data();
  const auto at = std::lower_bound(
      filter->named_at.begin(), filter->named_at.end(), host,
      [text](uint32_t offset, std::string_view h) { return std::string_view(text + offset) < h; });
  return at != filter->named_at.end() && std::string_view(text + *at) == host;
}

}  // namespace

int filter_names_https_host(const adblock_filter *filter, std::string_view host) {
  if (filter == nullptr || host.empty() || host.size() > REFUSED_HOST_MAX) return 0;
  std::string lower(host);
  for (char &c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Stored names end at a zero byte, so a host containing one cannot equal any.
    if (c == '\0') return 0;
  }
  // Only one closing dot is dropped; host is not empty, so back() is valid.
  if (lower.back() == '.') lower.pop_back();
  // Tries the host, then each parent: a.b.c, b.c, c.
  for (size_t at = 0;;) {
    if (named_contains(filter, std::string_view(lower).substr(at))) return 1;
    const size_t dot = lower.find('.', at);
    if (dot == std::string::npos) return 0;
    at = dot + 1;
  }
}

size_t filter_named_https_host_count(const adblock_filter *filter) {
  return filter->named_at.size();
}
