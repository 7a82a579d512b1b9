// Splitting a URL into its scheme, authority and path: the one splitter the
// filter's request record and the update client both use. Each caller reads
// the parts by its own rules (user info, default ports).
#pragma once

#include <string_view>

struct url_view {
  bool has_scheme = false;     // a "://" was found
  std::string_view scheme;     // before the first "://"; empty without one
  std::string_view authority;  // after it (or from the start), up to the first '/'
  std::string_view path;       // from that '/' on; empty when there is none
};

inline url_view url_split_view(std::string_view url) {
  constexpr std::string_view separator = "://";
  url_view v;
  std::string_view rest = url;
  if (const size_t end = url.find(separator); end != std::string_view::npos) {
    v.has_scheme = true;
    v.scheme = url.substr(0, end);
    rest = url.substr(end + separator.size());
  }
  const size_t slash = rest.find('/');
  v.authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) v.path = rest.substr(slash);
  return v;
}
