#include "https/public_suffix.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

// Generated at build time from the Public Suffix List (public_suffix_data.cc).
extern const char QM_PUBLIC_SUFFIX_RULES[];

namespace {

// Code points of UTF-8 text; false for bytes that are no UTF-8.
bool utf8_decode(std::string_view text, std::vector<uint32_t> *out) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    int more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      more = 1;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      more = 2;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07;
      more = 3;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(more) >= text.size() && more > 0) return false;
    for (int k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (cp > 0x10ffff) return false;
    out->push_back(cp);
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

constexpr uint32_t BASE = 36, TMIN = 1, TMAX = 26, SKEW = 38, DAMP = 700;

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / DAMP : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((BASE - TMIN) * TMAX) / 2) {
    delta /= BASE - TMIN;
    k += BASE;
  }
  return k + (BASE - TMIN + 1) * delta / (delta + SKEW);
}

char digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

std::string label_to_ascii(std::string_view label) {
  if (std::all_of(label.begin(), label.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(label);
  std::vector<uint32_t> points;
  if (!utf8_decode(label, &points)) return {};
  std::string out;
  for (uint32_t cp : points)
    if (cp < 0x80) out += static_cast<char>(cp);
  const auto basic = static_cast<uint32_t>(out.size());
  if (basic > 0) out += '-';
  uint32_t n = 128, delta = 0, bias = 72, handled = basic;
  while (handled < points.size()) {
    uint32_t m = UINT32_MAX;
    for (uint32_t cp : points)
      if (cp >= n && cp < m) m = cp;
    delta += (m - n) * (handled + 1);
    n = m;
    for (uint32_t cp : points) {
      if (cp < n) ++delta;
      if (cp != n) continue;
      uint32_t q = delta;
      for (uint32_t k = BASE;; k += BASE) {
        const uint32_t t = k <= bias ? TMIN : (k >= bias + TMAX ? TMAX : k - bias);
        if (q < t) break;
        out += digit(t + (q - t) % (BASE - t));
        q = (q - t) / (BASE - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return "xn--" + out;
}

size_t public_suffix_list::load(std::string_view text) {
  arena_.clear();
  index_.clear();
  std::vector<size_t> starts;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const size_t blank = line.find_first_of(" \t\r");
    line = line.substr(0, blank);
    if (line.empty() || line.starts_with("//")) continue;
    std::string rule;
    bool ok = true;
    if (line.front() == '!') {
      rule += '!';
      line.remove_prefix(1);
    }
    for (size_t from = 0; ok && from <= line.size();) {
      size_t dot = line.find('.', from);
      if (dot == std::string_view::npos) dot = line.size();
      std::string label = label_to_ascii(line.substr(from, dot - from));
      if (label.empty()) ok = false;
      for (char &c : label)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!rule.empty() && rule != "!") rule += '.';
      rule += label;
      from = dot + 1;
    }
    if (!ok) continue;
    starts.push_back(arena_.size());
    arena_ += rule;
    arena_ += '\n';
  }
  // Views only once the arena stops growing.
  for (size_t start : starts) {
    const size_t end = arena_.find('\n', start);
    index_.emplace_back(arena_.data() + start, end - start);
  }
  std::sort(index_.begin(), index_.end());
  index_.erase(std::unique(index_.begin(), index_.end()), index_.end());
  return index_.size();
}

bool public_suffix_list::has(std::string_view rule) const {
  return std::binary_search(index_.begin(), index_.end(), rule);
}

bool public_suffix_list::is_public_suffix(std::string_view name) const {
  if (name.empty()) return false;
  // The labels' starts, first to last.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < name.size(); ++i)
    if (name[i] == '.') starts.push_back(i + 1);
  const size_t labels = starts.size();
  // The prevailing rule: an exception, else the longest match (counted in
  // labels), else "*".
  size_t suffix = 1;
  std::string probe;
  for (size_t i = 0; i < labels; ++i) {
    const std::string_view candidate = name.substr(starts[i]);
    probe = "!";
    probe += candidate;
    if (has(probe)) {
      suffix = labels - i - 1;
      break;
    }
    bool match = has(candidate);
    if (!match && i + 1 < labels) {
      probe = "*.";
      probe += name.substr(starts[i + 1]);
      match = has(probe);
    }
    if (match) {
      suffix = std::max(suffix, labels - i);
      // Longer candidates come first: the first match is the longest, but an
      // exception for a shorter name cannot apply to this one.
      break;
    }
  }
  return suffix == labels;
}

const public_suffix_list &public_suffixes_builtin() {
  static public_suffix_list list;
  static std::once_flag once;
  std::call_once(once, [] { (void)list.load(QM_PUBLIC_SUFFIX_RULES); });
  return list;
}
