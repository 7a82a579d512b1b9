// quillmere-filter: decides requests read from standard input with the rule
// sets the daemon loads, for people who write and test rule lists and for
// benchmarks.
//
//   quillmere-filter [-b DATA_DIR] [--timing] [--intercept all|named] [RULE_FILE...]
//   quillmere-filter --check FILE
//
// Input, one request a line, tab-separated: URL, then optionally REFERER (a
// full URL or empty), USER_AGENT (may be empty) and CONTENT_TYPE ("-" for a
// response without that header). Output, one line a request:
// REQUEST_DECISION, RESPONSE_DECISION ("-" without a response stage), the
// deciding rule as FILE:LINE ("-" when no rule decided), and the rule's text
// (with " -> TARGET" for a redirect; "-" when no rule decided). An https URL
// is decided as the proxy decides it inside TLS for a client that trusts the
// local CA: "refuse" (with the whole-host rule) where such a client's hello
// is refused, and with --intercept named "relay" for a host that setting
// leaves uninspected.
//
// --check tells whether a downloaded list would be installed by the updater
// (the same acceptance rule) and, if not, why.
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "adblock/adblock.h"
#include "adblock/bulkfile.h"
#include "adblock/list_check.h"
#include "common/c_ptr.h"
#include "common/log.h"
#include "common/settings.h"
#include "http/content_type.h"
#include "http/filter_request.h"
#include "update/subscriptions.h"

namespace {

// The daemon's rule files below the data directory, in the order it loads them.
struct rule_file {
  const char *path;
  bool enciphered;
};
// Subscriptions that name further files are loaded after these, before
// rules/user.txt.
constexpr rule_file DATA_DIR_RULE_FILES[] = {
    {"rules/quillmere.txt", false},
    {"rules/daily.txt", false},
    {"rules/qm.dat", true},
};
constexpr rule_file USER_RULE_FILE = {"rules/user.txt", false};

std::vector<std::string> subscription_files(const std::string &data_dir) {
  std::vector<std::string> files;
  subscription_list list;
  if (!read_subscriptions(data_dir, &list)) return files;
  for (const subscription &s : list.items) {
    const std::string path = "rules/" + s.file;
    bool known = false;
    for (const rule_file &f : DATA_DIR_RULE_FILES) known = known || path == f.path;
    if (!known) files.push_back(path);
  }
  return files;
}

// The updater's acceptance rule for one downloaded list: 0 when it would be
// installed, 1 when it would be refused.
int check_list(const char *path) {
  log_configure(LEVEL_WARNING, false);
  adblock_global_init();
  const list_report report = check_rule_list(path, QM_RULE_DOWNLOAD_LIMIT, true);
  adblock_global_free();
  if (report.verdict != LIST_OK) {
    if (report.verdict == LIST_TOO_LARGE) {
      printf("%s: refused: %s of %d bytes (it has %lld)\n", path, list_verdict_text(report.verdict),
             QM_RULE_DOWNLOAD_LIMIT, static_cast<long long>(report.bytes));
    } else if (report.verdict == LIST_UNREADABLE) {
      printf("%s: refused: unreadable: %s\n", path, strerror(errno));
    } else {
      printf("%s: refused: %s\n", path, list_verdict_text(report.verdict));
    }
    return 1;
  }
  std::string head(8192, '\0');
  if (FILE *f = fopen(path, "re")) {
    head.resize(fread(head.data(), 1, head.size(), f));
    fclose(f);
  }
  const subscription_clock clock;
  printf("%s: accepted: %d of %d lines are rules, %lld bytes; fetched again after %lld hours\n",
         path, report.accepted, report.lines, static_cast<long long>(report.bytes),
         static_cast<long long>(list_expires_seconds(head, clock) / clock.hour_s));
  return 0;
}

constexpr int EXIT_USAGE = 2;

void usage(FILE *to) {
  fprintf(to,
          "usage: quillmere-filter [-b DATA_DIR] [--timing] [--intercept all|named] "
          "[RULE_FILE...]\n"
          "       quillmere-filter --check FILE\n"
          "  --check: whether the updater would install FILE as a downloaded list (exit 0),\n"
          "  or why it would refuse it (exit 1).\n"
          "  Loads the rule files of DATA_DIR as the daemon does, then each RULE_FILE as plain\n"
          "  rule text, and decides the requests read from standard input, one a line:\n"
          "  URL<TAB>REFERER<TAB>USER_AGENT<TAB>CONTENT_TYPE (all but URL optional; \"-\" as\n"
          "  CONTENT_TYPE for a response without one). Prints one line a request:\n"
          "  REQUEST_DECISION<TAB>RESPONSE_DECISION<TAB>RULE<TAB>DETAIL, where RULE is the\n"
          "  deciding rule as FILE:LINE (the bundle's entry name for rules/qm.dat) and DETAIL\n"
          "  its text (\" -> TARGET\" added for a redirect); both \"-\" when no rule decided.\n"
          "  An https URL is decided as the proxy decides it inside TLS for a client that\n"
          "  trusts the local CA: by every rule that can match an https URL (not those\n"
          "  anchored to \"http://\"); when a whole-host rule ('||host^' without options)\n"
          "  blocks its host and no exception rule could reopen it, REQUEST_DECISION is\n"
          "  \"refuse\": the proxy refuses the TLS connection at its hello.\n"
          "  --intercept all|named  the interception setting (default all); with named, an\n"
          "           https URL whose host no rule names gets \"relay\": not inspected\n"
          "  Exits with 1 when no rule could be loaded.\n"
          "  --timing  also prints load and per-request figures on standard error\n");
}

// One input line's fields, as views into the line's own text (which
// outlives them), each followed there by a NUL: the requests of a run lie in
// one block in input order, as a proxy's header lies in its buffer.
struct request_line {
  int input_line = 0;
  std::string error;  // why the line cannot be decided ("" when it can)
  bool https = false;
  std::string_view host;
  std::string_view target;
  std::string_view referer;
  std::string_view agent;
  bool has_content_type = false;
  std::string_view content_type;  // NUL-terminated in the line's text
};

// The request decision of an https URL refused at the TLS hello, and of one
// relayed uninspected (--intercept named).
constexpr int VERDICT_REFUSE = -100;
constexpr int VERDICT_RELAY = -101;

// --intercept named.
bool g_named = false;

struct verdict {
  int request = FILTER_ERROR;
  int response = FILTER_NEW;  // FILTER_NEW: no response stage
  int line = 0;
  int32_t file_no = 0;
  std::string target;  // of a redirect
};

std::vector<std::string_view> split_tabs(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

bool starts_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Parses the line at `text` (its `length` bytes, which may end in '\r',
// followed by a NUL); its tabs become NULs, so that every field ends in one.
request_line parse_request_line(char *text, size_t length, int input_line) {
  request_line r;
  r.input_line = input_line;
  if (length > 0 && text[length - 1] == '\r') text[--length] = 0;
  const std::vector<std::string_view> fields = split_tabs(std::string_view(text, length));
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '\t') text[i] = 0;
  }
  std::string_view url = fields[0];
  if (url.empty()) {
    r.error = "no URL";
    return r;
  }
  if (starts_nocase(url, "https://")) {
    r.https = true;
    url.remove_prefix(8);
  } else if (starts_nocase(url, "http://")) {
    url.remove_prefix(7);
  } else {
    r.error = "unsupported scheme (only http:// and https://)";
    return r;
  }
  const size_t end_of_host = url.find_first_of("/?#");
  r.host = url.substr(0, end_of_host);
  if (r.host.empty()) {
    r.error = "no host in the URL";
    return r;
  }
  r.target = end_of_host == std::string_view::npos ? "/" : url.substr(end_of_host);
  if (fields.size() > 1) r.referer = fields[1];
  if (fields.size() > 2) r.agent = fields[2];
  if (fields.size() > 3 && fields[3] != "-") {
    r.has_content_type = true;
    r.content_type = fields[3];
  }
  return r;
}

// What the proxy does with one request: the record, the request-time decision,
// and after a defer the response-time decision.
verdict decide(const adblock_filter *filter, const request_line &r) {
  verdict v;
  if (r.https) {
    // The server name of the hello: the host without its port.
    const std::string_view name = std::string_view(r.host).substr(0, r.host.rfind(':'));
    int32_t line = 0;
    int32_t file_no = 0;
    // A client that trusts the CA has a host that rules written for https
    // name intercepted even where a whole-host rule would refuse it.
    if (filter_refuses_host_rule(filter, name, &line, &file_no) &&
        is_advertise_domain(filter, name.data(), static_cast<int>(name.size())) == 0) {
      v.request = VERDICT_REFUSE;
      v.line = line;
      v.file_no = file_no;
      return v;
    }
    if (g_named && filter_names_https_host(filter, name) == 0) {
      v.request = VERDICT_RELAY;
      return v;
    }
  }
  adblock_request request;
  http_fill_filter_request(&request, r.https, r.host, r.target, r.agent, r.referer);
  v.request = filter_should_block(filter, &request);
  if (v.request == FILTER_DEFER) {
    http_classify_content_type(&request, r.has_content_type ? r.content_type.data() : nullptr);
    v.response = filter_should_block(filter, &request);
  }
  v.line = request.line;
  v.file_no = request.file_no;
  if (v.request == FILTER_REDIRECT) v.target = request.replaced.view();
  adblock_request_release(&request);
  return v;
}

void close_file(FILE *f) { fclose(f); }

// The texts of the loaded rule files, read again line by line when a
// decision names one (after loading and timing).
class rule_texts {
 public:
  // `bundle`: the path of the bundle whose entry names its rules, or "".
  rule_texts(const adblock_filter *filter, std::string bundle)
      : filter_(filter), bundle_(std::move(bundle)) {}

  // The rule's text, or "" when it cannot be read.
  std::string line(int32_t file_no, int line_no) {
    const char *name = filter_file_name(filter_, file_no);
    if (name == nullptr || line_no <= 0) return "";
    std::vector<std::string> &lines = files_[file_no];
    if (lines.empty()) read(name, &lines);
    if (static_cast<size_t>(line_no) > lines.size()) return "";
    std::string text = lines[static_cast<size_t>(line_no) - 1];
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
      text.pop_back();
    const size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? "" : text.substr(start);
  }

 private:
  void read(const char *name, std::vector<std::string> *lines) {
    ks_string text;
    if (!bundle_.empty() && strcmp(name, BULK_RULES_ENTRY) == 0) {
      if (bulk_read_file(bundle_.c_str(), BULK_RULES_ENTRY, &text) != BULK_OK) return;
    } else {
      c_ptr<FILE, close_file> file(fopen(name, "re"));
      if (!file) return;
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        ks_append(&text, buffer, static_cast<uint32_t>(n));
      }
    }
    std::string_view rest = text.view();
    for (;;) {
      const size_t lf = rest.find('\n');
      lines->emplace_back(rest.substr(0, lf));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }

  const adblock_filter *filter_;
  std::string bundle_;
  std::vector<std::vector<std::string>> files_ =
      std::vector<std::vector<std::string>>(MAX_RULE_FILES + 1);
};

void print_verdict(FILE *out, const verdict &v, const adblock_filter *filter, rule_texts *texts) {
  std::string rule = "-";
  std::string detail = "-";
  if (v.line > 0) {
    const char *name = filter_file_name(filter, v.file_no);
    rule = std::string(name != nullptr ? name : "?") + ":" + std::to_string(v.line);
    detail = texts->line(v.file_no, v.line);
    if (detail.empty()) detail = "?";
  }
  if (!v.target.empty()) detail += " -> " + v.target;
  fprintf(out, "%s\t%s\t%s\t%s\n",
          v.request == VERDICT_REFUSE  ? "refuse"
          : v.request == VERDICT_RELAY ? "relay"
                                       : filter_decision_name(v.request),
          v.response == FILTER_NEW ? "-" : filter_decision_name(v.response), rule.c_str(),
          detail.c_str());
}

verdict decide_or_report(const adblock_filter *filter, const request_line &r, bool report) {
  if (!r.error.empty()) {
    if (report)
      fprintf(stderr, "quillmere-filter: input line %d: %s\n", r.input_line, r.error.c_str());
    return verdict{};
  }
  return decide(filter, r);
}

long resident_kib() {
  c_ptr<FILE, close_file> status(fopen("/proc/self/status", "r"));
  if (!status) return -1;
  char line[256];
  while (fgets(line, sizeof line, status.get()) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) return strtol(line + 6, nullptr, 10);
  }
  return -1;
}

bool load_file(adblock_filter *filter, const std::string &path, bool enciphered) {
  if (access(path.c_str(), R_OK) != 0) {
    fprintf(stderr, "quillmere-filter: cannot read rule file %s: %s\n", path.c_str(),
            strerror(errno));
    return false;
  }
  const int rc = enciphered ? load_enciphered_rules(filter, path.c_str())
                            : load_plain_rules(filter, path.c_str());
  if (rc != 0) {
    fprintf(stderr, "quillmere-filter: cannot load rule file %s (%d)\n", path.c_str(), rc);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  static const option long_options[] = {
      {"timing", no_argument, nullptr, 't'},
      {"check", required_argument, nullptr, 'k'},
      {"intercept", required_argument, nullptr, 'i'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string data_dir;
  bool timing = false;
  for (int c; (c = getopt_long(argc, argv, "b:h", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'b':
        data_dir = optarg;
        break;
      case 't':
        timing = true;
        break;
      case 'k':
        return check_list(optarg);
      case 'i':
        if (strcmp(optarg, "all") != 0 && strcmp(optarg, "named") != 0) {
          fprintf(stderr, "quillmere-filter: --intercept takes all or named, not %s\n", optarg);
          return EXIT_USAGE;
        }
        g_named = strcmp(optarg, "named") == 0;
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return EXIT_USAGE;
    }
  }

  // The decision lines own standard output; the engine's log lines (which go
  // to standard output outside daemon mode) are sent to standard error.
  FILE *out = fdopen(dup(STDOUT_FILENO), "w");
  if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    perror("quillmere-filter");
    return 1;
  }
  log_configure(LEVEL_WARNING, false);

  const auto load_start = std::chrono::steady_clock::now();
  adblock_global_init();
  adblock_filter *filter = adblock_filter_create();
  adblock_filter_collect_https_named(filter, g_named);
  if (!data_dir.empty()) {
    while (data_dir.size() > 1 && data_dir.back() == '/') data_dir.pop_back();
    for (const rule_file &f : DATA_DIR_RULE_FILES) {
      load_file(filter, data_dir + "/" + f.path, f.enciphered);
    }
    for (const std::string &path : subscription_files(data_dir))
      load_file(filter, data_dir + "/" + path, false);
    load_file(filter, data_dir + "/" + USER_RULE_FILE.path, USER_RULE_FILE.enciphered);
  }
  for (int i = optind; i < argc; i++) load_file(filter, argv[i], false);
  (void)adblock_filter_finish(filter);
  if (adblock_filter_rule_count(filter) == 0) {
    fprintf(stderr, "quillmere-filter: no rule loaded\n");
    adblock_filter_free(filter);
    adblock_global_free();
    return 1;
  }
  rule_texts texts(filter, data_dir.empty() ? "" : data_dir + "/rules/qm.dat");
  const auto load_end = std::chrono::steady_clock::now();
  const long rss = resident_kib();

  std::vector<request_line> requests;
  // With --timing, every line is kept, each followed by a NUL, in one block
  // parsed once all are read (the block no longer moves then).
  std::string lines;
  std::vector<std::pair<size_t, size_t>> line_spans;  // offset and length in `lines`
  int input_line = 0;
  char *buffer = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&buffer, &capacity, stdin)) >= 0) {
    size_t length = static_cast<size_t>(n);
    if (length > 0 && buffer[length - 1] == '\n') buffer[--length] = 0;
    ++input_line;
    if (!timing) {
      const request_line r = parse_request_line(buffer, length, input_line);
      print_verdict(out, decide_or_report(filter, r, true), filter, &texts);
      fflush(out);
    } else {
      line_spans.emplace_back(lines.size(), length);
      lines.append(buffer, length);
      lines.push_back('\0');
    }
  }
  free(buffer);
  requests.reserve(line_spans.size());
  for (size_t i = 0; i < line_spans.size(); i++) {
    requests.push_back(parse_request_line(lines.data() + line_spans[i].first, line_spans[i].second,
                                          static_cast<int>(i) + 1));
  }

  if (timing) {
    for (const request_line &r : requests) (void)decide_or_report(filter, r, false);  // warm-up
    std::vector<double> ns;
    ns.reserve(requests.size());
    std::vector<verdict> verdicts;
    verdicts.reserve(requests.size());
    for (const request_line &r : requests) {
      if (!r.error.empty()) {
        verdicts.push_back(decide_or_report(filter, r, true));
        continue;
      }
      const auto t0 = std::chrono::steady_clock::now();
      verdict v = decide(filter, r);
      const auto t1 = std::chrono::steady_clock::now();
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      verdicts.push_back(std::move(v));
    }
    for (const verdict &v : verdicts) print_verdict(out, v, filter, &texts);
    fflush(out);

    double mean = 0;
    for (double x : ns) mean += x;
    if (!ns.empty()) mean /= static_cast<double>(ns.size());
    std::vector<double> sorted = ns;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank.
    const auto percentile = [&](double p) {
      if (sorted.empty()) return 0.0;
      size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
      rank = std::clamp<size_t>(rank, 1, sorted.size());
      return sorted[rank - 1];
    };
    fprintf(stderr,
            "load_ms=%.1f rss_kib=%ld rules=%d requests=%zu median_ns=%.0f p99_ns=%.0f "
            "mean_ns=%.0f\n",
            std::chrono::duration<double, std::milli>(load_end - load_start).count(), rss,
            adblock_filter_rule_count(filter), ns.size(), percentile(0.5), percentile(0.99), mean);
  }
  fclose(out);
  adblock_filter_free(filter);
  adblock_global_free();
  return 0;
}
