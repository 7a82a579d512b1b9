// Whether a downloaded file is a rule list: the test a list passes before it
// replaces the one in use (the updater), and that quillmere-filter runs for a
// list's author.
#pragma once

#include <cstdint>
#include <string_view>

enum list_verdict {
  LIST_OK = 0,
  LIST_UNREADABLE,  // the file cannot be opened or read
  LIST_EMPTY,       // no byte, or only blanks
  LIST_HTML,        // a web page (a captive portal, an error page)
  LIST_TOO_LARGE,   // more than the download bound
  LIST_NO_RULE,     // not one line the filter accepts
};
// "an HTML page", "empty", ... for the log.
const char *list_verdict_text(int verdict);

struct list_report {
  int verdict = LIST_UNREADABLE;
  int64_t bytes = 0;
  int lines = 0;     // lines read
  int accepted = 0;  // lines the filter accepts (at least 1 when only the first was looked for)
};

// Bytes of the file's start looked at to tell a web page.
inline constexpr size_t LIST_SNIFF_BYTES = 1024;

// Whether the start of a body is markup rather than rules: after a byte
// order mark and blanks, '<' and then a letter, '!' or '?'.
bool looks_like_html(std::string_view start);

// Checks the list at `path` against the bound `limit` (bytes). Rules are
// parsed and compiled into a scratch filter; with `count_all` false the check
// stops at the first accepted rule.
list_report check_rule_list(const char *path, int64_t limit, bool count_all);
