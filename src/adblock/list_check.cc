/*
 * Puts a rule list through cheap tests first (size, blank start, markup) and then real parsing,
 * where a scratch filter must accept a line. The report starts out as unreadable, so a return that
 * sets no verdict stands for a failed open, stat or read.
 */
#include "adblock/list_check.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "adblock/adblock.h"
#include "common/ks_string.h"

namespace {

struct file_closer {
  void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct filter_owner {
  void operator()(adblock_filter *f) const { adblock_filter_free(f); }
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

const char *list_verdict_text(int verdict) {
  switch (verdict) {
    case LIST_OK:
      return "a rule list";
    case LIST_UNREADABLE:
      return "unreadable";
    case LIST_EMPTY:
      return "empty";
    case LIST_HTML:
      return "an HTML page";
    case LIST_TOO_LARGE:
      return "larger than the download bound";
    case LIST_NO_RULE:
      return "no accepted rule";
    default:
      return "unknown";
  }
}

bool looks_like_html(std::string_view start) {
  // The mark is not a blank, so it has to go first: the mark, a space and "<!doctype" leave
  // "<!doctype".
  if (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
  while (!start.empty() && is_white_space(start.front())) start.remove_prefix(1);
  if (start.size() < 2 || start[0] != '<') return false;
  return is_letter(start[1]) || start[1] == '!' || start[1] == '?';
}

list_report check_rule_list(const char *path, int64_t limit, bool count_all) {
  list_report report;
  const file_ptr file(fopen(path, "re"));
  if (!file) return report;
  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0) return report;
  report.bytes = st.st_size;
  // A file of exactly `limit` bytes passes.
  if (report.bytes > limit) {
    report.verdict = LIST_TOO_LARGE;
    return report;
  }
  char head[LIST_SNIFF_BYTES];
  const size_t got = fread(head, 1, sizeof head, file.get());
  if (ferror(file.get())) return report;
  const std::string_view start(head, got);
  if (start.find_first_not_of(" \t\r\n\f") == std::string_view::npos) {
    report.verdict = LIST_EMPTY;
    return report;
  }
  if (looks_like_html(start)) {
    report.verdict = LIST_HTML;
    return report;
  }
  // Back to the start: the sniff consumed up to LIST_SNIFF_BYTES, whose lines would otherwise be
  // neither counted nor parsed.
  rewind(file.get());

  const std::unique_ptr<adblock_filter, filter_owner> scratch(adblock_filter_create());
  adblock_filter_begin_file(scratch.get(), path);
  ks_string line;
  while (ks_getline(&line, fgets, file.get()) == 0) {
    ++report.lines;
    if (adblock_filter_add_line(scratch.get(), &line, report.lines) == FILTER_LINE_ACCEPTED) {
      ++report.accepted;
      if (!count_all) break;
    }
    line.clear();
  }
  // A read error ends the loop as the end of the file does; the verdict then stays unreadable even
  // when rules were accepted.
  if (ferror(file.get())) return report;
  report.verdict = report.accepted > 0 ? LIST_OK : LIST_NO_RULE;
  return report;
}
