// Log lines about a half: its prefix, and a filter outcome.
#pragma once

#include "adblock/adblock.h"
#include "common/log.h"
#include "quillmere/config.h"
#include "quillmere/session.h"

// Log prefix of a half: source, destination and the half's word.
#define QM_HALF_FMT "%s:%d transfer to %s:%d %s"
#define QM_HALF_ARGS(h) \
  (h)->src->addr, (h)->src->port, (h)->dst->addr, (h)->dst->port, proxy_word(h)
// A filter outcome, written only when a rule with a line number decided; the
// rule is named by its line and its file.
#define QM_LOG_OUTCOME(level, h, request, what)                                               \
  do {                                                                                        \
    if ((request)->line != 0)                                                                 \
      log_printf((level), QM_HALF_FMT " " what ". line=%d file=%s url=%s\n", QM_HALF_ARGS(h), \
                 (request)->line, rule_file_text((request)->filter, (request)->file_no),      \
                 (request)->url.c_str());                                                     \
  } while (0)

// The file a decision's rule came from, "-" when unknown.
inline const char *rule_file_text(const adblock_filter *filter, int32_t file_no) {
  const char *name = filter != nullptr ? filter_file_name(filter, file_no) : nullptr;
  return name != nullptr ? name : "-";
}
