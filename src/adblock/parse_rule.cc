/*
 * Parses one line of a filter list into a rule_draft. parse_rule_line strips the exception marks,
 * picks a form by its marker (replace, element hiding, cross-domain or options) and hands the
 * remaining pattern to rule_to_regex. The form parsers cut their own part off rule->text, so only
 * the pattern is left when the expression is built. Temporary parsing data lives in a rule_parser
 * that is dropped before the rule is handed out.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "adblock/rule.h"
#include "common/log.h"
#include "common/text.h"

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

size_t find_nocase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= text.size(); i++) {
    if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return std::string_view::npos;
}

// Works in place, and memmove is needed because the ranges overlap. Views taken of the string
// before the call show shifted text afterwards.
void ks_erase_front(ks_string *ks, uint32_t n) {
  if (n > ks->l) n = ks->l;
  memmove(ks->s, ks->s + n, ks->l - n);
  ks->l -= n;
  ks->s[ks->l] = 0;
}

void ks_truncate(ks_string *ks, size_t n) {
  // A length at or beyond the end, npos included, changes nothing.
  if (n >= ks->l) return;
  ks->l = static_cast<uint32_t>(n);
  ks->s[ks->l] = 0;
}

// Calls fn for empty pieces too: 'a||b' gives 'a', '' and 'b', and an empty text gives one empty
// piece. Callers that do not want them must skip them.
template <typename Fn>
void split(std::string_view text, char sep, Fn &&fn) {
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    fn(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

// Prefixes of the domain part of an element-hiding rule.
struct hide_prefix {
  std::string_view text;
  int32_t lltype;
};
constexpr hide_prefix HIDE_PREFIXES[] = {
    {"||http://", ANCHOR_HOST}, {"||https://", ANCHOR_HOST}, {"||", ANCHOR_HOST},
    {"|http://", ANCHOR_START}, {"|https://", ANCHOR_START}, {"|", ANCHOR_NONE},
    {"http://", ANCHOR_START},  {"https://", ANCHOR_START},
};

// '||a.com/x##.ad' becomes lltype ANCHOR_HOST, text 'a.com' and selector '.ad', which is kept in
// regex_str. The caller has found '##' in the text, and no prefix contains a '#', so the search
// below succeeds.
void parse_elemhide(rule_draft *rule) {
  if (starts_with(rule->text.view(), "~")) {
    rule_message_start(rule);
    fprintf(stderr, "rule line=%d not support ',' \n", rule->line_no);
    rule->flags |= RULE_INVALID;
    return;
  }
  rule->flags |= RULE_ELEMHIDE;
  for (const hide_prefix &p : HIDE_PREFIXES) {
    if (starts_nocase(rule->text.view(), p.text)) {
      ks_erase_front(&rule->text, static_cast<uint32_t>(p.text.size()));
      rule->lltype = static_cast<uint8_t>(p.lltype & 3);
      break;
    }
  }
  const std::string_view text = rule->text.view();
  const size_t p = text.find("##");
  // The selector is copied before the cut, because text is a view of the buffer that ks_truncate
  // writes into.
  ks_append(&rule->regex_str, text.substr(p + 2));
  ks_truncate(&rule->text, p);
  const size_t slash = rule->text.view().find('/');
  if (slash != std::string_view::npos) ks_truncate(&rule->text, slash);
}

// Stores 1 for a domain the rule is for and 0 for one it excludes; domains_allow reads these
// values. RULE_DOMAIN is set only if at least one name is included, so '~a.com' alone does not set
// it.
void parse_domain_option(rule_draft *rule, std::string_view list) {
  std::unique_ptr<string_set> &domains = rule->more().domains;
  if (!domains) domains = std::make_unique<string_set>();
  bool included = false;
  split(list, '|', [&](std::string_view name) {
    if (starts_with(name, "~")) {
      domains->put(name.substr(1), 0);
    } else {
      domains->put(name, 1);
      included = true;
    }
  });
  if (included) {
    rule->flags |= RULE_DOMAIN;
  } else {
    rule->flags &= ~RULE_DOMAIN;
  }
}

void parse_agent_option(rule_draft *rule, std::string_view list) {
  // A '~' before the first name turns the whole list into exclusions: 'agent=~a|~b' stores 'a' and
  // 'b' and fits agents that contain neither.
  if (starts_with(list, "~")) {
    rule->flags |= RULE_WHITE_AGENT;
    list.remove_prefix(1);
  }
  split(list, '|', [&](std::string_view part) {
    if (starts_with(part, "~")) {
      if (!(rule->flags & RULE_WHITE_AGENT)) {
        rule_message_start(rule);
        fprintf(stderr, "cannot mix white agent rule with black agent rule, line=%d\n",
                rule->line_no);
      }
      part.remove_prefix(1);
    }
    rule->more().agents.emplace_back(part);
  });
  rule->flags |= RULE_AGENT;
}

// Where a rule's options begin (at the "$"), or npos. A regular expression
// may hold "$" itself: its options follow its closing "/".
size_t options_dollar(std::string_view text) {
  if (text.size() >= 2 && text.front() == '/') {
    // The last '/$' counts: in '/ads$/$script' it is at 5, so the options begin at 6. '/ads$/' has
    // none and returns npos. A hit at 0 is the opening slash itself, and the plain search below
    // then decides.
    const size_t close = text.rfind("/$");
    if (close != std::string_view::npos && close > 0) return close + 1;
    if (text.back() == '/') return std::string_view::npos;
  }
  return text.find('$');
}

// The common syntax's other names of the option keywords.
struct option_alias {
  std::string_view name;
  std::string_view keyword;
  // True when the alias means the opposite of its keyword, as '1p' does for 'third-party'.
  bool negated;
};
constexpr option_alias OPTION_ALIASES[] = {
    {"generichide", "generic_hide", false}, {"genericblock", "generic_block", false},
    {"xhr", "xmlhttprequest", false},       {"css", "stylesheet", false},
    {"frame", "subdocument", false},        {"doc", "document", false},
    {"3p", "third-party", false},           {"1p", "third-party", true},
    {"first-party", "third-party", true},
};

// Request types the proxy cannot tell apart.
bool unseen_type(std::string_view name) {
  return equal_nocase(name, "ping") || equal_nocase(name, "websocket") ||
         equal_nocase(name, "webrtc") || equal_nocase(name, "beacon");
}

// Options that only change how a block is carried out: the rule blocks as
// written without them.
bool dropped_option(std::string_view name) {
  return equal_nocase(name, "important") || starts_nocase(name, "redirect=") ||
         starts_nocase(name, "redirect-rule=");
}

// False, with a message, when an option restricts or changes what the rule
// does in a way the engine cannot honour.
bool parse_options(rule_draft *rule) {
  const size_t dollar = options_dollar(rule->text.view());
  // Copied, as the cut below ends the text at the '$'. The views that split hands out point into
  // this copy, and parser.options keeps its own strings.
  const std::string options(rule->text.view().substr(dollar + 1));
  ks_truncate(&rule->text, dollar);
  rule_parser &parser = *rule->parser();
  split(options, ',', [&](std::string_view item) {
    if (!item.empty()) parser.options.emplace_back(item);
  });

  uint32_t positive = 0;
  // Starts with all bits set and loses one for each excluded type, so a cleared bit means
  // excluded.
  uint32_t negative = TYPE_ALL;
  std::string_view unseen;  // a type option the proxy cannot tell, when there was one
  for (const ks_string &option : parser.options) {
    // item, and later unseen, are views into parser.options, so that list must not grow inside the
    // loop.
    const std::string_view item = option.view();
    if (equal_nocase(item, "match-case")) {
      rule->match_case = 1;
      continue;
    }
    // Like match-case, a dropped option does not set RULE_OPTIONS, so a rule with no other option
    // keeps the kind it would have without any.
    if (dropped_option(item)) continue;
    rule->flags |= RULE_OPTIONS;
    if (starts_with(item, "domain=")) {
      parse_domain_option(rule, item.substr(7));
      continue;
    }
    if (starts_with(item, "agent=")) {
      parse_agent_option(rule, item.substr(6));
      continue;
    }
    bool negated = starts_with(item, "~");
    std::string_view name = negated ? item.substr(1) : item;
    for (const option_alias &alias : OPTION_ALIASES) {
      if (equal_nocase(name, alias.name)) {
        name = alias.keyword;
        // Two negations cancel out: '~1p' becomes a positive 'third-party', while '1p' becomes a
        // negated one.
        negated = negated != alias.negated;
        break;
      }
    }
    const int bit = option_keyword_index(name);
    if (bit < 0 && !negated && unseen_type(name)) {
      // A type the proxy cannot tell widens the list it stands in: the rest
      // of the list stays (a list of no other type is dropped below).
      unseen = item;
      continue;
    }
    if (bit < 0) {
      rule_message_start(rule);
      fprintf(stderr, "rule line=%d not support option '%.*s'\n", rule->line_no,
              static_cast<int>(item.size()), item.data());
      return false;
    }
    // Recorded with 0 or 1; after the loop, any entry here marks a rule without included domains
    // as generic.
    parser.names.put(name, negated ? 0 : 1);
    if (negated) {
      negative &= ~(uint32_t{1} << bit);
    } else {
      positive |= uint32_t{1} << bit;
    }
  }

  // 'ping,script' goes on as a rule for scripts. 'ping' alone, or with only a party option, is
  // refused, because without its type it would apply to types it never named.
  if (!unseen.empty() && (positive & TYPE_KINDS) == 0) {
    rule_message_start(rule);
    fprintf(stderr, "rule line=%d not support option '%.*s'\n", rule->line_no,
            static_cast<int>(unseen.size()), unseen.data());
    return false;
  }
  // Party is a condition of its own; the types a rule is for, less those it
  // excludes, or else every type but those it excludes.
  if (positive & TYPE_THIRD_PARTY) rule->types |= TYPE_PARTY_THIRD;
  if (!(negative & TYPE_THIRD_PARTY)) rule->types |= TYPE_PARTY_FIRST;
  const uint32_t included = positive & TYPE_KINDS;
  // 'script,image,~image' leaves just script. '~image' alone is stored as TYPE_EXCLUDED with the
  // image bit, meaning all types but that one.
  const uint32_t excluded = ~negative & TYPE_KINDS;
  if (included != 0) {
    rule->types |= included & ~excluded;
    // Types that all cancel out leave a condition nothing meets.
    if ((included & ~excluded) == 0) rule->types |= TYPE_EXCLUDED | TYPE_KINDS;
  } else if (excluded != 0) {
    rule->types |= TYPE_EXCLUDED | excluded;
  }
  if (rule->domains() != nullptr && !rule->domains()->empty()) {
    rule->types |= TYPE_DOMAINS;
    // A list of exclusions only leaves the rule open to other sites, which makes it generic.
    if (!(rule->flags & RULE_DOMAIN)) rule->flags |= RULE_GENERIC;
  }
  if (!parser.names.empty() && !(rule->flags & RULE_DOMAIN)) rule->flags |= RULE_GENERIC;
  return true;
}

// 'pattern$s@search@replacement@' and 'pattern$r@search@replacement@'.
bool parse_replace(rule_draft *rule, std::string_view marker) {
  const size_t at = find_nocase(rule->text.view(), marker);
  const std::string rest(rule->text.view().substr(at + marker.size()));
  ks_truncate(&rule->text, at);
  // The search ends at the first '@' and so cannot contain one. The replacement can, though one
  // '@' at its very end is taken as the closing mark: 'foo*@bar*@' gives 'foo*' and 'bar*'.
  const size_t end_of_search = rest.find('@');
  if (end_of_search == std::string::npos) {
    rule_message_start(rule);
    fprintf(stderr, "rule replace parse error, line=%d\n", rule->line_no);
    return false;
  }
  const std::string_view search = std::string_view(rest).substr(0, end_of_search);
  std::string_view replacement = std::string_view(rest).substr(end_of_search + 1);
  if (!replacement.empty() && replacement.back() == '@') replacement.remove_suffix(1);
  // rule_translate_search demands a replacement that is not empty.
  if (replacement.empty()) replacement = " ";
  // An expression that does not compile shows up as RULE_INVALID, not in the value returned here.
  rule_translate_search(rule, search, replacement);
  return true;
}

}  // namespace

const ks_string adblock_rule::EMPTY_TEXT;
const string_list adblock_rule::EMPTY_AGENTS;

// The index doubles as a bit number: parse_options shifts 1 by it to build the type masks, so the
// order of OPTION_KEYWORDS must agree with the TYPE_ bits. Returns -1 for an unknown name.
int option_keyword_index(std::string_view name) {
  for (size_t i = 0; i < std::size(OPTION_KEYWORDS); i++) {
    const std::string_view k = OPTION_KEYWORDS[i];
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A rule may carry several of these flags, and the first one tested decides, so the order of the
// tests is part of the result.
rule_kind rule_kind_of(const adblock_rule *rule) {
  if (rule->flags & RULE_ELEMHIDE) return KIND_ELEMHIDE;
  if (rule->flags & RULE_REDIRECT) return KIND_REDIRECT;
  if (rule->flags & RULE_SUBST) return KIND_SUBST;
  if (rule->flags & RULE_OPTIONS) return KIND_OPTIONS;
  if (rule->flags & RULE_CROSS_DOMAIN) return KIND_CROSS_DOMAIN;
  return KIND_PLAIN;
}

// Edits line in place by trimming it. out is written only with RULE_PARSE_ACCEPTED; on the other
// results the draft is freed here and out keeps what it had.
rule_parse_result parse_rule_line(ks_string *line, int line_no, const char *file,
                                  std::unique_ptr<rule_draft> *out) {
  if (line->l > 0 && line->s[line->l - 1] == '\r') {
    line->l--;
    line->s[line->l] = 0;
  }
  ks_trim(line);
  if (line->l == 0) return RULE_PARSE_EMPTY;

  auto rule = std::make_unique<rule_draft>();
  rule->line_no = line_no;
  // Must exist before the form parsers run, as parse_options uses it without a null test. It sits
  // in the rule_extra, so until drop_extra the expression is kept there as well.
  rule->more().parser = std::make_unique<rule_parser>();
  rule->more().parser->file = file;
  ks_append(&rule->text, line->view());

  // Comments: nothing else of the line is looked at.
  if (starts_with(rule->text.view(), "!") || starts_with(rule->text.view(), "[Adblock")) {
    return RULE_PARSE_REJECTED;
  }

  // Tested before '@@', which would match too and leave two marks in the pattern.
  if (starts_with(rule->text.view(), "@@@@")) {
    rule->flags |= RULE_WHITE | RULE_SUPER_WHITE;
    ks_erase_front(&rule->text, 4);
  } else if (starts_with(rule->text.view(), "@@")) {
    rule->flags |= RULE_WHITE;
    ks_erase_front(&rule->text, 2);
  }

  std::string_view marked = rule->text.view();
  if (starts_with(marked, "||")) {
    marked.remove_prefix(2);
  } else if (starts_with(marked, "|")) {
    marked.remove_prefix(1);
  }
  if (starts_nocase(marked, "https://")) rule->flags |= RULE_HTTPS;
  if (starts_nocase(marked, "http://") || starts_nocase(marked, "/^http:\\/\\/"))
    rule->http_only = 1;

  const std::string_view text = rule->text.view();
  // The replace markers are tested first because a search or replacement text may itself contain
  // '##' or '$'.
  if (text.find("$s@") != std::string_view::npos) {
    rule->flags |= RULE_SUBST;
    if (!parse_replace(rule.get(), "$s@")) return RULE_PARSE_REJECTED;
  } else if (text.find("$r@") != std::string_view::npos) {
    rule->flags |= RULE_REDIRECT;
    if (!parse_replace(rule.get(), "$r@")) return RULE_PARSE_REJECTED;
  } else if (text.find("$f@") != std::string_view::npos) {
    rule_message_start(rule.get());
    fprintf(stderr, "rule line=%d not support '$f@' \n", line_no);
    rule->flags |= RULE_INVALID;
  } else if (text.find("##") != std::string_view::npos) {
    parse_elemhide(rule.get());
  } else if (text.size() >= 2 && text.substr(text.size() - 2) == "$c") {
    rule->flags |= RULE_CROSS_DOMAIN;
    // Tested before the options, which would otherwise read the final 'c' as an option name.
    ks_truncate(&rule->text, text.size() - 2);
  } else if (options_dollar(text) != std::string_view::npos) {
    if (!parse_options(rule.get())) return RULE_PARSE_REJECTED;
  }

  // Element hiding has a selector and no URL expression. The length is taken after options and
  // replace parts are cut off, so it is that of the pattern alone.
  if (!(rule->flags & (RULE_INVALID | RULE_ELEMHIDE))) {
    // Shorter patterns would match nearly every URL.
    if (rule->text.l < MIN_PATTERN_LENGTH) {
      rule_message_start(rule.get());
      fprintf(stderr, "rule line=%d pattern too short\n", line_no);
      return RULE_PARSE_REJECTED;
    }
    rule_to_regex(rule.get());
  }

  // Catches the failures the steps above only flagged. A lazy expression passes as true, so a
  // wildcard rule gets through without having been compiled.
  if ((rule->flags & RULE_INVALID) || (!(rule->flags & RULE_ELEMHIDE) && !rule->regex))
    return RULE_PARSE_REJECTED;
  // Dropped before the next test, which asks whether the rule_extra still holds anything the
  // finished rule needs. If not, drop_extra puts the expression back into the rule and frees the
  // rest.
  rule->more().parser.reset();
  if (!rule->more().holds_rule_parts()) rule->regex.drop_extra();
  *out = std::move(rule);
  return RULE_PARSE_ACCEPTED;
}
