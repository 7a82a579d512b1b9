/*
 * Reads a rule file, plain or from an enciphered bundle, and hands its lines one by one to a
 * callback with their numbers. The overloads taking a filter first announce the file by
 * adblock_filter_begin_file, then pass a callback that files each line in that filter.
 */
#include "adblock/rule_files.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "adblock/adblock.h"
#include "adblock/bulkfile.h"

namespace {

struct file_closer {
  void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

}  // namespace

int load_plain_rules(const char *path, const rule_line_fn &add_line) {
  const file_ptr file(fopen(path, "re"));
  if (!file) return -1;
  ks_string line;
  int line_no = 0;
  while (ks_getline(&line, fgets, file.get()) == 0) {
    add_line(&line, ++line_no);
    // The callback may have changed the buffer, so each line starts from an empty one.
    line.clear();
  }
  return 0;
}

int load_enciphered_rules(const char *path, const rule_line_fn &add_line) {
  ks_string text;
  const int rc = bulk_read_file(path, BULK_RULES_ENTRY, &text);
  if (rc != BULK_OK) return rc;
  if (text.s == nullptr) return -1;

  ks_string line;
  int line_no = 0;
  char *piece = text.s;
  char *const end = text.s + text.l;
  for (;;) {
    auto *lf = static_cast<char *>(memchr(piece, '\n', end - piece));
    const char *piece_end = lf != nullptr ? lf : end;
    if (lf != nullptr) *lf = 0;
    line.clear();
    // A zero byte ends the line's text, as it does for fgets in plain files.
    ks_append(&line, piece, static_cast<uint32_t>(strnlen(piece, piece_end - piece)));
    add_line(&line, ++line_no);
    if (lf == nullptr) break;
    piece = lf + 1;
  }
  return 0;
}

int load_plain_rules(adblock_filter *filter, const char *path) {
  adblock_filter_begin_file(filter, path);
  // The result of a single line is dropped: a rejected rule does not stop the file.
  return load_plain_rules(path, [filter](ks_string *line, int line_no) {
    (void)adblock_filter_add_line(filter, line, line_no);
  });
}

int load_enciphered_rules(adblock_filter *filter, const char *path) {
  // Its rules are named by the bundle's entry.
  adblock_filter_begin_file(filter, BULK_RULES_ENTRY);
  return load_enciphered_rules(path, [filter](ks_string *line, int line_no) {
    (void)adblock_filter_add_line(filter, line, line_no);
  });
}
