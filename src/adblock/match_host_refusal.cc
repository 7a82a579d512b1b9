// The refusal of TLS connections at the hello: the whole-host blocking rules
// are found through the plain group's suffix buckets, the exceptions through
// the notes of build_host_refusal.cc.
#include <algorithm>
#include <string_view>

#include "adblock/adblock.h"
#include "adblock/match.h"

namespace {

bool host_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool sorted_contains(const std::vector<std::string> &v, std::string_view s) {
  const auto it = std::lower_bound(v.begin(), v.end(), s,
                                   [](const std::string &a, std::string_view b) { return a < b; });
  return it != v.end() && *it == s;
}

// Whether an exception may lift the block for some URL on `host` (lower-cased).
bool host_kept_open(const host_openers &openers, std::string_view host) {
  for (const std::string &text : openers.substrings) {
    if (host.find(text) != std::string_view::npos) return true;
  }
  for (size_t start = 0;;) {
    const std::string_view rest = host.substr(start);
    if (sorted_contains(openers.suffixes, rest)) return true;
    for (const std::string &text : openers.label_starts) {
      if (rest.substr(0, text.size()) == text) return true;
    }
    const size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

}  // namespace

int filter_refuses_host(const adblock_filter *filter, std::string_view host, int32_t *line) {
  return filter_refuses_host_rule(filter, host, line, nullptr);
}

int filter_refuses_host_rule(const adblock_filter *filter, std::string_view host, int32_t *line,
                             int32_t *file_no) {
  if (line != nullptr) *line = 0;
  if (file_no != nullptr) *file_no = 0;
  if (filter == nullptr || !filter->finished) return 0;
  if (host.empty() || host.size() > REFUSED_HOST_MAX) return 0;
  char lower[REFUSED_HOST_MAX];
  char reversed[REFUSED_HOST_MAX];
  const size_t n = host.size();
  for (size_t i = 0; i < n; i++) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (!host_char(static_cast<unsigned char>(c))) return 0;
    lower[i] = c;
    reversed[n - 1 - i] = c;
  }
  const std::string_view name(lower, n);
  const std::string_view rev(reversed, n);

  // The host and each parent, longest first: the suffix key of '||P^' is P
  // reversed, so a suffix of the host is a prefix of the reversed host.
  const key_vector &buckets = filter->groups[KIND_PLAIN].keys[3];
  const adblock_rule *deciding = nullptr;
  for (size_t start = 0; deciding == nullptr;) {
    const auto [first, last] = buckets_equal_range(buckets, rev.substr(0, n - start));
    for (size_t b = first; b < last && deciding == nullptr; b++) {
      for (const adblock_rule *rule : buckets[b].rules()) {
        if (rule->host_rule) {
          deciding = rule;
          break;
        }
      }
    }
    const size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (deciding == nullptr || host_kept_open(filter->openers, name)) return 0;
  if (line != nullptr) *line = deciding->line_no > 0 ? deciding->line_no : 0;
  if (file_no != nullptr) *file_no = deciding->file_no;
  return 1;
}
