// Rule and program updates: on a timer, compare the digests that the rule
// server and the download server publish with those of the local files,
// install verified downloads, and restart into them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "update/local_files.h"

struct http_client_options;

// What the update loop needs from the process configuration.
struct update_settings {
  std::string data_path;
  std::string program_path;  // empty: the program is never replaced
  char **argv = nullptr;     // the process's own, for re-executing it
  bool daemon = false;       // a supervisor restarts the process when it exits
  int supervisor_pid = 0;
  int ttl = 0;
  std::string rule_server;      // HOST[:PORT]; empty: rule files are not updated
  std::string download_server;  // HOST[:PORT]; empty: the program is not updated
  std::string version;          // the program's version text
  int64_t rule_limit = 0;       // largest rule file accepted
  int64_t program_limit = 0;    // largest program image accepted
  // Asks for the rules to be loaded again in place (SIGHUP, and after a rule
  // file was installed); false when that cannot be done, and the process
  // then restarts for a rule update. Null: always restart.
  bool (*reload_rules)(const char *why) = nullptr;
  // The subscription schedule's hour, in seconds (tests shorten it).
  int64_t subscription_hour_s = 3600;
};

// Longest digest file read; only its first 32 characters count.
inline constexpr int64_t DIGEST_FILE_LIMIT = 4096;
// Seconds a downloaded program image gets to answer "-v".
inline constexpr int VERSION_CHECK_TIMEOUT_S = 10;

// Builds the identity headers, creates the rules directory, blocks SIGALRM and
// SIGHUP in the calling thread (threads created later inherit the block) and
// arms the timer: the first tick after first_delay_seconds, then every
// period_seconds. With neither server set and no subscription file, updates
// are off and no timer is armed (until a SIGHUP finds a subscription file).
void update_init(int first_delay_seconds, int period_seconds, const update_settings &settings);

// The main thread's loop: waits for the timer, checks every file and every
// due subscription, reloads the rules after a rule update and restarts the
// process after a program update; SIGHUP reloads the rules. Returns -1 only
// when waiting fails.
int update_loop();

// What check_update installs.
enum update_kind {
  UPDATE_RULES = 0,    // a rule file
  UPDATE_PROGRAM = 1,  // the program image: it must answer "-v" before it is installed
};

// 1 when `local_path` was replaced by a download whose digest matches the one
// published at `digest_url`, 0 otherwise (logged as the loop logs it).
int check_update(const http_client_options &options, const char *url, const char *digest_url,
                 const char *local_path, mode_t mode, int64_t limit, update_kind kind);

// One version line as "-v" prints it: dot-separated digit groups and "\n".
bool is_version_line(std::string_view text);

// Runs `image` with "-v" (no shell) and accepts it when it exits with status 1
// after printing one version line.
bool program_answers_version(const char *image);
