// The indexed matcher against the plain procedure: random rules from a
// grammar of the common filter syntax and random requests, drawn from the
// input bytes, decided both ways. Any difference in a decision, its rule or
// what it leaves in the request aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "adblock/adblock.h"
#include "adblock/filter.h"
#include "common/log.h"
#include "http/content_type.h"
#include "http/filter_request.h"

namespace {

// With the padding added, a filter holds at most 48 + 20 = 68 rules.
constexpr size_t MAX_RULES = 48;
constexpr size_t MAX_REQUESTS = 8;
// Keyless rules beyond this many are filed by their pieces.
constexpr int PADDING_RULES = 20;

// Rules and requests draw hosts from this one table, so a drawn rule has a real chance of matching
// a drawn request. It mixes letter case and has labels that begin alike ("a", "ads").
const char *const LABELS[] = {"ads", "a", "b", "Ad", "example", "com", "x", "cdn", "track"};
const char *const PIECES[] = {
    "ad", "banner", "x.js", "img", "?q=", "&id=", "_300", "Ads", ".gif", "beacon", "-", "=1"};
const char *const ANCHORS[] = {"", "|", "||", "|http://", "http://", "://", "|https://", "||"};
const char *const OPTIONS[] = {"script",
                               "image",
                               "third-party",
                               "~third-party",
                               "~image",
                               "domain=a.example|~b.example",
                               "domain=~x.com",
                               "match-case",
                               "important",
                               "xhr",
                               "1p",
                               "3p",
                               "ping",
                               "csp=x",
                               "stylesheet",
                               "~script",
                               "generichide",
                               "redirect=noop",
                               "css"};
const char *const REFERERS[] = {"", "a.example", "b.example", "ads.example.com", "x.com"};
// The null entry is a response without a content type.
const char *const TYPES[] = {nullptr,     "image/png", "application/javascript",
                             "text/html", "text/css",  "application/json"};

// N comes from the array itself, so a table can grow without other edits. The range is inclusive,
// hence N - 1. Once the input bytes run out, the provider returns the lower bound and this yields
// the first entry.
template <size_t N>
const char *pick(FuzzedDataProvider &in, const char *const (&table)[N]) {
  return table[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// One to four labels: with two extra draws it can give "ads.example.com".
std::string random_host(FuzzedDataProvider &in) {
  std::string h = pick(in, LABELS);
  const int labels = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < labels; i++) h += std::string(".") + pick(in, LABELS);
  return h;
}

// Still gives a rule when the input is used up: bools are then false and ranges give their
// minimum, so the expression branch builds "/ads[a-z0-9]*ad/".
std::string random_rule(FuzzedDataProvider &in) {
  std::string r;
  if (in.ConsumeBool()) r += "@@";
  if (in.ConsumeIntegralInRange(0, 9) == 0) {
    // A regular expression over a few pieces.
    r += "/";
    if (in.ConsumeBool()) r += "^https?:\\/\\/";
    r += pick(in, LABELS);
    r += in.ConsumeBool() ? "\\." : "[a-z0-9]*";
    r += pick(in, PIECES);
    if (in.ConsumeBool()) r += "$";
    r += "/";
  } else {
    r += pick(in, ANCHORS);
    const int parts = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < parts; i++) {
      // Values 4 and 5 both reach the default, so a piece is drawn twice as often as each other
      // part. Parts are joined without a separator, so runs such as "**" or "^^" occur.
      switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0:
          r += random_host(in);
          break;
        case 1:
          r += "*";
          break;
        case 2:
          r += "^";
          break;
        case 3:
          r += "/";
          break;
        default:
          r += pick(in, PIECES);
          break;
      }
    }
    if (in.ConsumeIntegralInRange(0, 5) == 0) r += "|";
  }
  if (in.ConsumeBool()) {
    const int options = in.ConsumeIntegralInRange(1, 3);
    // Options are drawn independently, so a rule may repeat one or contradict itself, as in
    // "$script,~script".
    for (int i = 0; i < options; i++) r += std::string(i == 0 ? "$" : ",") + pick(in, OPTIONS);
  }
  return r;
}

// The strings are owned, while type points into the static table TYPES or is null.
struct request_case {
  bool https;
  std::string host;
  std::string target;
  std::string referer;
  const char *type;
};

request_case random_request(FuzzedDataProvider &in) {
  request_case c;
  c.https = in.ConsumeIntegralInRange(0, 3) == 0;
  c.host = random_host(in);
  c.target = "/";
  const int parts = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < parts; i++) {
    c.target += pick(in, PIECES);
    if (in.ConsumeBool()) c.target += "/";
  }
  c.referer = pick(in, REFERERS);
  c.type = pick(in, TYPES);
  return c;
}

// The defaulted comparison covers each member, so a field added here is compared as well. A
// response of -100 means that the second stage did not run.
struct outcome {
  int request;
  int response = -100;
  int line;
  int32_t file_no;
  uint32_t match_flags;
  std::string replaced;
  std::string css;
  bool operator==(const outcome &) const = default;
};

// Runs one request through both decision stages, using whichever matcher the caller has selected
// in filter->reference.
outcome decide_both(const adblock_filter *filter, const request_case &c) {
  adblock_request r;
  http_fill_filter_request(&r, c.https, c.host, c.target, "", c.referer);
  outcome o;
  o.request = filter_should_block(filter, &r);
  // Only a deferred request gets the second stage. It continues with the same r, so whatever the
  // first call left there is carried along.
  if (o.request == FILTER_DEFER) {
    http_classify_content_type(&r, c.type);
    r.is_html = c.type != nullptr && std::string_view(c.type) == "text/html";
    o.response = filter_should_block(filter, &r);
  }
  o.line = r.line;
  o.file_no = r.file_no;
  o.match_flags = r.match_flags;
  // Copied into owned strings because r is released before the outcome is returned.
  o.replaced = std::string(r.replaced.view());
  o.css = std::string(r.css.view());
  adblock_request_release(&r);
  return o;
}

FILE *quiet = nullptr;  // where the parser's messages go while loading

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  adblock_global_init();
  log_configure(LEVEL_ERROR, false);
  quiet = fopen("/dev/null", "w");
  return 0;
}

// Rules, the padding choice and requests are drawn from one stream in this order. Adding or moving
// a draw changes what saved inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> rules(in.ConsumeIntegralInRange<size_t>(1, MAX_RULES));
  for (std::string &r : rules) r = random_rule(in);
  // No label, piece or referer contains a "z", so these rules match no drawn request. They go
  // last, which leaves the line numbers of the drawn rules unchanged.
  if (in.ConsumeBool()) {
    for (int i = 0; i < PADDING_RULES; i++) rules.push_back("/zqfill" + std::to_string(i) + "q/");
  }
  std::vector<request_case> requests(in.ConsumeIntegralInRange<size_t>(1, MAX_REQUESTS));
  for (request_case &c : requests) c = random_request(in);

  adblock_filter *filter = adblock_filter_create();
  if (filter == nullptr) return 0;
  adblock_filter_begin_file(filter, "fuzz.txt");
  // The parser's messages about rejected rules are not the point here.
  FILE *saved = stderr;
  // The swap affects the whole process, so stderr is put back before any difference is reported.
  // If /dev/null could not be opened, messages stay on stderr.
  if (quiet != nullptr) stderr = quiet;
  int line_no = 0;
  for (const std::string &r : rules) {
    ks_string line(r);
    (void)adblock_filter_add_line(filter, &line, ++line_no);
  }
  stderr = saved;
  (void)adblock_filter_finish(filter);

  for (const request_case &c : requests) {
    // Both runs use the same loaded filter, so only the matching differs. The flag is set again
    // for each request because the previous round leaves it at 1.
    filter->reference = 0;
    const outcome fast = decide_both(filter, c);
    filter->reference = 1;
    const outcome plain = decide_both(filter, c);
    if (!(fast == plain)) {
      fprintf(stderr, "the indexed matcher and the plain procedure differ on %s://%s%s\n",
              c.https ? "https" : "http", c.host.c_str(), c.target.c_str());
      // Numbered from 1 as in loading, so a line printed below can be looked up in this list.
      for (size_t i = 0; i < rules.size(); i++)
        fprintf(stderr, "  %zu: %s\n", i + 1, rules[i].c_str());
      fprintf(stderr, "  indexed %d/%d line %d, plain %d/%d line %d\n", fast.request, fast.response,
              fast.line, plain.request, plain.response, plain.line);
      abort();
    }
  }
  adblock_filter_free(filter);
  return 0;
}
