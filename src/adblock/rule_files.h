// The rule-file loaders. The public ones (adblock.h) hand every line to
// adblock_filter_add_line; these take the receiver of the lines instead.
#pragma once

#include <functional>

#include "common/ks_string.h"

// Receives one line, without its line feed; it may change the buffer's text.
using rule_line_fn = std::function<void(ks_string *line, int line_no)>;

// Plain rule text: lines numbered from 1, every line counted, a carriage
// return before the line feed removed. 0, or -1 when the file cannot be opened.
[[nodiscard]] int load_plain_rules(const char *path, const rule_line_fn &add_line);

// The entry "1.txt" of an enciphered bundle, lines numbered from 1 within it,
// split at line feeds only (a carriage return stays in its line); the piece
// after the last line feed is handed over even when empty. Nothing is handed over unless the whole
// entry was read. 0, a bulk_read_file result, or -1 when the entry gave no text.
[[nodiscard]] int load_enciphered_rules(const char *path, const rule_line_fn &add_line);
