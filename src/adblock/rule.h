// The parse phase: the rule record and the rule-line parser (parse_rule.cc);
// the pattern translation is in pattern.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "adblock/adblock.h"
#include "adblock/pattern.h"
#include "adblock/quick_match.h"
#include "adblock/string_set.h"
#include "common/ks_string.h"

enum rule_flag : uint16_t {
  RULE_INVALID = 0x0001,
  RULE_ELEMHIDE = 0x0002,
  RULE_HTTPS = 0x0004,
  RULE_GENERIC = 0x0008,
  RULE_DOMAIN = 0x0010,
  RULE_SUBST = 0x0020,
  RULE_REDIRECT = 0x0040,
  RULE_WHITE = 0x0080,
  RULE_SUPER_WHITE = 0x0100,
  RULE_REGEX = 0x0200,
  RULE_AGENT = 0x0400,
  RULE_WHITE_AGENT = 0x0800,
  RULE_OPTIONS = 0x1000,
  RULE_CROSS_DOMAIN = 0x2000,
  RULE_HEAD_INSERT = 0x4000,
  RULE_BODY_INSERT = 0x8000,
};

// Rule kinds: the group of the filter a rule is filed in.
enum rule_kind : int32_t {
  KIND_PLAIN = 0,
  KIND_OPTIONS = 1,
  KIND_REDIRECT = 2,
  KIND_SUBST = 3,
  KIND_ELEMHIDE = 4,
  KIND_HTTPS_HOSTS = 5,  // never a rule's kind: the https host index
  KIND_CROSS_DOMAIN = 6,
};
inline constexpr int KIND_COUNT = 7;

// Option keywords: keyword i sets bit i of a type mask.
inline constexpr std::string_view OPTION_KEYWORDS[] = {
    "collapse",          "document",     "domains",       "elemhide", "font",
    "generic_block",     "generic_hide", "image",         "media",    "object",
    "object-subrequest", "other",        "popup",         "script",   "stylesheet",
    "subdocument",       "third-party",  "xmlhttprequest"};
// Beside the type bits of `types`: the party condition, ANDed with the type
// condition, and whether the type bits are the types the rule excludes
// ("~image": every type but images) rather than those it is for.
inline constexpr uint32_t TYPE_PARTY_THIRD = 1u << 24;  // "third-party"
inline constexpr uint32_t TYPE_PARTY_FIRST = 1u << 25;  // "~third-party"
inline constexpr uint32_t TYPE_EXCLUDED = 1u << 26;
// The type bits proper: every keyword bit but "domains" and "third-party".
inline constexpr uint32_t TYPE_KINDS = TYPE_ALL & ~(TYPE_DOMAINS | TYPE_THIRD_PARTY);
// Patterns shorter than this are rejected.
inline constexpr uint32_t MIN_PATTERN_LENGTH = 2;
// Index of a keyword (case-insensitive), -1 when it is not in the table.
int option_keyword_index(std::string_view name);

// A list of strings that costs one pointer while empty (the agent lists,
// which few rules have).
class string_list {
 public:
  bool empty() const { return !items_ || items_->empty(); }
  size_t size() const { return items_ ? items_->size() : 0; }
  const ks_string *begin() const { return items_ ? items_->data() : nullptr; }
  const ks_string *end() const { return items_ ? items_->data() + items_->size() : nullptr; }
  const ks_string &operator[](size_t i) const { return (*items_)[i]; }
  void emplace_back(std::string_view text) {
    if (!items_) items_ = std::make_unique<std::vector<ks_string>>();
    items_->emplace_back(text);
  }
  void clear() { items_.reset(); }

 private:
  std::unique_ptr<std::vector<ks_string>> items_;
};

// Scratch of the parser, alive only while adblock_rule_new runs.
struct rule_parser {
  std::vector<ks_string> options;
  string_set names;
  const char *file = nullptr;  // the rule file's name, for the messages (may be null)
};

// Starts a message of the parser about a rule on standard error: the rule
// file's name and ": " when it is known (rule_message.cc).
void rule_message_start(const adblock_rule *rule);

// The parts of a rule that few rules have, kept out of the record so that the
// other rules do not pay for them: the "domain=" set, the substitution or
// redirect of "$s@" and "$r@" rules, the agent lists, and the parser's
// scratch while the rule is being parsed.
struct rule_extra {
  // The rule's URL expression, while the rule has rare parts
  // (rule_expression names them instead).
  rule_expression expression;
  std::unique_ptr<string_set> domains;
  pcre2_code_ptr replace_re;
  ks_string search;
  ks_string replacement;
  string_list agents;
  std::unique_ptr<rule_parser> parser;

  // Whether anything but the parser's scratch is held.
  bool holds_rule_parts() const {
    return domains || replace_re || search.s != nullptr || replacement.s != nullptr ||
           !agents.empty();
  }
};

struct adblock_rule {
  // The URL expression, or the rare parts (rule_extra) holding it: most
  // rules have none of those.
  rule_expression regex;
  // Exact pre-check of `regex` used by the indexed matcher (quick_match.h).
  // An element-hiding rule has no URL expression and so no pre-check: the
  // pattern holds its selector instead (kind QUICK_SELECTOR, selector()).
  quick_pattern quick;
  uint32_t types = 0;
  int32_t line_no = 0;
  uint16_t flags = 0;
  uint8_t lltype : 2 = 0;  // anchor_kind
  // 1: a whole-host blocking rule ('||host^' without options), which refuses
  // TLS connections to its host (filter_refuses_host).
  uint8_t host_rule : 1 = 0;
  // 1: the URL expression is matched against the whole URL (unanchored
  // patterns, and regular expressions that do not begin with their scheme);
  // else against the URL without its scheme.
  uint8_t whole_url : 1 = 0;
  // 1: "match-case": the URL expression tells case apart (else it does not).
  uint8_t match_case : 1 = 0;
  // 1: the pattern is anchored to "http://" ('|http://', '||http://',
  // 'http://' at the start, a regular expression beginning '^http:\/\/'):
  // it cannot match an https URL, and is filed for http requests only.
  uint8_t http_only : 1 = 0;
  // The rule's file: 1 + its index in adblock_filter::files, 0 when unknown.
  uint8_t file_no = 0;

  // The rare parts, made on first use (parse phase only).
  rule_extra &more() { return regex.more(); }
  // The rare parts, or null.
  const rule_extra *rare() const { return regex.extra(); }
  // The "domain=" set, or null.
  const string_set *domains() const { return rare() ? rare()->domains.get() : nullptr; }
  // The substitution or redirect expression, or null.
  const re_code *replace_re() const { return rare() ? rare()->replace_re.get() : nullptr; }
  const ks_string &replacement() const { return rare() ? rare()->replacement : EMPTY_TEXT; }
  const string_list &agents() const { return rare() ? rare()->agents : EMPTY_AGENTS; }
  rule_parser *parser() const { return rare() ? rare()->parser.get() : nullptr; }
  // The selector of an element-hiding rule (empty for other rules). Its
  // domain is the key of its bucket, reversed.
  std::string_view selector() const {
    return quick.kind == QUICK_SELECTOR ? quick.view() : std::string_view();
  }

 private:
  static const ks_string EMPTY_TEXT;
  static const string_list EMPTY_AGENTS;
};
// A filter holds one record per rule (over a hundred thousand for the usual
// lists): keep it within this on 64-bit systems.
static_assert(sizeof(void *) != 8 || sizeof(adblock_rule) <= 32, "adblock_rule grew");

// A rule while it is parsed and filed: its record, and the texts that the
// parser and the build phase work on and the filed record does not keep: the
// pattern (for an element-hiding rule its domain) and the expression's source
// (for an element-hiding rule its selector).
struct rule_draft : adblock_rule {
  ks_string text;
  ks_string regex_str;
};

// The texts of a filed rule, kept only for tests (adblock_filter::keep_texts).
struct kept_rule_texts {
  ks_string text;
  ks_string regex_str;
};

// Results of parse_rule_line.
enum rule_parse_result : int {
  RULE_PARSE_ACCEPTED = 0,
  RULE_PARSE_EMPTY = -1,     // nothing but blanks
  RULE_PARSE_REJECTED = -2,  // comment, unsupported construct, parse or compile error
};

// Parses one line (its trailing carriage return and blanks removed in place)
// into one rule, stored in *out when accepted. Filing it is the build phase's
// (adblock_filter_add_line).
[[nodiscard]] rule_parse_result parse_rule_line(ks_string *line, int line_no, const char *file,
                                                std::unique_ptr<rule_draft> *out);
rule_kind rule_kind_of(const adblock_rule *rule);

// The schemes of the URLs a rule can match: a rule written for https
// ("https://", '^https:\/\/') matches https URLs only, one anchored to
// "http://" http URLs only, any other both.
inline bool rule_for_http(const adblock_rule *rule) { return !(rule->flags & RULE_HTTPS); }
inline bool rule_for_https(const adblock_rule *rule) {
  return (rule->flags & RULE_HTTPS) || !rule->http_only;
}
inline bool rule_for_scheme(const adblock_rule *rule, bool https) {
  return https ? rule_for_https(rule) : rule_for_http(rule);
}
