// The parser's messages about a rule, for both the rule parser and the
// pattern translator below it.
#include <cstdio>

#include "adblock/rule.h"

void rule_message_start(const adblock_rule *rule) {
  const rule_parser *parser = rule->parser();
  if (parser != nullptr && parser->file != nullptr) fprintf(stderr, "%s: ", parser->file);
}
