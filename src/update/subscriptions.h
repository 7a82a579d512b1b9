// Subscriptions: rule lists kept current from their own addresses.
//
// rules/subscriptions.txt names one list a line, its URL and the rule file
// (below rules/) it becomes:
//
//   # comment
//   https://easylist.to/easylist/easylist.txt quillmere.txt
//
// Each list is fetched over verified HTTPS when it is due, conditionally
// (If-None-Match / If-Modified-Since) and gzip-compressed; a list says how
// long it stays fresh in its "! Expires:" header. A download is installed
// only when it is a rule list (list_check.h); a failed or refused one keeps
// the old file and is tried again after a back-off. What is remembered
// between fetches (validators, due time, failures) is kept in
// DATA_DIR/subscriptions.state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct http_client_options;

inline constexpr const char SUBSCRIPTIONS_FILE[] = "rules/subscriptions.txt";
inline constexpr const char SUBSCRIPTION_STATE_FILE[] = "subscriptions.state";

// Limits of the subscription file: lists, line and URL lengths, file names
// (letters, digits, '.', '_' and '-', ending ".txt", not starting with '.').
inline constexpr size_t MAX_SUBSCRIPTIONS = 32;
inline constexpr size_t SUBSCRIPTIONS_FILE_MAX = 65536;
inline constexpr size_t SUBSCRIPTION_URL_MAX = 2048;
inline constexpr size_t SUBSCRIPTION_NAME_MAX = 64;
// Longest validator kept (ETag, Last-Modified); a longer one is not kept.
inline constexpr size_t VALIDATOR_MAX = 256;

struct subscription {
  std::string url;
  std::string file;  // below rules/
  int line = 0;      // in the subscription file
};

struct subscription_list {
  std::vector<subscription> items;
  // One text per refused line: "line N: why".
  std::vector<std::string> errors;
};

// Parses the subscription file's text. Lines that are not a subscription are
// refused with a reason: no https:// URL, a bad or reserved file name
// ("user.txt" is never downloaded), a file named twice, too many lists.
subscription_list parse_subscriptions(std::string_view text);

// Reads DATA_DIR/rules/subscriptions.txt. false when it does not exist or
// cannot be read (`out` is then empty).
bool read_subscriptions(const std::string &data_path, subscription_list *out);

// Whether `name` may be a subscription's rule file (not user.txt, nor the
// subscription file or the no-intercept list).
bool is_subscription_file_name(std::string_view name);

// The schedule's unit: one hour, in seconds. Tests shorten it.
struct subscription_clock {
  int64_t hour_s = 3600;
  int64_t min_interval() const { return hour_s; }            // 1 hour
  int64_t max_interval() const { return 14 * 24 * hour_s; }  // 14 days
  int64_t default_interval() const { return 4 * 24 * hour_s; }
  int64_t first_retry() const { return hour_s / 6 > 0 ? hour_s / 6 : 1; }  // 10 minutes
};

// The list's "! Expires:" value in seconds ("4 days", "12 hours", "1 day
// (update frequency)", "5" as days, "6h", "2d"), clamped to the clock's 1 h ..
// 14 d; the default (4 days) when the header is absent or not understood.
// Only the list's leading comment block is looked at.
int64_t list_expires_seconds(std::string_view text, const subscription_clock &clock);

// The wait after the `failures`-th failure in a row (1, 2, ...): the first
// retry time, doubling, up to `interval` (the list's own).
int64_t retry_delay(int failures, int64_t interval, const subscription_clock &clock);

// What is remembered of one subscription between fetches.
struct subscription_state {
  std::string file;
  std::string url;
  int64_t next_due = 0;  // seconds since the epoch; 0: due now
  int64_t interval = 0;  // the list's own, from its last download
  int failures = 0;      // in a row
  std::string etag;
  std::string last_modified;
  // Why the last download was refused, empty after one that was not: a
  // refusal is logged once, not at every retry.
  std::string refused;
};

// The state file's text, and its parser (lines it cannot read are dropped).
std::string format_subscription_state(const std::vector<subscription_state> &states);
std::vector<subscription_state> parse_subscription_state(std::string_view text);

// Whether a validator can be kept and sent back: printable, no tab, not too long.
bool is_validator_text(std::string_view value);

// What one fetch came to.
enum subscription_outcome {
  SUBSCRIPTION_INSTALLED = 0,  // a new list was installed
  SUBSCRIPTION_UNCHANGED,      // 304, or the same bytes as the file has
  SUBSCRIPTION_FAILED,         // network, TLS, status, or the file could not be written
  SUBSCRIPTION_REFUSED,        // the body is not a rule list, or is too large
};

// What a fetch sees of the world, for tests.
struct subscription_env {
  const http_client_options *options = nullptr;
  std::string data_path;
  int64_t limit = 0;  // largest list accepted, decompressed
  subscription_clock clock;
};

// Fetches one subscription now and updates its state (validators, due time,
// failures).
subscription_outcome fetch_subscription(const subscription_env &env, const subscription &sub,
                                        int64_t now, subscription_state *state);

// One round: reads the subscription file and the state, fetches every list
// that is due, writes the state back. The number of lists installed.
int check_subscriptions(const subscription_env &env, int64_t now);
