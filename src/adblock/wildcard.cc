#include <string_view>

#include "adblock/pattern.h"
#include "adblock/rule.h"
#include "common/text.h"

namespace {

// Anchor prefixes of wildcard patterns, in the order they are tried.
struct anchor_prefix {
  std::string_view text;
  int32_t lltype;
};
constexpr anchor_prefix ANCHOR_PREFIXES[] = {
    {"||http://", ANCHOR_HOST}, {"||https://", ANCHOR_HOST}, {"||", ANCHOR_HOST},
    {"|http://", ANCHOR_START}, {"|https://", ANCHOR_START}, {"|", ANCHOR_NONE},
    {"https://", ANCHOR_START}, {"http://", ANCHOR_START},
};

}  // namespace

wildcard_form split_wildcard(std::string_view text) {
  wildcard_form form;
  form.end = !text.empty() && text.back() == '|';
  std::string_view body = form.end ? text.substr(0, text.size() - 1) : text;
  for (const anchor_prefix &a : ANCHOR_PREFIXES) {
    if (starts_nocase(body, a.text)) {
      form.lltype = a.lltype;
      body.remove_prefix(a.text.size());
      break;
    }
  }
  form.body = body;
  return form;
}
