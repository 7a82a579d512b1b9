// Filing for the refusal of TLS connections at the hello (filter_refuses_host,
// match_host_refusal.cc).
//
// A blocking rule '||host^' without options covers every URL on that host and
// on its subdomains. An exception could lift such a block for some URL on a
// host when its pattern can name that host. The host part of a pattern is the
// run of host characters after its anchor:
// - '||P' with P ended by '^', '/', ':', '?' or the end anchor: the host is P
//   or a subdomain of P;
// - '||P' followed by '*' or nothing: P begins one of the host's labels;
// - '|http://P', '|https://P', 'http://P', 'https://P', '://P' and '|P' (the
//   start of the URL the rules are matched against is its host): as '||P',
//   which covers the host's start and more;
// - an unanchored pattern whose text begins with host characters L (leading
//   '*' skipped): L may lie anywhere in the host.
// Options are not looked at: an exception with '$domain=', a party, types,
// '$document' or '$generichide' keeps its hosts open as if it had none.
// Patterns that begin with a path, a query or a separator, and regular
// expressions, name no host; they are counted (host_openers::hostless).
#include <algorithm>
#include <string>
#include <string_view>

#include "adblock/build.h"
#include "adblock/pattern.h"
#include "common/text.h"

namespace {

bool host_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

size_t host_part_length(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && host_char(static_cast<unsigned char>(text[n]))) n++;
  return n;
}

// Whether '||P^' is the whole text, P a nonempty host.
bool whole_host_text(std::string_view text) {
  if (text.size() < 4 || text.substr(0, 2) != "||" || text.back() != '^') return false;
  const std::string_view host = text.substr(2, text.size() - 3);
  return host_part_length(host) == host.size();
}

// Notes the hosts an anchored host part (the text just after the anchor) may
// name.
void note_anchored(host_openers *openers, std::string_view rest) {
  const size_t n = host_part_length(rest);
  if (n == 0) {
    openers->hostless++;
    return;
  }
  const std::string host = lowered(rest.substr(0, n));
  const bool ended =
      n < rest.size() && (rest[n] == '^' || rest[n] == '/' || rest[n] == ':' || rest[n] == '?' ||
                          (rest[n] == '|' && n + 1 == rest.size()));
  (ended ? openers->suffixes : openers->label_starts).push_back(host);
}

void note_exception(host_openers *openers, const adblock_rule *rule, std::string_view pattern) {
  std::string_view text = pattern;
  if (rule->flags & RULE_REGEX) {
    openers->hostless++;
    return;
  }
  if (text.substr(0, 2) == "||") {
    text.remove_prefix(2);
    if (starts_nocase(text, "http://")) {
      text.remove_prefix(7);
    } else if (starts_nocase(text, "https://")) {
      text.remove_prefix(8);
    }
    note_anchored(openers, text);
    return;
  }
  if (text.substr(0, 1) == "|") text.remove_prefix(1);
  for (std::string_view scheme : {"http://", "https://", "://"}) {
    if (starts_nocase(text, scheme)) {
      note_anchored(openers, text.substr(scheme.size()));
      return;
    }
  }
  if (pattern.substr(0, 1) == "|") {
    note_anchored(openers, text);
    return;
  }
  while (!text.empty() && text.front() == '*') text.remove_prefix(1);
  const size_t n = host_part_length(text);
  if (n == 0) {
    openers->hostless++;
    return;
  }
  openers->substrings.push_back(lowered(text.substr(0, n)));
}

void sort_unique(std::vector<std::string> *v) {
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
  v->shrink_to_fit();
}

}  // namespace

void host_refusal_note(adblock_filter *filter, adblock_rule *rule, std::string_view text) {
  if (rule->flags & RULE_ELEMHIDE) return;
  if (rule->flags & RULE_WHITE) {
    note_exception(&filter->openers, rule, text);
    return;
  }
  if (rule_kind_of(rule) == KIND_PLAIN && !(rule->flags & (RULE_HTTPS | RULE_REGEX)) &&
      whole_host_text(text)) {
    rule->host_rule = 1;
  }
}

void host_refusal_finish(adblock_filter *filter) {
  sort_unique(&filter->openers.suffixes);
  sort_unique(&filter->openers.label_starts);
  sort_unique(&filter->openers.substrings);
}
