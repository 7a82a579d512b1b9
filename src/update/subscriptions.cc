/*
 * Keeps downloaded rule lists up to date from a subscriptions file. check_subscriptions reads that
 * file and the saved state, calls fetch_subscription for the entries that are due, and writes the
 * new state back, so schedules, validators and the last refusal carry over to the next check. A
 * fetched list goes to a temporary file beside its destination, is checked there, and replaces the
 * old list by rename, so a failed or refused download leaves the installed list in place. Both
 * text parsers drop single lines they do not accept and go on with the rest.
 */
#include "update/subscriptions.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adblock/list_check.h"
#include "common/c_ptr.h"
#include "common/log.h"
#include "update/http_client.h"
#include "update/local_files.h"

namespace {

constexpr std::string_view HTTPS_SCHEME = "https://";
// How much of a list's start holds its header comments.
constexpr size_t EXPIRES_SCAN_BYTES = 8192;
// Longest "! Expires:" number taken (days or hours); larger ones clamp.
constexpr int64_t EXPIRES_NUMBER_MAX = 100000;
constexpr char STATE_MAGIC[] = "# quillmere subscription state 1";
constexpr size_t STATE_FILE_MAX = 262144;

// A newline is left out because the parsers split at it first; '\r' is included so that files with
// CRLF line ends read the same.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// An https URL with a host, no blank or control character.
bool is_list_url(std::string_view url) {
  if (!starts_with_nocase(url, HTTPS_SCHEME) || url.size() > SUBSCRIPTION_URL_MAX) return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const std::string_view rest = url.substr(HTTPS_SCHEME.size());
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  return !authority.empty() && authority.front() != ':' &&
         authority.find('@') == std::string_view::npos;
}

std::string line_error(int line, const char *why) {
  return "line " + std::to_string(line) + ": " + why;
}

bool read_small_file(const std::string &path, size_t limit, std::string *out) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out->clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Tested before appending, so the string never grows past the limit; a file of exactly that
    // size is still accepted. On failure `out` may hold the first part of the file.
    if (out->size() + static_cast<size_t>(n) > limit) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
}

// Writes `text` to `path` as the updater installs files: a new file beside
// it, synced, renamed over the old one.
bool write_file_atomically(const std::string &path, const std::string &text, mode_t mode) {
  std::string temp;
  unique_fd fd(create_temp_beside(path.c_str(), &temp));
  if (!fd) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so that after a crash the final name does not stand for
  // contents that never reached the disk.
  ok = ok && fchmod(fd.get(), mode) == 0 && fsync(fd.get()) == 0;
  // The close stands first in the expression so that it runs even when an earlier step failed.
  ok = fd.close() == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

std::string directory_of(const std::string &path) {
  // "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename inside the directory durable. A failure is ignored, because the new file is
// already in place by then.
void fsync_directory(const std::string &directory) {
  unique_fd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)fsync(fd.get());
}

// The number and unit of an "! Expires:" value; -1 when not understood.
int64_t expires_value(std::string_view value, const subscription_clock &clock) {
  value = trim(value);
  int64_t number = 0;
  size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    number = number * 10 + (value[i] - '0');
    // Clamping after each digit keeps a long run of digits from overflowing the number.
    if (number > EXPIRES_NUMBER_MAX) number = EXPIRES_NUMBER_MAX;
  }
  if (i == 0) return -1;
  while (i < value.size() && is_space(value[i])) ++i;
  // The unit ends at the first character that is not a letter, so "4 days (update frequency)"
  // reads as 4 and "days"; with an hour_s of 3600 that makes 345600 seconds. The 0x20 bit folds
  // upper case to lower.
  size_t unit_end = i;
  while (unit_end < value.size() &&
         ((value[unit_end] | 0x20) >= 'a' && (value[unit_end] | 0x20) <= 'z'))
    ++unit_end;
  const std::string_view unit = value.substr(i, unit_end - i);
  auto is = [unit](const char *word) {
    return unit.size() == strlen(word) && strncasecmp(unit.data(), word, unit.size()) == 0;
  };
  int64_t seconds_per = 0;
  if (unit.empty() || is("d") || is("day") || is("days")) {
    seconds_per = 24 * clock.hour_s;  // a number alone is days
  } else if (is("h") || is("hour") || is("hours")) {
    seconds_per = clock.hour_s;
  } else {
    return -1;
  }
  return number * seconds_per;
}

// Empty fields are kept, so two tabs in a row yield an empty string between them. That lets an
// absent validator hold its place in a state line. The views point into the text of `line`, which
// must outlive them.
bool split_tabs(std::string_view line, std::vector<std::string_view> *fields) {
  fields->clear();
  for (;;) {
    const size_t tab = line.find('\t');
    fields->push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return true;
    line.remove_prefix(tab + 1);
  }
}

bool parse_int(std::string_view text, int64_t *out) {
  // Eighteen digits fit in int64_t whatever they are, so the loop needs no overflow check. A sign
  // is refused like any other non-digit.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

bool is_subscription_file_name(std::string_view name) {
  // The character set has no slash, so a name cannot point outside the rules directory. Refusing a
  // leading dot also keeps it apart from the temporary files, whose names start with one.
  if (name.empty() || name.size() > SUBSCRIPTION_NAME_MAX || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // Five characters is the least: one before ".txt".
  if (name.size() < 5 || name.substr(name.size() - 4) != ".txt") return false;
  // The files of the data directory that are not rule lists, and the one
  // never downloaded.
  return name != "user.txt" && name != "subscriptions.txt" && name != "no-intercept.txt";
}

subscription_list parse_subscriptions(std::string_view text) {
  subscription_list list;
  int line_no = 0;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    ++line_no;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    // The first blank ends the URL and all that follows is the file name. A third word therefore
    // puts a blank into the name, and a missing name is empty; the name check refuses both.
    const size_t gap = line.find_first_of(" \t");
    const std::string_view url = line.substr(0, gap);
    const std::string_view file =
        gap == std::string_view::npos ? std::string_view() : trim(line.substr(gap));
    if (!is_list_url(url)) {
      list.errors.push_back(line_error(line_no, "the URL must be https:// with a host"));
    } else if (!is_subscription_file_name(file)) {
      list.errors.push_back(line_error(
          line_no, "the rule file must be a plain NAME.txt below rules/ (not user.txt)"));
    } else if (list.items.size() >= MAX_SUBSCRIPTIONS) {
      list.errors.push_back(line_error(line_no, "too many subscriptions"));
    } else {
      bool twice = false;
      // The first entry for a file wins, since two lists would keep replacing each other under one
      // name. One URL may still feed several files.
      for (const subscription &s : list.items) twice = twice || s.file == file;
      if (twice) {
        list.errors.push_back(line_error(line_no, "this rule file is named twice"));
      } else {
        list.items.push_back({std::string(url), std::string(file), line_no});
      }
    }
  }
  return list;
}

bool read_subscriptions(const std::string &data_path, subscription_list *out) {
  *out = subscription_list{};
  std::string text;
  if (!read_small_file(data_path + "/" + SUBSCRIPTIONS_FILE, SUBSCRIPTIONS_FILE_MAX, &text))
    return false;
  *out = parse_subscriptions(text);
  return true;
}

int64_t list_expires_seconds(std::string_view text, const subscription_clock &clock) {
  text = text.substr(0, EXPIRES_SCAN_BYTES);
  // A UTF-8 byte order mark would hide the '!' of the first line and end the header there.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  int64_t seconds = -1;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const std::string_view line = trim(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.empty()) continue;
    // The header is the leading block of comments (and the "[Adblock ...]" line).
    if (line.front() != '!' && line.front() != '[') break;
    if (line.front() != '!') continue;
    const std::string_view comment = trim(line.substr(1));
    if (!starts_with_nocase(comment, "expires:")) continue;
    // The first expires line decides, even when it is not understood: the -1 then selects the
    // default interval. A readable number, 0 included, goes through the minimum and maximum
    // instead.
    seconds = expires_value(comment.substr(8), clock);
    break;
  }
  if (seconds < 0) return clock.default_interval();
  if (seconds < clock.min_interval()) return clock.min_interval();
  if (seconds > clock.max_interval()) return clock.max_interval();
  return seconds;
}

int64_t retry_delay(int failures, int64_t interval, const subscription_clock &clock) {
  int64_t delay = clock.first_retry();
  // Doubles once for each failure after the first and stops at the interval, which also keeps the
  // product from running away. With a first retry of 300 and an interval of 1000, failures 1, 2
  // and 3 give 300, 600 and 1000.
  for (int i = 1; i < failures && delay < interval; ++i) delay *= 2;
  return delay < interval ? delay : interval;
}

// Decides what may be stored and sent back. Control characters are refused because the value ends
// up in a request header line and in a tab-separated state line, where a line break or tab would
// split it.
bool is_validator_text(std::string_view value) {
  if (value.empty() || value.size() > VALIDATOR_MAX) return false;
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string format_subscription_state(const std::vector<subscription_state> &states) {
  std::string text = std::string(STATE_MAGIC) + "\n";
  // A validator or reason that does not pass is written as an empty field, so the line keeps the
  // eight fields that parse_subscription_state insists on.
  for (const subscription_state &s : states) {
    text += s.file + "\t" + std::to_string(s.next_due) + "\t" + std::to_string(s.interval) + "\t" +
            std::to_string(s.failures) + "\t" + (is_validator_text(s.etag) ? s.etag : "") + "\t" +
            (is_validator_text(s.last_modified) ? s.last_modified : "") + "\t" +
            (is_validator_text(s.refused) ? s.refused : "") + "\t" + s.url + "\n";
  }
  return text;
}

std::vector<subscription_state> parse_subscription_state(std::string_view text) {
  std::vector<subscription_state> states;
  const size_t first = text.find('\n');
  // Without the exact first line nothing is taken from the file, and the caller goes on as if no
  // state had been saved.
  if (text.substr(0, first) != STATE_MAGIC) return states;
  text.remove_prefix(first == std::string_view::npos ? text.size() : first + 1);
  std::vector<std::string_view> f;
  while (!text.empty() && states.size() < MAX_SUBSCRIPTIONS) {
    const size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    split_tabs(line, &f);
    if (f.size() != 8) continue;
    subscription_state s;
    int64_t failures = 0;
    // A bad name, number or URL drops the whole line, as the entry could not be matched or
    // scheduled. A bad validator further down only leaves its own field empty.
    if (!is_subscription_file_name(f[0]) || !parse_int(f[1], &s.next_due) ||
        !parse_int(f[2], &s.interval) || !parse_int(f[3], &failures) || failures > 64 ||
        !is_list_url(f[7]))
      continue;
    s.file = f[0];
    s.failures = static_cast<int>(failures);
    if (is_validator_text(f[4])) s.etag = f[4];
    if (is_validator_text(f[5])) s.last_modified = f[5];
    if (is_validator_text(f[6])) s.refused = f[6];
    s.url = f[7];
    states.push_back(std::move(s));
  }
  return states;
}

namespace {

// The count goes up before the delay is worked out, so a first failure passes 1 to retry_delay. A
// list with no interval of its own yet is bounded by the default one.
void schedule_retry(const subscription_env &env, int64_t now, subscription_state *state) {
  ++state->failures;
  const int64_t interval = state->interval > 0 ? state->interval : env.clock.default_interval();
  state->next_due = now + retry_delay(state->failures, interval, env.clock);
}

// A fetch that came back whole: the failures are over, the next check is
// the list's own interval away, and the validators are the server's new ones.
void note_fetched(const http_fetch_info &info, int64_t interval, int64_t now,
                  subscription_state *state) {
  state->failures = 0;
  // With the reason cleared, a later refusal for the same cause counts as new and is logged again.
  state->refused.clear();
  state->interval = interval;
  state->next_due = now + interval;
  state->etag = is_validator_text(info.etag) ? info.etag : "";
  state->last_modified = is_validator_text(info.last_modified) ? info.last_modified : "";
}

// A refusal is logged when its reason is new for this list.
void refuse(const subscription_env &env, const subscription &sub, const std::string &local,
            const std::string &why, int64_t now, subscription_state *state) {
  if (state->refused != why) {
    log_printf(LEVEL_ERROR, "update refused: %s from %s: %s; the old list stays\n", local.c_str(),
               sub.url.c_str(), why.c_str());
  }
  state->refused = why;
  schedule_retry(env, now, state);
}

std::string file_head(int fd, size_t count) {
  std::string head(count, '\0');
  // Reads from offset 0 wherever the descriptor stands after the download. An error gives an empty
  // string, for which list_expires_seconds returns the default interval.
  const ssize_t n = pread(fd, head.data(), count, 0);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

bool is_html_type(std::string_view type) {
  type = trim(type);
  return starts_with_nocase(type, "text/html") || starts_with_nocase(type, "application/xhtml");
}

}  // namespace

// Runs one check of one list. Every outcome sets a new next_due, and every path that does not
// install the temporary file removes it once it exists. The stored validators are replaced only
// after a whole list has been accepted, so they keep describing the installed copy when a newer
// one is refused.
subscription_outcome fetch_subscription(const subscription_env &env, const subscription &sub,
                                        int64_t now, subscription_state *state) {
  const std::string local = env.data_path + "/rules/" + sub.file;
  if (state->url != sub.url) {
    // A new list for this file: nothing of the old one's state applies.
    *state = subscription_state{};
    state->file = sub.file;
    state->url = sub.url;
  }
  http_fetch_info info;
  info.accept_gzip = true;
  // Validators only for a file that is still there.
  if (access(local.c_str(), F_OK) == 0) {
    if (!state->etag.empty()) info.request_headers += "If-None-Match: " + state->etag + "\r\n";
    if (!state->last_modified.empty())
      info.request_headers += "If-Modified-Since: " + state->last_modified + "\r\n";
  }
  std::string temp;
  unique_fd fd(create_temp_beside(local.c_str(), &temp));
  if (!fd) {
    log_printf(LEVEL_ERROR, "update failed: %s from %s: cannot create a file beside it: %s\n",
               local.c_str(), sub.url.c_str(), strerror(errno));
    schedule_retry(env, now, state);
    return SUBSCRIPTION_FAILED;
  }
  const int code = http_download_with(*env.options, sub.url.c_str(), fd.get(), env.limit, &info);
  // There is no new list to read an expiry from, so the interval of the last full fetch is used
  // again and the stored validators stay.
  if (code == 304) {
    unlink(temp.c_str());
    state->failures = 0;
    if (state->interval <= 0) state->interval = env.clock.default_interval();
    state->next_due = now + state->interval;
    return SUBSCRIPTION_UNCHANGED;
  }
  // Kept apart from the other errors because the list itself is the cause: as a refusal, its
  // reason is logged once and not at every retry.
  if (code == HTTP_BODY_TOO_LARGE) {
    unlink(temp.c_str());
    refuse(env, sub, local,
           std::string(list_verdict_text(LIST_TOO_LARGE)) + " of " + std::to_string(env.limit) +
               " bytes",
           now, state);
    return SUBSCRIPTION_REFUSED;
  }
  if (code != 200 || fsync(fd.get()) != 0) {
    unlink(temp.c_str());
    log_printf(LEVEL_ERROR, "update failed: %s from %s, code: %d; the old list stays\n",
               local.c_str(), sub.url.c_str(), code);
    schedule_retry(env, now, state);
    return SUBSCRIPTION_FAILED;
  }

  // An HTML content type settles the verdict without opening the file. Otherwise the check reads
  // through the path, while the descriptor stays open for the digest and the header.
  const list_report report = is_html_type(info.content_type)
                                 ? list_report{LIST_HTML}
                                 : check_rule_list(temp.c_str(), env.limit, false);
  if (report.verdict != LIST_OK) {
    unlink(temp.c_str());
    refuse(env, sub, local, list_verdict_text(report.verdict), now, state);
    return SUBSCRIPTION_REFUSED;
  }
  const std::string digest = md5_of_fd(fd.get());
  // list_expires_seconds looks at no more than this many bytes, so a longer read would gain
  // nothing.
  const int64_t interval = list_expires_seconds(file_head(fd.get(), 8192), env.clock);
  // An empty digest means it could not be computed. Without the first test it would equal the
  // empty result for a missing local file and pass as unchanged.
  if (!digest.empty() && digest == md5_of_file(local.c_str())) {
    // The same list again (a server without validators): nothing to install
    // and no reload.
    unlink(temp.c_str());
    note_fetched(info, interval, now, state);
    return SUBSCRIPTION_UNCHANGED;
  }
  // The temporary file was created with mode 0600, so its mode is widened before the rename puts
  // it in view. The rename comes last: once it has succeeded, no step is left that could report a
  // failure.
  const bool installed = !digest.empty() && fchmod(fd.get(), 0644) == 0 && fd.close() == 0 &&
                         rename(temp.c_str(), local.c_str()) == 0;
  if (!installed) {
    log_printf(LEVEL_ERROR, "update failed: %s from %s: cannot install it: %s\n", local.c_str(),
               sub.url.c_str(), strerror(errno));
    unlink(temp.c_str());
    schedule_retry(env, now, state);
    return SUBSCRIPTION_FAILED;
  }
  fsync_directory(directory_of(local));
  log_printf(LEVEL_ERROR, "update success: %s from %s, md5: %s\n", local.c_str(), sub.url.c_str(),
             digest.c_str());
  note_fetched(info, interval, now, state);
  return SUBSCRIPTION_INSTALLED;
}

int check_subscriptions(const subscription_env &env, int64_t now) {
  subscription_list list;
  if (!read_subscriptions(env.data_path, &list)) return 0;
  // The file's refused lines, logged when they change.
  static std::string logged_errors;
  std::string errors;
  for (const std::string &e : list.errors) errors += e + "\n";
  // Comparing the joined text with that of the previous call logs a bad line when it appears and
  // not at each check. Once the lines are corrected the text is empty, so the same mistake made
  // later is logged again.
  if (errors != logged_errors) {
    for (const std::string &e : list.errors)
      log_printf(LEVEL_ERROR, "update: %s/%s %s, ignored\n", env.data_path.c_str(),
                 SUBSCRIPTIONS_FILE, e.c_str());
    logged_errors = errors;
  }
  const std::string state_path = env.data_path + "/" + SUBSCRIPTION_STATE_FILE;
  std::string text;
  std::vector<subscription_state> old;
  // A state file that is absent, unreadable or too large counts as empty.
  if (read_small_file(state_path, STATE_FILE_MAX, &text)) old = parse_subscription_state(text);

  std::vector<subscription_state> states;
  int installed = 0;
  bool changed = false;
  for (const subscription &sub : list.items) {
    subscription_state state;
    state.file = sub.file;
    state.url = sub.url;
    for (const subscription_state &o : old) {
      // File and URL must both match, so a file moved to another URL starts afresh and does not
      // send the former list's validators.
      if (o.file == sub.file && o.url == sub.url) state = o;
    }
    if (state.next_due <= now) {
      if (fetch_subscription(env, sub, now, &state) == SUBSCRIPTION_INSTALLED) ++installed;
      // Set whatever the outcome, since each one moves next_due.
      changed = true;
    }
    states.push_back(std::move(state));
  }
  // A different count means that entries came or went, so the state is rewritten even if nothing
  // was due. If the write fails, the next call reads the old state again and repeats the checks
  // that were due.
  if (changed || states.size() != old.size()) {
    if (!write_file_atomically(state_path, format_subscription_state(states), 0644))
      log_printf(LEVEL_ERROR, "update: cannot write %s: %s\n", state_path.c_str(), strerror(errno));
  }
  return installed;
}
