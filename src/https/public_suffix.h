// The Public Suffix List: the names under which anyone may register a name of
// their own ("com", "co.uk", "github.io"). A wildcard certificate must never
// cover a whole public suffix; browsers refuse "*.co.uk".
//
// The list is compiled in at build time (Debian's publicsuffix package);
// DATA/"rules/public_suffix_list.dat", when present, is used instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char PUBLIC_SUFFIX_FILE[] = "rules/public_suffix_list.dat";

class public_suffix_list {
 public:
  public_suffix_list() = default;
  // The index points into the arena.
  public_suffix_list(const public_suffix_list &) = delete;
  public_suffix_list &operator=(const public_suffix_list &) = delete;
  // Reads the list's text format (a rule per line, "//" comments, "*."
  // wildcards, "!" exceptions; labels in UTF-8 are kept in their ASCII
  // form). The number of rules taken; 0 leaves the list empty.
  size_t load(std::string_view text);
  size_t size() const { return index_.size(); }
  // Whether `name` (lower-case ASCII, no trailing dot) is itself a public
  // suffix by the list's algorithm, the default rule "*" included: every
  // single label is one.
  [[nodiscard]] bool is_public_suffix(std::string_view name) const;

 private:
  bool has(std::string_view rule) const;
  std::string arena_;                    // the rules, each ending in '\n'
  std::vector<std::string_view> index_;  // into arena_, sorted
};

// The compiled-in list, read once.
const public_suffix_list &public_suffixes_builtin();

// The ASCII form of one label (RFC 3492 with the "xn--" prefix) when it holds
// UTF-8, else the label itself; empty for bytes that are no UTF-8.
std::string label_to_ascii(std::string_view label);
