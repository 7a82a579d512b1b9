// Filing the hosts some rule could act on over https, for the `named`
// interception setting: a client that trusts the local CA has exactly these
// hosts intercepted, besides those refused at the hello.
//
// A rule that can match an https URL names a host when its pattern begins
// with one: '||P', '|https://P', 'https://P' or '||https://P', P a run of
// host characters ended by '^', '/', ':', '?', '$' or the end (a P followed
// by '*' is only the start of a name, and names none). Element-hiding rules
// name the domain they are for. Whole-host blocking rules are noted too:
// their hosts are refused at the hello, unless an exception keeps them
// open, and then the rules act inside.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "adblock/build.h"
#include "common/text.h"

namespace {

bool host_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

void note_host(adblock_filter *filter, std::string_view host) {
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  if (host.empty() || host.size() > REFUSED_HOST_MAX || host.find('.') == std::string_view::npos)
    return;
  if (filter->named_draft_text.size() + host.size() + 1 > UINT32_MAX) return;
  filter->named_draft_at.push_back(static_cast<uint32_t>(filter->named_draft_text.size()));
  for (char c : host) filter->named_draft_text.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
  filter->named_draft_text.push_back('\0');
}

}  // namespace

void https_named_note(adblock_filter *filter, const adblock_rule *rule, std::string_view text) {
  if (rule->flags & RULE_ELEMHIDE) {
    if (!text.empty() && text.front() != '~') note_host(filter, text);
    return;
  }
  if (rule->flags & RULE_REGEX) return;
  std::string_view rest;
  if (starts_lower(text, "||https://")) {
    rest = text.substr(10);
  } else if (starts_lower(text, "|https://")) {
    rest = text.substr(9);
  } else if (starts_lower(text, "https://")) {
    rest = text.substr(8);
  } else if (text.substr(0, 2) == "||") {
    rest = text.substr(2);
  } else {
    return;
  }
  size_t n = 0;
  while (n < rest.size() && host_char(static_cast<unsigned char>(rest[n]))) n++;
  if (n == 0) return;
  if (n < rest.size() && std::string_view("^/:?$|").find(rest[n]) == std::string_view::npos) return;
  note_host(filter, rest.substr(0, n));
}

void https_named_finish(adblock_filter *filter) {
  const char *text = filter->named_draft_text.data();
  std::vector<uint32_t> &at = filter->named_draft_at;
  const auto host_at = [text](uint32_t offset) { return std::string_view(text + offset); };
  std::sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) { return host_at(a) < host_at(b); });
  at.erase(std::unique(at.begin(), at.end(),
                       [&](uint32_t a, uint32_t b) { return host_at(a) == host_at(b); }),
           at.end());
  size_t total = 0;
  for (uint32_t a : at) total += host_at(a).size() + 1;
  filter->named_text.reserve(total);
  filter->named_at.reserve(at.size());
  for (uint32_t a : at) {
    filter->named_at.push_back(static_cast<uint32_t>(filter->named_text.size()));
    filter->named_text += host_at(a);
    filter->named_text.push_back('\0');
  }
  std::string().swap(filter->named_draft_text);
  std::vector<uint32_t>().swap(at);
}
