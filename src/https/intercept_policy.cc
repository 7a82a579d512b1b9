#include "https/intercept_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/c_ptr.h"
#include "common/log.h"
#include "https/hello_fingerprint.h"

namespace {

intercept_policy *g_policy = nullptr;

constexpr const char POLICY_HEADER[] =
    "# quillmere interception policy 1: learnt trust of client TLS stacks and\n"
    "# excluded hosts; no URLs. Rewritten by the proxy.\n";

const char *state_word(trust_state s) {
  switch (s) {
    case TRUST_YES:
      return "trusts";
    case TRUST_NO:
      return "distrusts";
    case TRUST_UNKNOWN:
      break;
  }
  return "unknown";
}

bool parse_state_word(std::string_view w, trust_state *out) {
  if (w == "trusts") {
    *out = TRUST_YES;
  } else if (w == "distrusts") {
    *out = TRUST_NO;
  } else if (w == "unknown") {
    *out = TRUST_UNKNOWN;
  } else {
    return false;
  }
  return true;
}

bool parse_time(const std::string &w, int64_t *out) {
  if (w.empty() || w.size() > 18 || w.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoll(w);
  return true;
}

// An address as the engine prints it: IPv4 or IPv6 text.
bool valid_address(std::string_view a) {
  return !a.empty() && a.size() <= 45 &&
         a.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
}

bool covered_by(const std::vector<std::string> &sorted, std::string_view host) {
  for (size_t at = 0;;) {
    const std::string_view suffix = host.substr(at);
    if (std::binary_search(sorted.begin(), sorted.end(), suffix)) return true;
    const size_t dot = host.find('.', at);
    if (dot == std::string_view::npos) return false;
    at = dot + 1;
  }
}

template <class Map, class Age>
void drop_oldest(Map *map, size_t limit, Age age) {
  while (map->size() > limit) {
    auto oldest = map->begin();
    for (auto it = map->begin(); it != map->end(); ++it)
      if (age(it->second) < age(oldest->second)) oldest = it;
    map->erase(oldest);
  }
}

// The policy's files are small (bounded tables, a household's host list):
// one that is larger than this is not read.
constexpr size_t POLICY_FILE_MAX = 8 << 20;

// The whole file into `out`; false with errno set when it cannot be read
// (EFBIG past the bound). Plain reads rather than the standard streams,
// which would bring their locale machinery into the static router build.
bool read_whole_file(const std::string &path, std::string *out) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > POLICY_FILE_MAX) {
      errno = EFBIG;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// The next blank-separated word of `line` from `*at`, empty at the end.
std::string next_word(std::string_view line, size_t *at) {
  constexpr std::string_view blanks = " \t\r\v\f";
  const size_t start = line.find_first_not_of(blanks, *at);
  if (start == std::string_view::npos) {
    *at = line.size();
    return {};
  }
  size_t end = line.find_first_of(blanks, start);
  if (end == std::string_view::npos) end = line.size();
  *at = end;
  return std::string(line.substr(start, end - start));
}

}  // namespace

const char *trust_state_name(int state) {
  switch (state) {
    case TRUST_UNKNOWN:
      return "unknown";
    case TRUST_YES:
      return "trusts";
    case TRUST_NO:
      return "does not trust";
    default:
      return "?";
  }
}

const char *intercept_action_name(int action) {
  switch (action) {
    case POLICY_RELAY:
      return "relay";
    case POLICY_REFUSE:
      return "refuse";
    case POLICY_INTERCEPT:
      return "intercept";
    case POLICY_PROBE:
      return "probe";
    default:
      return "?";
  }
}

int intercept_scope_parse(std::string_view text) {
  if (text == "all") return INTERCEPT_ALL;
  if (text == "named") return INTERCEPT_NAMED;
  return -1;
}

bool policy_host_normalize(std::string_view host, std::string *out) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > POLICY_HOST_MAX || host.front() == '.') return false;
  out->clear();
  for (char c : host) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '.' || l == '_'))
      return false;
    out->push_back(l);
  }
  return out->find("..") == std::string::npos;
}

intercept_policy::intercept_policy(intercept_scope scope, std::string state_path, clock now)
    : scope_(scope), state_path_(std::move(state_path)), now_(std::move(now)) {}

std::string intercept_policy::key_text(std::string_view address, uint64_t fingerprint) {
  std::string k(address);
  k.push_back(' ');
  k.append(fingerprint_hex(fingerprint));
  return k;
}

intercept_policy::key_entry &intercept_policy::touch(const std::string &k, int64_t now) {
  auto it = keys_.find(k);
  if (it == keys_.end()) {
    if (keys_.size() >= POLICY_MAX_KEYS)
      drop_oldest(&keys_, POLICY_MAX_KEYS - 1, [](const key_entry &e) { return e.last_seen; });
    it = keys_.emplace(k, key_entry{TRUST_UNKNOWN, now, now, 0, 0}).first;
  }
  it->second.last_seen = now;
  return it->second;
}

void intercept_policy::set_state(const std::string &k, key_entry &e, trust_state to, int64_t now) {
  if (e.state == to) return;
  const size_t space = k.find(' ');
  log_printf(LEVEL_INFO, "intercept policy: client %s fingerprint %s: %s -> %s\n",
             k.substr(0, space).c_str(), k.substr(space + 1).c_str(), trust_state_name(e.state),
             trust_state_name(to));
  e.state = to;
  e.changed_at = now;
}

bool intercept_policy::excluded(const std::string &k, std::string_view host,
                                std::string_view destination, int64_t now) const {
  if (covered_by(no_intercept_, host)) return true;
  auto failed = failed_hosts_.find(std::string(host));
  if (failed != failed_hosts_.end() && failed->second > now) return true;
  if (!destination.empty()) {
    failed = failed_hosts_.find(std::string(host) + " " + std::string(destination));
    if (failed != failed_hosts_.end() && failed->second > now) return true;
  }
  auto pin = pins_.find(k + " " + std::string(host));
  return pin != pins_.end() && pin->second > now;
}

policy_verdict intercept_policy::decide(std::string_view address, const char *hello,
                                        size_t hello_length, std::string_view name,
                                        host_facts facts) {
  policy_verdict v;
  const intercept_action fallback = facts.refused ? POLICY_REFUSE : POLICY_RELAY;
  v.action = fallback;
  hello_fingerprint fp;
  std::string host;
  if (hello_fingerprint_compute(hello, hello_length, &fp) != FINGERPRINT_OK ||
      !policy_host_normalize(name, &host) || !valid_address(address))
    return v;
  v.keyed = true;
  v.key = {std::string(address), fp.id};
  v.ech = fp.ech;
  const std::string k = key_text(address, fp.id);
  const int64_t now = now_();
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    key_entry &e = touch(k, now);
    if (e.state == TRUST_NO && now - e.changed_at >= DISTRUST_EXPIRY) {
      set_state(k, e, TRUST_UNKNOWN, now);
      changed = true;
    }
    const bool open = !excluded(k, host, facts.destination, now);
    if (facts.refused) {
      // 1. A name refused at the hello: intercepted for a key that trusts
      //    when a rule written for https names it; probed for an unknown key
      //    (the connection was going to be reset anyway); else refused.
      if (e.state == TRUST_YES && open && facts.https_rule) {
        v.action = POLICY_INTERCEPT;
      } else if (e.state == TRUST_UNKNOWN && open) {
        if (now - e.probe_window >= PROBE_INTERVAL) {
          e.probe_window = now;
          e.probes = 0;
        }
        if (e.probes < PROBE_BURST) {
          e.probes++;
          v.action = POLICY_PROBE;
        }
      }
    } else if (e.state == TRUST_YES && open && (scope_ == INTERCEPT_ALL || facts.named)) {
      // 2. Otherwise only a key that trusts is intercepted, outside the
      //    exclusions, within the scope.
      v.action = POLICY_INTERCEPT;
    }
  }
  if (changed) save_after_change();
  return v;
}

void intercept_policy::request_seen(const policy_key &key) {
  const std::string k = key_text(key.address, key.fingerprint);
  const int64_t now = now_();
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    key_entry &e = touch(k, now);
    changed = e.state != TRUST_YES;
    set_state(k, e, TRUST_YES, now);
  }
  if (changed) save_after_change();
}

void intercept_policy::rejected(const policy_key &key, std::string_view name, bool probe) {
  std::string host;
  if (!policy_host_normalize(name, &host)) return;
  const std::string k = key_text(key.address, key.fingerprint);
  const int64_t now = now_();
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    key_entry &e = touch(k, now);
    if (e.state == TRUST_YES && !probe) {
      // A stack that trusts the CA but not for this host: it pins.
      auto [it, fresh] = pins_.try_emplace(k + " " + host, now + PIN_EXCLUSION);
      if (fresh || it->second <= now) {
        it->second = now + PIN_EXCLUSION;
        log_printf(LEVEL_WARNING,
                   "intercept policy: client %s fingerprint %s refused our certificate for %s, "
                   "relayed untouched there for a week\n",
                   key.address.c_str(), fingerprint_hex(key.fingerprint).c_str(), host.c_str());
        drop_oldest(&pins_, POLICY_MAX_PINS, [](int64_t until) { return until; });
        changed = true;
      }
    } else if (e.state == TRUST_UNKNOWN) {
      set_state(k, e, TRUST_NO, now);
      changed = true;
    }
  }
  if (changed) save_after_change();
}

void intercept_policy::host_failed(std::string_view name, const char *why,
                                   std::string_view destination) {
  std::string host;
  if (!policy_host_normalize(name, &host)) return;
  if (!destination.empty() && !valid_address(destination)) return;
  const std::string shown = host;
  if (!destination.empty()) host += " " + std::string(destination);
  const int64_t now = now_();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = failed_hosts_.try_emplace(host, now + HOST_EXCLUSION);
    if (!fresh && it->second > now) return;
    it->second = now + HOST_EXCLUSION;
    drop_oldest(&failed_hosts_, POLICY_MAX_HOSTS, [](int64_t until) { return until; });
  }
  log_printf(LEVEL_WARNING,
             "intercept policy: %s cannot be intercepted (%s), relayed untouched "
             "for a day\n",
             shown.c_str(), why);
  save_after_change();
}

void intercept_policy::ca_fetched(std::string_view address) {
  const std::string prefix = std::string(address) + " ";
  const int64_t now = now_();
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[k, e] : keys_) {
      if (k.compare(0, prefix.size(), prefix) != 0 || e.state == TRUST_UNKNOWN) continue;
      set_state(k, e, TRUST_UNKNOWN, now);
      e.probe_window = 0;
      e.probes = 0;
      changed = true;
    }
  }
  if (changed) save_after_change();
}

std::vector<client_key_state> intercept_policy::client_state(std::string_view address) const {
  const std::string prefix = std::string(address) + " ";
  std::vector<client_key_state> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[k, e] : keys_) {
      if (k.compare(0, prefix.size(), prefix) != 0) continue;
      uint64_t id = 0;
      if (!fingerprint_parse_hex(std::string_view(k).substr(prefix.size()), &id)) continue;
      out.push_back({id, e.state, e.changed_at, e.last_seen});
    }
  }
  std::sort(out.begin(), out.end(), [](const client_key_state &a, const client_key_state &b) {
    return a.last_seen != b.last_seen ? a.last_seen > b.last_seen : a.fingerprint < b.fingerprint;
  });
  return out;
}

trust_state intercept_policy::key_state(const policy_key &key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = keys_.find(key_text(key.address, key.fingerprint));
  return it == keys_.end() ? TRUST_UNKNOWN : it->second.state;
}

size_t intercept_policy::key_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.size();
}

bool intercept_policy::never_intercepted(std::string_view name) const {
  std::string host;
  if (!policy_host_normalize(name, &host)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return covered_by(no_intercept_, host);
}

int intercept_policy::load_no_intercept_text(std::string_view text) {
  std::vector<std::string> hosts;
  int skipped = 0;
  int line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line_no++;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string host;
    if (!policy_host_normalize(line, &host) || hosts.size() >= NO_INTERCEPT_MAX) {
      fprintf(stderr, "%s: line %d: %s, skipped\n", NO_INTERCEPT_FILE, line_no,
              hosts.size() >= NO_INTERCEPT_MAX ? "too many hosts" : "not a host name");
      skipped++;
      continue;
    }
    hosts.push_back(std::move(host));
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  std::lock_guard<std::mutex> lock(mutex_);
  no_intercept_ = std::move(hosts);
  return skipped;
}

int intercept_policy::load_no_intercept(const std::string &path) {
  std::string text;
  if (!read_whole_file(path, &text)) {
    if (errno != ENOENT) return POLICY_FILE_UNREADABLE;
    // Created with its header only, for the household to fill in.
    const unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd) {
      const ssize_t n = write(fd.get(), NO_INTERCEPT_HEADER, sizeof NO_INTERCEPT_HEADER - 1);
      (void)n;
    }
    return load_no_intercept_text({});
  }
  return load_no_intercept_text(text);
}

std::string intercept_policy::serialize() const {
  std::string out = POLICY_HEADER;
  const int64_t now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  char buf[128];
  for (const auto &[k, e] : keys_) {
    if (e.state == TRUST_UNKNOWN) continue;  // nothing learnt yet
    snprintf(buf, sizeof buf, " %s %lld %lld\n", state_word(e.state),
             static_cast<long long>(e.changed_at), static_cast<long long>(e.last_seen));
    lines.push_back("key " + k + buf);
  }
  for (const auto &[k, until] : pins_) {
    if (until <= now) continue;
    lines.push_back("pin " + k + " " + std::to_string(until) + "\n");
  }
  for (const auto &[h, until] : failed_hosts_) {
    if (until <= now) continue;
    lines.push_back((h.find(' ') == std::string::npos ? "host " : "hostat ") + h + " " +
                    std::to_string(until) + "\n");
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string &l : lines) out += l;
  return out;
}

int intercept_policy::save() {
  if (state_path_.empty()) return POLICY_FILE_OK;
  // Snapshot and write under one lock: two workers saving at once write in
  // the order they took their snapshots.
  std::lock_guard<std::mutex> lock(save_mutex_);
  const std::string text = serialize();
  const std::string tmp = state_path_ + ".tmp";
  unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return POLICY_FILE_UNWRITABLE;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == text.size() && fsync(fd.get()) == 0;
  if (fd.close() != 0 || !ok || rename(tmp.c_str(), state_path_.c_str()) != 0) {
    unlink(tmp.c_str());
    return POLICY_FILE_UNWRITABLE;
  }
  return POLICY_FILE_OK;
}

void intercept_policy::save_after_change() {
  if (save() != POLICY_FILE_OK)
    log_printf(LEVEL_WARNING, "intercept policy: cannot write %s: %s\n", state_path_.c_str(),
               strerror(errno));
}

int intercept_policy::load() {
  if (state_path_.empty()) return 0;
  std::string file;
  if (!read_whole_file(state_path_, &file)) return errno == ENOENT ? 0 : POLICY_FILE_UNREADABLE;
  const int64_t now = now_();
  int skipped = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t from = 0; from < file.size();) {
    size_t eol = file.find('\n', from);
    if (eol == std::string::npos) eol = file.size();
    const std::string_view line(file.data() + from, eol - from);
    from = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t at = 0;
    const std::string kind = next_word(line, &at), a = next_word(line, &at),
                      b = next_word(line, &at), c = next_word(line, &at), d = next_word(line, &at),
                      e = next_word(line, &at), extra = next_word(line, &at);
    uint64_t id = 0;
    trust_state st = TRUST_UNKNOWN;
    int64_t t1 = 0, t2 = 0;
    std::string host;
    if (kind == "key" && extra.empty() && valid_address(a) && fingerprint_parse_hex(b, &id) &&
        parse_state_word(c, &st) && parse_time(d, &t1) && parse_time(e, &t2)) {
      keys_[key_text(a, id)] = key_entry{st, t1, t2, 0, 0};
    } else if (kind == "pin" && e.empty() && valid_address(a) && fingerprint_parse_hex(b, &id) &&
               policy_host_normalize(c, &host) && parse_time(d, &t1)) {
      if (t1 > now) pins_[key_text(a, id) + " " + host] = t1;
    } else if (kind == "host" && c.empty() && policy_host_normalize(a, &host) &&
               parse_time(b, &t1)) {
      if (t1 > now) failed_hosts_[host] = t1;
    } else if (kind == "hostat" && d.empty() && policy_host_normalize(a, &host) &&
               valid_address(b) && parse_time(c, &t1)) {
      if (t1 > now) failed_hosts_[host + " " + b] = t1;
    } else {
      skipped++;
    }
  }
  drop_oldest(&keys_, POLICY_MAX_KEYS, [](const key_entry &k) { return k.last_seen; });
  drop_oldest(&pins_, POLICY_MAX_PINS, [](int64_t until) { return until; });
  drop_oldest(&failed_hosts_, POLICY_MAX_HOSTS, [](int64_t until) { return until; });
  return skipped;
}

void intercept_policy_install(intercept_policy *policy) { g_policy = policy; }
intercept_policy *intercept_policy_current() { return g_policy; }
std::vector<client_key_state> intercept_policy_client_state(std::string_view address) {
  return g_policy == nullptr ? std::vector<client_key_state>{} : g_policy->client_state(address);
}
