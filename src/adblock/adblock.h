// What the filter rule engine offers the rest of the proxy: the request
// record, the two-stage decision, page rewriting, the https host test, and
// the rule loaders. The engine's own records live in its other headers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/ks_string.h"

struct adblock_filter;
struct adblock_rule;

// Decisions (`adblock_request::result` and the result of filter_should_block).
enum filter_decision : int32_t {
  FILTER_ERROR = -1,
  FILTER_NEW = 0,
  FILTER_PASS = 1,
  FILTER_BLOCK = 2,
  FILTER_REDIRECT = 3,
  FILTER_MODIFY = 4,
  FILTER_DEFER = 5,
  FILTER_CROSS_DOMAIN = 6,
  FILTER_SUPER_PASS = 7,
};
const char *filter_decision_name(int decision);  // "pass", "block", ... ("error" for -1)

// Request-type bits: bit i is keyword i of the rule option table.
inline constexpr uint32_t TYPE_DOMAINS = 0x4;
inline constexpr uint32_t TYPE_IMAGE = 0x80;
inline constexpr uint32_t TYPE_OBJECT = 0x200;
inline constexpr uint32_t TYPE_SCRIPT = 0x2000;
inline constexpr uint32_t TYPE_STYLESHEET = 0x4000;
inline constexpr uint32_t TYPE_THIRD_PARTY = 0x10000;
inline constexpr uint32_t TYPE_TEXT = 0x40000;
inline constexpr uint32_t TYPE_ALL = 0x7FFFF;

// Match flags, accumulated over the calls of one request.
inline constexpr uint32_t MATCH_BLACK = 0x1;
inline constexpr uint32_t MATCH_WHITE = 0x2;
inline constexpr uint32_t MATCH_PLAIN = 0x4;
inline constexpr uint32_t MATCH_GENERIC = 0x8;
inline constexpr uint32_t MATCH_DOMAIN = 0x10;
inline constexpr uint32_t MATCH_REPLACE = 0x20;
inline constexpr uint32_t MATCH_REDIRECT = 0x40;
inline constexpr uint32_t MATCH_CSS = 0x80;
inline constexpr uint32_t MATCH_CROSS_DOMAIN = 0x100;
inline constexpr uint32_t MATCH_SUPER_WHITE = 0x200;

// File types from the URL's extension (request time).
inline constexpr int32_t FILE_TYPE_OTHER = 0;
inline constexpr int32_t FILE_TYPE_IMAGE = 7;
inline constexpr int32_t FILE_TYPE_SCRIPT = 13;

// The page's domain and its parents of two labels or more, longest first:
// views into the request's referer host (valid while it is unchanged), each
// with its string_set hash, so that the domain sets of many rules are looked
// up without hashing again. The first INLINE cost no allocation.
class refer_domain_list {
 public:
  static constexpr size_t INLINE = 8;
  struct domain {
    std::string_view text;
    uint32_t hash = 0;
  };
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const domain &get(size_t i) const { return i < INLINE ? inline_[i] : more_[i - INLINE]; }
  std::string_view operator[](size_t i) const { return get(i).text; }
  // A bit of 64 for a domain's hash (the indexed matcher's domain gates).
  static uint64_t bit_of(uint32_t hash) {
    return uint64_t{1} << ((hash * 0x9E3779B97F4A7C15ull) >> 58);
  }
  // The bits of every domain in the list.
  uint64_t bits() const { return bits_; }
  void add(std::string_view text, uint32_t hash) {
    bits_ |= bit_of(hash);
    if (count_ < INLINE) {
      inline_[count_] = {text, hash};
    } else {
      more_.push_back({text, hash});
    }
    count_++;
  }
  void clear() {
    count_ = 0;
    bits_ = 0;
    more_.clear();
  }
  void release() {
    clear();
    std::vector<domain>().swap(more_);
  }

 private:
  domain inline_[INLINE];
  std::vector<domain> more_;
  size_t count_ = 0;
  uint64_t bits_ = 0;
};

// A text the engine derives from a request: in the record itself up to
// INLINE bytes (the common case costs no allocation), from malloc beyond.
// Terminated; it points into itself, so it is neither copied nor moved.
template <uint32_t INLINE>
class request_text {
 public:
  request_text() { inline_[0] = 0; }
  request_text(const request_text &) = delete;
  request_text &operator=(const request_text &) = delete;
  ~request_text() { release(); }

  std::string_view view() const { return {s_, l}; }
  const char *c_str() const { return s_; }
  // Room for n bytes (their contents unset) and the terminator; the length
  // becomes n. Null when out of memory (the text is then empty).
  char *reset(uint32_t n) {
    if (n >= INLINE && n >= heap_size_) {
      free(heap_);
      heap_ = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
      heap_size_ = heap_ != nullptr ? n + 1 : 0;
    }
    if (n >= INLINE && heap_ == nullptr) {
      clear();
      return nullptr;
    }
    s_ = n < INLINE ? inline_ : heap_;
    l = n;
    s_[n] = 0;
    return s_;
  }
  // A copy of `text`; false (and empty) when out of memory.
  bool assign(std::string_view text) {
    char *out = reset(static_cast<uint32_t>(text.size()));
    if (out == nullptr) return false;
    if (!text.empty()) memcpy(out, text.data(), text.size());
    return true;
  }
  void clear() {
    s_ = inline_;
    l = 0;
    inline_[0] = 0;
  }
  void release() {
    clear();
    if (heap_ == nullptr) return;  // the common case: no call at all
    free(heap_);
    heap_ = nullptr;
    heap_size_ = 0;
  }

  uint32_t l = 0;

 private:
  char *s_ = inline_;
  char *heap_ = nullptr;
  uint32_t heap_size_ = 0;
  char inline_[INLINE];  // only as far as the text and its terminator are set
};

inline constexpr int REQUEST_GRAM_WORDS = 32;
inline constexpr uint32_t REQUEST_AGENT_INLINE = 160;
inline constexpr int REQUEST_KEY_HITS = 64;
inline constexpr int REQUEST_GRAM_HITS = 128;

// The filter's view of one request. Created zeroed by the proxy, which fills
// url, agent, refer, flags (and is_html at response time); everything else is
// the engine's. The destructor releases what adblock_request_release does.
struct adblock_request {
  ks_string url;
  // The URL lower-cased (adblock_request_prepare), for the pre-checks, which
  // compare caselessly as the URL expressions do.
  request_text<256> url_lower;
  // In the record up to a size, as most User-Agent values and page hosts
  // are: a request costs no allocation for them.
  request_text<REQUEST_AGENT_INLINE> agent;
  request_text<64> refer;
  int32_t result = FILTER_NEW;
  int32_t is_https = 0;
  request_text<64> host;
  request_text<64> host_rev;
  refer_domain_list refer_domains;
  uint32_t flags = 0;
  uint32_t match_flags = 0;
  int32_t line = 0;
  // The deciding rule's file (filter_file_name), 0 when unknown.
  int32_t file_no = 0;
  int32_t file_type = 0;
  // The type the browser told (Sec-Fetch-Dest): FETCH_TYPE_KNOWN (bit 31)
  // with its type bit, or 0 when it told none and the URL's extension and
  // the response's Content-Type are all there is to go by.
  uint32_t fetch_type = 0;
  int32_t is_html = 0;
  // 1 while a request-time block is put to the exceptions with options: a
  // rule with a type condition applies only when the URL's extension tells
  // the request's type.
  int32_t early_exceptions = 0;
  int32_t css_run = 0;
  ks_string css;
  ks_string head_insert;
  ks_string body_insert;
  ks_string replaced;
  std::vector<const adblock_rule *> replace_rules;
  const adblock_filter *filter = nullptr;
  // The owner's hold on `filter` while the filter in force can be replaced:
  // the record keeps its rules (replace_rules, insert_rules) alive until it
  // is released. Empty when the caller owns the filter outright.
  std::shared_ptr<const void> filter_hold;
  // Head and body insert rules that already contributed their text.
  std::vector<const adblock_rule *> insert_rules;
  // What the indexed matcher finds out once per request, valid while
  // scanned_by is the deciding filter (adblock_request_prepare resets it):
  // whether the URL without its scheme holds a line feed, its dots, a bit for every
  // four-byte piece of it, the buckets whose keys are prefixes of host_rev or
  // host, and the keyless rules filed under a piece it holds (counts of -1:
  // more than fit).
  const adblock_filter *scanned_by = nullptr;
  int32_t subject_newline = 0;
  int32_t subject_dots = 0;
  // Written by the scan before anything reads them: a record is made a
  // request, and zeroing them would cost more than the rest of its set-up.
  uint64_t subject_grams[REQUEST_GRAM_WORDS];
  int32_t key_hit_count = 0;
  uint32_t key_hits[REQUEST_KEY_HITS];
  uint32_t key_hit_vectors = 0;  // a bit for each key vector with a hit
  int32_t gram_hit_count = 0;
  uint32_t gram_hits[REQUEST_GRAM_HITS];
  uint32_t gram_hit_lists = 0;  // a bit for each keyless list with a posting there
};

void adblock_request_prepare(adblock_request *request);
[[nodiscard]] filter_decision filter_should_block(const adblock_filter *filter,
                                                  adblock_request *request);
void adblock_request_release(adblock_request *request);

// Rewrites a complete, decoded page body into `out` (1 rewritten, 0 unchanged).
int adblock_rule_replace(adblock_request *request, ks_string *body, ks_string *out);

// Whether a TLS server name is of interest to the https rules.
int is_advertise_domain(const adblock_filter *filter, const char *name, int length);

// 1 when some rule could act on a request to `host` over https: a rule
// that can match an https URL names the host or a parent of it ('||host'
// with a path, options or as an exception, 'https://host', element hiding
// or substitution for it). 0 otherwise, and for names over REFUSED_HOST_MAX.
[[nodiscard]] int filter_names_https_host(const adblock_filter *filter, std::string_view host);
// Whether the filter collects those hosts while loading (by default it
// does; before the first line only). Without them no host is named.
void adblock_filter_collect_https_named(adblock_filter *filter, bool collect);
// The number of such hosts (for the benchmarks).
size_t filter_named_https_host_count(const adblock_filter *filter);

// Longest server name filter_refuses_host looks at (a DNS name's limit);
// longer names, and names with characters no host name has, are not refused.
inline constexpr size_t REFUSED_HOST_MAX = 253;
// 1 when a TLS connection to `host` is to be refused at its hello, with the
// deciding rule's line in *line (0 when unknown); 0 otherwise.
// A whole-host blocking rule ('||host^' without options) covers the host or a
// parent of it, and no exception rule names the host or a part of it that
// could lift the block for some URL there (build_host_refusal.cc).
[[nodiscard]] int filter_refuses_host(const adblock_filter *filter, std::string_view host,
                                      int32_t *line);
// The same, with the deciding rule's file in *file_no (0 when unknown).
[[nodiscard]] int filter_refuses_host_rule(const adblock_filter *filter, std::string_view host,
                                           int32_t *line, int32_t *file_no);

// Start-up: PCRE2 contexts and ring log, the filter, the loaders, finishing.
void adblock_global_init();
void adblock_global_free();
adblock_filter *adblock_filter_create();
// Names the file whose lines are added next: its rules and the messages
// about them carry the name. Past MAX_RULE_FILES names, rules have none.
inline constexpr size_t MAX_RULE_FILES = 255;
void adblock_filter_begin_file(adblock_filter *filter, const char *name);
// The name of a decision's file (adblock_request::file_no), or null.
const char *filter_file_name(const adblock_filter *filter, int32_t file_no);
// Results of adblock_filter_add_line.
enum filter_line_result : int {
  FILTER_LINE_ACCEPTED = 0,  // also every line of element hiding for domains
  FILTER_LINE_EMPTY = -1,
  FILTER_LINE_REJECTED = -2,  // comment, unsupported construct, parse or compile error
};
filter_line_result adblock_filter_add_line(adblock_filter *filter, ks_string *line, int line_no);
// Results of adblock_filter_finish.
enum filter_finish_result : int {
  FILTER_FINISH_OK = 0,
  FILTER_FINISH_AGAIN = -1,  // finished before: nothing changed
};
filter_finish_result adblock_filter_finish(adblock_filter *filter);
void adblock_filter_free(adblock_filter *filter);
int adblock_filter_rule_count(const adblock_filter *filter);
int load_plain_rules(adblock_filter *filter, const char *path);
int load_enciphered_rules(adblock_filter *filter, const char *path);
