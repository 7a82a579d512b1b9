#include "adblock/keys.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace {

inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

int compare_nocase(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const int d = lower(static_cast<unsigned char>(a[i])) - lower(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  return 0;
}

// The characters that end the scanned part of a pattern or URL.
struct separator_set {
  bool is[256] = {};
  constexpr separator_set() {
    for (unsigned char c : std::string_view("#$&/=?^|")) is[c] = true;
  }
};
constexpr separator_set KEY_SEPARATORS;

// The same characters, and '*', for the scan of a URL's host.
struct key_scan_table {
  static constexpr uint8_t SEPARATOR = 1;
  static constexpr uint8_t STAR = 2;
  uint8_t of[256] = {};
  constexpr key_scan_table() {
    for (int c = 0; c < 256; c++) of[c] = KEY_SEPARATORS.is[c] ? SEPARATOR : 0;
    of[static_cast<unsigned char>('*')] = STAR;
  }
};
constexpr key_scan_table KEY_SCAN;

size_t scanned_length(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !KEY_SEPARATORS.is[static_cast<unsigned char>(text[i])]) i++;
  return i;
}

void append_reversed(ks_string *out, std::string_view text) {
  out->clear();
  ks_append(out, text);
  ks_reverse(out);
}

}  // namespace

int key_compare(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const int d = compare_nocase(a.data(), b.data(), n);
  if (d != 0) return d;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string_view suffix_key_text(std::string_view text) {
  if (!text.empty() && text.front() == '/') return {};
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '|' && text[1] == '|') {
    i = 2;
  } else if (!text.empty() && text[0] == '|') {
    i = 1;
  }
  if (starts_lower(text.substr(i), "http://")) {
    i += 7;
  } else if (starts_lower(text.substr(i), "https://")) {
    i += 8;
  }
  return suffix_key_scan(text.substr(i));
}

std::string_view suffix_key_scan(std::string_view text) {
  // The scanned part, and the text after its last '*': one look-up a byte
  // tells both.
  size_t start = 0;
  size_t i = 0;
  for (; i < text.size(); i++) {
    const uint8_t what = KEY_SCAN.of[static_cast<unsigned char>(text[i])];
    if (what == 0) continue;
    if (what == KEY_SCAN.SEPARATOR) break;
    start = i + 1;
  }
  return text.substr(start, i - start);
}

void rule_keys(std::string_view text, ks_string *prefix_key, ks_string *suffix_key) {
  if (!text.empty() && text.front() == '/') return;
  prefix_key->clear();
  suffix_key->clear();
  if (text.substr(0, 2) == "||") {
    text.remove_prefix(2);
  } else if (text.substr(0, 1) == "|") {
    text.remove_prefix(1);
  }
  if (starts_lower(text, "http://")) {
    text.remove_prefix(7);
  } else if (starts_lower(text, "https://")) {
    text.remove_prefix(8);
  }
  const std::string_view scanned = text.substr(0, scanned_length(text));
  const size_t first_star = scanned.find('*');
  if (first_star == std::string_view::npos) {
    if (!scanned.empty()) append_reversed(suffix_key, scanned);
    return;
  }
  const size_t after_last_star = scanned.rfind('*') + 1;
  if (first_star > 0) ks_append(prefix_key, scanned.substr(0, first_star));
  if (after_last_star < scanned.size())
    append_reversed(suffix_key, scanned.substr(after_last_star));
}

void strip_reversed_port(ks_string *reversed_host) {
  const std::string_view rev = reversed_host->view();
  size_t digits = 0;
  while (digits < rev.size() && rev[digits] >= '0' && rev[digits] <= '9') digits++;
  if (digits == 0 || digits >= rev.size() || rev[digits] != ':') return;
  const uint32_t cut = static_cast<uint32_t>(digits + 1);
  memmove(reversed_host->s, reversed_host->s + cut, reversed_host->l - cut);
  reversed_host->l -= cut;
  reversed_host->s[reversed_host->l] = 0;
}

void rule_url_keys(std::string_view text, int32_t lltype, ks_string *prefix_key,
                   ks_string *suffix_key) {
  prefix_key->clear();
  suffix_key->clear();
  // Unanchored patterns may match anywhere in a URL, so no text of theirs has a
  // place in every host they match.
  if (lltype != 1 && lltype != 2) return;
  rule_keys(text, prefix_key, suffix_key);
  std::string_view rest = text;
  if (rest.substr(0, 2) == "||") {
    rest.remove_prefix(2);
  } else if (rest.substr(0, 1) == "|") {
    rest.remove_prefix(1);
  }
  if (starts_lower(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (starts_lower(rest, "https://")) {
    rest.remove_prefix(8);
  }
  const size_t scanned = scanned_length(rest);
  // The host part ends where the scanned part does only when a separator, a
  // path, a query or the end anchor follows it.
  const bool host_ends = scanned < rest.size() &&
                         (rest[scanned] == '^' || rest[scanned] == '/' || rest[scanned] == '?' ||
                          (rest[scanned] == '|' && scanned + 1 == rest.size()));
  if (!host_ends) suffix_key->clear();
  // Only a start anchor puts the text before the first '*' at the host's start.
  if (lltype != 1) prefix_key->clear();
  // The keys are those of the host: a port is no part of them.
  strip_reversed_port(suffix_key);
  const size_t colon = prefix_key->view().find(':');
  if (colon != std::string_view::npos) {
    prefix_key->l = static_cast<uint32_t>(colon);
    prefix_key->s[colon] = 0;
  }
}
