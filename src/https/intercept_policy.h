// Which TLS connections are intercepted: learnt per client TLS stack.
//
// A key is a client's address with the fingerprint of its hello (the stack,
// not the device: on one phone the browser may trust the local CA while an
// app does not). A key starts unknown; its evidence moves it:
//   unknown --handshake with our certificate, then a request--> trusts
//   unknown --fatal alert or close before Finished, after our certificate--> does not trust
//   does not trust --a day later, or a CA download from the address--> unknown
// Only a key that trusts is intercepted (every name, or only the names the
// rules act on over https). An unknown key is probed: a connection to a name
// that would be refused at the hello anyway is intercepted instead, its
// requests answered with the block reply, so a failed probe costs nothing.
//
// Learnt exclusions: a key that trusts but fails the handshake for one host
// (it pins another certificate) has that host relayed for a week; a host
// that fails for a reason not about trust (the origin asks for a client
// certificate, or fails its own handshake) is relayed for everyone for a
// day; and the household's no-intercept list is never opened.
//
// Thread-safe: workers ask and report at once; one mutex guards the tables.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum trust_state : uint8_t {
  TRUST_UNKNOWN = 0,
  TRUST_YES = 1,  // "trusts"
  TRUST_NO = 2,   // "does not trust"
};
const char *trust_state_name(int state);

enum intercept_action : uint8_t {
  POLICY_RELAY = 0,      // relay the encrypted bytes untouched
  POLICY_REFUSE = 1,     // refuse at the hello (a whole-host rule blocks the name)
  POLICY_INTERCEPT = 2,  // intercept, requests judged by the lists
  POLICY_PROBE = 3,      // intercept, every request answered with the block reply
};
const char *intercept_action_name(int action);

// What is intercepted for a key that trusts.
enum intercept_scope : uint8_t {
  INTERCEPT_ALL = 0,    // every TLS connection with a server name
  INTERCEPT_NAMED = 1,  // the hosts some rule could act on over https
};
// "all" or "named"; -1 for anything else.
[[nodiscard]] int intercept_scope_parse(std::string_view text);

// The filter's answers about a server name, asked by the caller.
struct host_facts {
  bool refused = false;  // a whole-host rule refuses it at the hello
  bool named = false;    // some rule could act on it over https
  // A rule written for https names it: for a key that trusts, interception
  // keeps its precedence over the refusal.
  bool https_rule = false;
  // The connection's destination address (learnt host failures are its).
  std::string_view destination;
};

struct policy_key {
  std::string address;
  uint64_t fingerprint = 0;
};

struct policy_verdict {
  intercept_action action = POLICY_RELAY;
  // Valid when the hello could be read: the key the evidence goes to.
  bool keyed = false;
  policy_key key;
  bool ech = false;
};

// One key as the setup page shows it.
struct client_key_state {
  uint64_t fingerprint = 0;
  trust_state state = TRUST_UNKNOWN;
  int64_t changed_at = 0;
  int64_t last_seen = 0;
};

// Limits (seconds, entries).
inline constexpr int64_t DISTRUST_EXPIRY = 24 * 3600;
inline constexpr int64_t PIN_EXCLUSION = 7 * 24 * 3600;
inline constexpr int64_t HOST_EXCLUSION = 24 * 3600;
// At most PROBE_BURST probes per key in PROBE_INTERVAL: a browser opens a
// few connections at once for one page, and a probe among refusals is lost.
inline constexpr int64_t PROBE_INTERVAL = 60;
inline constexpr int PROBE_BURST = 4;
inline constexpr size_t POLICY_MAX_KEYS = 4096;
inline constexpr size_t POLICY_MAX_PINS = 4096;
inline constexpr size_t POLICY_MAX_HOSTS = 4096;
inline constexpr size_t NO_INTERCEPT_MAX = 10000;
inline constexpr size_t POLICY_HOST_MAX = 253;

// Files in the data directory.
inline constexpr const char POLICY_FILE[] = "intercept-policy.txt";
inline constexpr const char NO_INTERCEPT_FILE[] = "rules/no-intercept.txt";
inline constexpr const char NO_INTERCEPT_HEADER[] =
    "# Hosts whose TLS connections are never intercepted, one a line; each covers its\n"
    "# subdomains too (bank.example also covers www.bank.example). Lines starting with\n"
    "# '#' are comments. Read at start-up.\n";

enum policy_file_result : int {
  POLICY_FILE_OK = 0,
  POLICY_FILE_UNREADABLE = -1,
  POLICY_FILE_UNWRITABLE = -2,
};

class intercept_policy {
 public:
  using clock = std::function<int64_t()>;
  // `state_path`: where the table is kept (empty: not kept); `now`: seconds.
  intercept_policy(intercept_scope scope, std::string state_path, clock now);

  // The one question per hello.
  [[nodiscard]] policy_verdict decide(std::string_view address, const char *hello,
                                      size_t hello_length, std::string_view name, host_facts facts);

  // Evidence. `probe`: the connection was a probe.
  // The handshake with our certificate completed and a request came.
  void request_seen(const policy_key &key);
  // The client ended the handshake after our certificate.
  void rejected(const policy_key &key, std::string_view host, bool probe);
  // `host` cannot be intercepted for a reason not about trust.
  // With a destination address, the host there only (a name that one
  // origin serves badly may be served well by another).
  void host_failed(std::string_view host, const char *why, std::string_view destination = {});
  // The CA was fetched from the service address by `address`.
  void ca_fetched(std::string_view address);

  // The setup page's view of one client address, most recently seen first.
  std::vector<client_key_state> client_state(std::string_view address) const;
  trust_state key_state(const policy_key &key) const;
  intercept_scope scope() const { return scope_; }
  size_t key_count() const;

  // The no-intercept list: host names, one a line, '#' comments. Bad lines
  // are skipped with a message on standard error; their count is returned
  // (or POLICY_FILE_UNREADABLE). A missing file is created with the header.
  [[nodiscard]] int load_no_intercept(const std::string &path);
  [[nodiscard]] int load_no_intercept_text(std::string_view text);
  bool never_intercepted(std::string_view host) const;

  // The kept table: load at start, save after each change (temporary file,
  // then rename). Load returns the count of lines skipped, or an error.
  [[nodiscard]] int load();
  [[nodiscard]] int save();

 private:
  struct key_entry {
    trust_state state = TRUST_UNKNOWN;
    int64_t changed_at = 0;
    int64_t last_seen = 0;
    int64_t probe_window = 0;  // start of the current PROBE_INTERVAL
    int32_t probes = 0;        // probes in it
  };
  static std::string key_text(std::string_view address, uint64_t fingerprint);
  key_entry &touch(const std::string &k, int64_t now);
  void set_state(const std::string &k, key_entry &e, trust_state to, int64_t now);
  bool excluded(const std::string &k, std::string_view host, std::string_view destination,
                int64_t now) const;
  std::string serialize() const;
  void save_after_change();

  const intercept_scope scope_;
  const std::string state_path_;
  const clock now_;
  mutable std::mutex mutex_;
  std::mutex save_mutex_;
  // Keyed by "address fingerprint-hex".
  std::unordered_map<std::string, key_entry> keys_;
  // "address fingerprint-hex host" -> until.
  std::unordered_map<std::string, int64_t> pins_;
  // host -> until.
  std::unordered_map<std::string, int64_t> failed_hosts_;
  std::vector<std::string> no_intercept_;  // sorted, lower case
};

// Whether `host` is a valid host name for the lists (letters, digits, '-',
// '.', '_', at most POLICY_HOST_MAX bytes), lower-cased into *out.
[[nodiscard]] bool policy_host_normalize(std::string_view host, std::string *out);

// The setup page's read interface over the engine's policy (null: none).
void intercept_policy_install(intercept_policy *policy);
intercept_policy *intercept_policy_current();
std::vector<client_key_state> intercept_policy_client_state(std::string_view address);
