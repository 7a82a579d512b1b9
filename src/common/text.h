// Small helpers for ASCII protocol and rule text: comparison without regard
// to case, hex digits. One definition for every layer.
#pragma once

#include <strings.h>

#include <string_view>

// Whether `a` and `b` are the same text, ASCII letters compared without case.
inline bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether `text` starts with `prefix`, ASCII letters compared without case.
inline bool starts_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Whether `text` starts with `lower_prefix`, which is in lower case: the
// comparison inline, for the matcher's hot paths.
inline bool starts_lower(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); i++) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lower_prefix[i]) return false;
  }
  return true;
}

// A space or a tab: the blanks of HTTP's grammar (RFC 9110, section 5.6.3).
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// `text` without the blanks at either end.
inline std::string_view trim_blanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The value of a hex digit, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An ASCII upper-case letter in lower case; every other byte as it is.
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
