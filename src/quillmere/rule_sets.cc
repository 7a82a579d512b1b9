#include "quillmere/rule_sets.h"

#include <cstdio>
#include <string>
#include <vector>

#include "adblock/adblock.h"
#include "adblock/bulkfile.h"
#include "adblock/rule_files.h"
#include "common/log.h"
#include "https/intercept_policy.h"
#include "quillmere/config.h"
#include "quillmere/startup.h"
#include "update/subscriptions.h"

namespace {

struct rule_set {
  const char *label;
  std::string path;  // below the data directory
  bool enciphered;
  bool in_video_mode;
};

std::vector<rule_set> rule_sets() {
  std::vector<rule_set> sets = {
      {"normal rule", "rules/quillmere.txt", false, false},
      {"daily rule", "rules/daily.txt", false, false},
      {"video rule", "rules/qm.dat", true, true},
  };
  subscription_list subscriptions;
  if (read_subscriptions(gconfig.data_path, &subscriptions)) {
    for (const subscription &s : subscriptions.items) {
      const std::string path = "rules/" + s.file;
      bool known = false;
      for (const rule_set &set : sets) known = known || set.path == path;
      if (!known) sets.push_back({"subscription rule", path, false, false});
    }
  }
  sets.push_back({"user rule", "rules/user.txt", false, true});
  return sets;
}

// One file into `filter`; the rules it accepted, or -1 when it cannot be loaded.
int load_rule_set(adblock_filter *filter, const rule_set &set) {
  char path[RULE_PATH_SIZE];
  // A longer path is cut, as everywhere a data path is joined.
  if (snprintf(path, sizeof path, "%s/%s", gconfig.data_path, set.path.c_str()) >=
      static_cast<int>(sizeof path))
    path[sizeof path - 1] = 0;
  log_printf(LEVEL_ERROR, "load adblock %s: %s\n", set.label, path);
  int accepted = 0;
  auto add = [filter, &accepted](ks_string *line, int line_no) {
    if (adblock_filter_add_line(filter, line, line_no) == FILTER_LINE_ACCEPTED) ++accepted;
  };
  // Its rules are named by the file, or by the bundle's entry.
  adblock_filter_begin_file(filter, set.enciphered ? BULK_RULES_ENTRY : path);
  const int rc = set.enciphered ? load_enciphered_rules(path, add) : load_plain_rules(path, add);
  if (rc != 0) {
    log_printf(LEVEL_ERROR, "WARN: load adblock %s failed: %s\n", set.label, path);
    return -1;
  }
  return accepted;
}

}  // namespace

adblock_filter *load_rule_files(int *accepted) {
  adblock_filter *filter = adblock_filter_create();
  adblock_filter_collect_https_named(filter, gconfig.intercept_scope == INTERCEPT_NAMED);
  int total = 0;
  for (const rule_set &set : rule_sets()) {
    if (gconfig.video && !set.in_video_mode) continue;
    const int n = load_rule_set(filter, set);
    if (n > 0) total += n;
  }
  (void)adblock_filter_finish(filter);
  if (accepted != nullptr) *accepted = total;
  return filter;
}
