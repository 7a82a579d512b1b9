// Filter rule engine: rule parser, pattern translation and PCRE2 wrappers,
// index, decisions, element hiding, page rewriting, and the indexed matcher
// against the plain procedure.
#include "adblock/adblock.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adblock/build.h"
#include "adblock/css_sheet.h"
#include "adblock/fast_index.h"
#include "adblock/filter.h"
#include "adblock/keys.h"
#include "adblock/match.h"
#include "adblock/pattern.h"
#include "adblock/quick_match.h"
#include "adblock/regex.h"
#include "adblock/rule.h"
#include "adblock/string_set.h"
#include "common/settings.h"
#include "http/content_type.h"
#include "http/filter_request.h"

namespace {

using namespace std::string_literals;

const std::string SEP(RE_SEPARATOR);
const std::string DOM(RE_DOMAIN_ANCHOR);

std::string text_of(const ks_string &ks) { return std::string(ks.view()); }
std::string text_of(std::string_view s) { return std::string(s); }
template <uint32_t N>
std::string text_of(const request_text<N> &t) {
  return std::string(t.view());
}

class AdblockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { adblock_global_init(); }
};

struct filter_deleter {
  void operator()(adblock_filter *f) const { adblock_filter_free(f); }
};
using filter_ptr = std::unique_ptr<adblock_filter, filter_deleter>;

// Loads the lines (numbered from 1) into a new filter.
filter_ptr make_filter(const std::vector<std::string> &lines, bool finish = true) {
  filter_ptr filter(adblock_filter_create());
  filter->keep_texts = 1;
  int line_no = 0;
  for (const std::string &l : lines) {
    ks_string line(l);
    (void)adblock_filter_add_line(filter.get(), &line, ++line_no);
  }
  if (finish) {
    EXPECT_EQ(adblock_filter_finish(filter.get()), 0);
  }
  return filter;
}

std::string host_of(std::string_view url) {
  const size_t start = url.find("://");
  url.remove_prefix(start == std::string_view::npos ? 0 : start + 3);
  return std::string(url.substr(0, url.find_first_of("/?")));
}

struct outcome {
  int request = FILTER_NEW;
  int response = -100;  // no response stage
  int line = 0;
  uint32_t match_flags = 0;
  std::string replaced;
  std::string css;
  std::string head_insert;
  std::string body_insert;
  size_t replace_rules = 0;
};

struct request_input {
  std::string url;
  std::string refer;  // host of the referring page
  std::string agent;
  uint32_t content;  // response type bits
  bool html;

  request_input(std::string u, std::string r = "", std::string a = "", uint32_t c = 0,
                bool h = false)
      : url(std::move(u)), refer(std::move(r)), agent(std::move(a)), content(c), html(h) {}
};

// Builds the request as the proxy does and asks at request time, and again at
// response time after a defer.
void fill_request(adblock_request *r, const request_input &input) {
  ks_append(&r->url, input.url);
  r->refer.assign(input.refer);
  r->agent.assign(input.agent);
  r->flags = TYPE_DOMAINS;
  if (!input.refer.empty() && strcasecmp(input.refer.c_str(), host_of(input.url).c_str()) != 0) {
    r->flags |= TYPE_THIRD_PARTY;
  }
  adblock_request_prepare(r);
}

outcome decide(const adblock_filter *filter, const request_input &input) {
  adblock_request r;
  fill_request(&r, input);
  outcome o;
  o.request = filter_should_block(filter, &r);
  if (o.request == FILTER_DEFER) {
    r.flags |= input.content;
    r.is_html = input.html ? 1 : 0;
    o.response = filter_should_block(filter, &r);
  }
  o.line = r.line;
  o.match_flags = r.match_flags;
  o.replaced = text_of(r.replaced);
  o.css = text_of(r.css);
  o.head_insert = text_of(r.head_insert);
  o.body_insert = text_of(r.body_insert);
  o.replace_rules = r.replace_rules.size();
  adblock_request_release(&r);
  return o;
}

const adblock_rule *last_rule(const adblock_filter *f) {
  return f->rules.empty() ? nullptr : f->rules.back();
}

// ---- rule parser ----

struct parse_case {
  std::string line;
  int result;
  uint32_t flags;  // exact flag set of the accepted rule
  uint32_t types;
  std::string text;
  std::string regex_str;
  int lltype;
  std::string message;  // expected standard error ("" = none)
};

// A rule's domain set tells at once whether it names domains it is for: the
// count follows every put, a replaced value included ("a|~a" leaves none).
TEST(StringSet, CountsKeysWithValuesOtherThanZero) {
  string_set set;
  set.put("a.com", 1);
  set.put("b.com", 0);
  EXPECT_EQ(set.nonzero(), 1u);
  set.put("a.com", 0);
  EXPECT_EQ(set.nonzero(), 0u);
  set.put("b.com", 1);
  set.put("b.com", 1);
  for (int i = 0; i < 20; i++) set.put("d" + std::to_string(i), i % 2);  // through growth
  EXPECT_EQ(set.size(), 22u);
  EXPECT_EQ(set.nonzero(), 11u);
}

TEST_F(AdblockTest, ParserTable) {
  const uint32_t O = RULE_OPTIONS, G = RULE_GENERIC, D = RULE_DOMAIN, W = RULE_WHITE;
  const parse_case cases[] = {
      {"", -1, 0, 0, "", "", 0, ""},
      {"   ", -1, 0, 0, "", "", 0, ""},
      {"\r", -1, 0, 0, "", "", 0, ""},
      {"! comment $f@a@ ~x##y", -2, 0, 0, "", "", 0, ""},
      {"[Adblock Plus 2.0]", -2, 0, 0, "", "", 0, ""},
      {"@@@@||example.com^", 0, W | RULE_SUPER_WHITE, 0, "||example.com^",
       DOM + "example\\.com" + SEP, 2, ""},
      {"  @@||example.com^\r", 0, W, 0, "||example.com^", DOM + "example\\.com" + SEP, 2, ""},
      {"|https://example.com/ad", 0, RULE_HTTPS, 0, "|https://example.com/ad", "^example\\.com/ad",
       1, ""},
      {"||https://example.com^", 0, RULE_HTTPS, 0, "||https://example.com^",
       DOM + "example\\.com" + SEP, 2, ""},
      {"||HTTPS://example.com^", 0, RULE_HTTPS, 0, "||HTTPS://example.com^",
       DOM + "example\\.com" + SEP, 2, ""},
      {"||example.com^", 0, 0, 0, "||example.com^", DOM + "example\\.com" + SEP, 2, ""},
      // Party is a condition of its own; a negated type excludes that type.
      {"||ads.example.com^$script,~third-party", 0, O | G, 0x2000 | TYPE_PARTY_FIRST,
       "||ads.example.com^", DOM + "ads\\.example\\.com" + SEP, 2, ""},
      {"||ads.example.com^$script,third-party", 0, O | G, 0x2000 | TYPE_PARTY_THIRD,
       "||ads.example.com^", DOM + "ads\\.example\\.com" + SEP, 2, ""},
      {"||example.com^$~image", 0, O | G, TYPE_EXCLUDED | 0x80, "||example.com^",
       DOM + "example\\.com" + SEP, 2, ""},
      {"||example.com^$~image,~script,third-party", 0, O | G,
       TYPE_EXCLUDED | 0x2080 | TYPE_PARTY_THIRD, "||example.com^", DOM + "example\\.com" + SEP, 2,
       ""},
      {"||example.com^$image,~image", 0, O | G, TYPE_EXCLUDED | TYPE_KINDS, "||example.com^",
       DOM + "example\\.com" + SEP, 2, ""},
      {"||a.com^$SCRIPT,Image", 0, O | G, 0x2080, "||a.com^", DOM + "a\\.com" + SEP, 2, ""},
      // "important" only changes how a block is carried out: the rule is plain.
      {"||a.com^$important", 0, 0, 0, "||a.com^", DOM + "a\\.com" + SEP, 2, ""},
      {"||a.com^$,,script,", 0, O | G, 0x2000, "||a.com^", DOM + "a\\.com" + SEP, 2, ""},
      {"||example.com/banner$domain=a.com|~b.a.com", 0, O | D, 0x4, "||example.com/banner",
       DOM + "example\\.com/banner", 2, ""},
      {"||example.com^$domain=~a.com", 0, O | G, 0x4, "||example.com^", DOM + "example\\.com" + SEP,
       2, ""},
      {"||example.com^$script,domain=a.com", 0, O | D, 0x2004, "||example.com^",
       DOM + "example\\.com" + SEP, 2, ""},
      {"||example.com^$agent=~MSIE|~Trident", 0, O | RULE_AGENT | RULE_WHITE_AGENT, 0,
       "||example.com^", DOM + "example\\.com" + SEP, 2, ""},
      {"||example.com^$agent=MSIE|~Trident", 0, O | RULE_AGENT, 0, "||example.com^",
       DOM + "example\\.com" + SEP, 2,
       "cannot mix white agent rule with black agent rule, line=1\n"},
      {"example.com#@#.ad", 0, 0, 0, "example.com#@#.ad", "example\\.com#@#\\.ad", 0, ""},
      {"example.com/crossdomain.xml$c", 0, RULE_CROSS_DOMAIN, 0, "example.com/crossdomain.xml",
       "example\\.com/crossdomain\\.xml", 0, ""},
      {"/banner/*", 0, 0, 0, "/banner/*", "/banner/.*", 0, ""},
      {"/^https:\\/\\/ads\\./", 0, RULE_HTTPS | RULE_REGEX, 0, "/^https:\\/\\/ads\\./", "^ads\\.",
       0, ""},
      {"~a.com##.ad", -2, 0, 0, "", "", 0, "rule line=1 not support ',' \n"},
      {"||example.com^$s@foo", -2, 0, 0, "", "", 0, "rule replace parse error, line=1\n"},
      {"x$f@a@b@", -2, 0, 0, "", "", 0, "rule line=1 not support '$f@' \n"},
      {"/a(/", -2, 0, 0, "", "", 0, "rule regex compile error line_no:1 2 2 text=a( offset:2\n"},
      // Patterns of fewer than two characters would match nearly every URL.
      {"a", -2, 0, 0, "", "", 0, "rule line=1 pattern too short\n"},
      {"@@", -2, 0, 0, "", "", 0, "rule line=1 pattern too short\n"},
      {"x$script", -2, 0, 0, "", "", 0, "rule line=1 pattern too short\n"},
      {"$domain=a.com", -2, 0, 0, "", "", 0, "rule line=1 pattern too short\n"},
      {"||", 0, 0, 0, "||", "$", 0, ""},
  };
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.line);
    filter_ptr f = make_filter({}, false);
    ks_string line(c.line);
    testing::internal::CaptureStderr();
    const int result = adblock_filter_add_line(f.get(), &line, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(result, c.result);
    if (c.result != 0) {
      EXPECT_EQ(adblock_filter_rule_count(f.get()), 0);
      continue;
    }
    ASSERT_EQ(adblock_filter_rule_count(f.get()), 1);
    const adblock_rule *r = last_rule(f.get());
    EXPECT_EQ(r->flags, c.flags);
    EXPECT_EQ(r->types, c.types);
    ASSERT_EQ(f->kept_texts.size(), 1u);
    EXPECT_EQ(text_of(f->kept_texts[0].text), c.text);
    EXPECT_EQ(text_of(f->kept_texts[0].regex_str), c.regex_str);
    EXPECT_EQ(r->lltype, c.lltype);
    EXPECT_EQ(r->line_no, 1);
    EXPECT_TRUE(r->regex);
    EXPECT_EQ(r->parser(), nullptr) << "the scratch is released";
    EXPECT_EQ(r->rare() == nullptr, r->agents().empty() && r->domains() == nullptr)
        << "rare parts only where needed";
  }
}

TEST_F(AdblockTest, ParserDomainAndAgentLists) {
  filter_ptr f = make_filter(
      {"||example.com/banner$domain=a.com|~b.a.com", "||example.com^$agent=~MSIE|~Trident",
       "||example.com^$agent=MSIE|~Trident", "||x.com^$domain=a.com,domain=~c.com"},
      false);
  ASSERT_EQ(adblock_filter_rule_count(f.get()), 4);
  const adblock_rule *dom = f->rules[0];
  ASSERT_NE(dom->domains(), nullptr);
  EXPECT_EQ(dom->domains()->size(), 2u);
  EXPECT_EQ(*dom->domains()->find("a.com"), 1);
  EXPECT_EQ(*dom->domains()->find("b.a.com"), 0);
  EXPECT_EQ(dom->domains()->find("A.com"), nullptr) << "lookups are case-sensitive";
  for (int i : {1, 2}) {
    const adblock_rule *r = f->rules[i];
    ASSERT_EQ(r->agents().size(), 2u);
    EXPECT_EQ(text_of(r->agents()[0]), "MSIE");
    EXPECT_EQ(text_of(r->agents()[1]), "Trident");
  }
  // The last domain= item decides RULE_DOMAIN; the set accumulates.
  const adblock_rule *acc = f->rules[3];
  EXPECT_EQ(acc->domains()->size(), 2u);
  EXPECT_FALSE(acc->flags & RULE_DOMAIN);
  EXPECT_TRUE(acc->flags & RULE_GENERIC);
}

TEST_F(AdblockTest, ParserElementHiding) {
  struct hide_case {
    std::string line;
    std::vector<std::string> domains;  // text of each rule created
    std::string selector;
    int lltype;
  };
  const hide_case cases[] = {
      {"example.com##.ad", {"example.com"}, ".ad", 0},
      {"a.com,b.com##.ad", {"a.com", "b.com"}, ".ad", 0},
      {"a.com##.x,.y", {"a.com"}, ".x,.y", 0},
      {"||example.com##.ad", {"example.com"}, ".ad", 2},
      {"|http://example.com##.ad", {"example.com"}, ".ad", 1},
      {"http://example.com/path##.ad", {"example.com"}, ".ad", 1},
      {"@@example.com##.ad", {"example.com"}, ".ad", 0},
      {"a.com,,b.com##div", {"a.com", "", "b.com"}, "div", 0},
  };
  for (const hide_case &c : cases) {
    SCOPED_TRACE(c.line);
    filter_ptr f = make_filter({}, false);
    ks_string line(c.line);
    testing::internal::CaptureStderr();
    EXPECT_EQ(adblock_filter_add_line(f.get(), &line, 7), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(f->rules.size(), c.domains.size());
    for (size_t i = 0; i < c.domains.size(); i++) {
      const adblock_rule *r = f->rules[i];
      EXPECT_TRUE(r->flags & RULE_ELEMHIDE);
      EXPECT_FALSE(r->regex);
      EXPECT_EQ(text_of(f->kept_texts[i].text), c.domains[i]);
      EXPECT_EQ(text_of(f->kept_texts[i].regex_str), c.selector);
      EXPECT_EQ(r->selector(), c.selector);
      EXPECT_EQ(r->selector().data(), f->rules[0]->selector().data()) << "one copy a line";
      EXPECT_EQ(r->lltype, c.lltype);
    }
    const bool empty_domain = std::find(c.domains.begin(), c.domains.end(), "") != c.domains.end();
    EXPECT_EQ(err, empty_domain ? "html rule line=7 not supported\n" : "");
  }
  // '##selector' lines feed the generic sheet and create no rule.
  filter_ptr f = make_filter({"##.banner"}, false);
  EXPECT_EQ(adblock_filter_rule_count(f.get()), 0);
  EXPECT_EQ(f->generic_count, 1);
}

TEST_F(AdblockTest, ParserSubstitutionAndRedirect) {
  struct subst_case {
    std::string line;
    uint32_t flags;
    std::string text;
    std::string search;
    std::string replacement;
  };
  const subst_case cases[] = {
      {"||example.com^$s@foo@@", RULE_SUBST, "||example.com^", "foo", " "},
      {"||example.com^$s@foo@", RULE_SUBST, "||example.com^", "foo", " "},
      {"||example.com^$s@foo@bar@", RULE_SUBST, "||example.com^", "foo", "bar"},
      {"||example.com^$s@</head>@<script src=x></script></head>@", RULE_SUBST | RULE_HEAD_INSERT,
       "||example.com^", "</head>", "<script src=x></script>"},
      {"||example.com^$s@</BODY>@<p>x</p></body>@", RULE_SUBST | RULE_BODY_INSERT, "||example.com^",
       "</BODY>", "<p>x</p>"},
      {"||example.com^$s@<div class=\"ad\">*</div>@<!--*-->@", RULE_SUBST, "||example.com^",
       "<div class=\"ad\">(.*)</div>", "<!--$1-->"},
      {"||example.com^$s@a*b*c@[*|*]@", RULE_SUBST, "||example.com^", "a(.*)b(.*)c", "[$1|$2]"},
      {"||example.com^$s@a?c.d@x@", RULE_SUBST, "||example.com^", "a.c\\.d", "x"},
      {"||example.com^$s@/a+(b)/@<$1>@", RULE_SUBST, "||example.com^", "a+(b)", "<$1>"},
      // "$S@" is no marker, and "S@x@y@" no option: the rule is dropped.
      {"||example.com^$S@x@y@", 0, "", "", ""},
      {"||example.com^$r@/ad/*@/clean/*@", RULE_REDIRECT, "||example.com^", "/ad/(.*)",
       "/clean/$1"},
      {"a.com/x$script$s@x@y@", RULE_SUBST, "a.com/x$script", "x", "y"},
  };
  for (const subst_case &c : cases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStderr();
    filter_ptr f = make_filter({c.line}, false);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.flags == 0) {
      EXPECT_EQ(adblock_filter_rule_count(f.get()), 0);
      EXPECT_EQ(err, "rule line=1 not support option 'S@x@y@'\n");
      continue;
    }
    ASSERT_EQ(adblock_filter_rule_count(f.get()), 1);
    const adblock_rule *r = last_rule(f.get());
    EXPECT_EQ(r->flags & ~RULE_OPTIONS, c.flags);
    EXPECT_EQ(text_of(f->kept_texts.back().text), c.text);
    EXPECT_EQ(text_of(r->rare()->search), c.search);
    EXPECT_EQ(text_of(r->replacement()), c.replacement);
    EXPECT_NE(r->replace_re(), nullptr);
  }
  // Escapes are decoded before translation (two bytes, high byte first).
  filter_ptr f = make_filter({"||example.com^$s@x\\u4e2dy@\\u4e2d@"}, false);
  ASSERT_EQ(adblock_filter_rule_count(f.get()), 1);
  EXPECT_EQ(text_of(last_rule(f.get())->rare()->search), "xN-y");
  EXPECT_EQ(text_of(last_rule(f.get())->replacement()), "N-");
  // A search that does not compile drops the rule.
  testing::internal::CaptureStdout();
  filter_ptr bad = make_filter({"||example.com^$s@/a(/@x@"}, false);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("PCRE2 compilation repr failed at line:1"),
            std::string::npos);
  EXPECT_EQ(adblock_filter_rule_count(bad.get()), 0);
}

// ---- pattern translation (pure text) ----

TEST_F(AdblockTest, TranslationTable) {
  struct case_ {
    std::string text;
    std::string regex;
    int lltype;
    uint16_t flags;
    bool whole_url;  // matched against the whole URL, not without its scheme
  };
  const case_ cases[] = {
      {"||example.com^", DOM + "example\\.com" + SEP, 2, 0, false},
      {"|http://example.com/ad", "^example\\.com/ad", 1, 0, false},
      {"http://ads.*", "^ads\\..*", 1, 0, false},
      {"/banner/ad.gif", "/banner/ad\\.gif", 0, 0, true},
      {"example.com|", "example\\.com$", 0, 0, true},
      {"http://", ".*", 1, 0, false},
      {"||", "$", 0, 0, true},  // the trailing bar is the end anchor before "|" is seen
      {"|x", "x", 0, 0, true},
      {"HTTP://Ads.", "^Ads\\.", 1, 0, false},
      {"||https://a.b/", DOM + "a\\.b/", 2, 0, false},
      {"x*y^", "x.*y" + SEP, 0, 0, true},
      {"a$b(c)[d]{e}+?\\", "a\\$b\\(c\\)\\[d\\]\\{e\\}\\+\\?\\\\", 0, 0, true},
      // An inner bar matches a literal bar and keeps the next character.
      {"a|b", "a\\|b", 0, 0, true},
      {"a|b|", "a\\|b$", 0, 0, true},
      {"a||", "a\\|$", 0, 0, true},
      {"||a|b^", DOM + "a\\|b" + SEP, 2, 0, false},
      {"/^http:\\/\\/x/", "^x", 0, RULE_REGEX, false},
      {"/^https:\\/\\/ads\\./", "^ads\\.", 0, RULE_REGEX | RULE_HTTPS, false},
      {"/^ads/", "^ads", 0, RULE_REGEX, true},
      {"/http:\\/\\/x/", "http:\\/\\/x", 0, RULE_REGEX, true},
      {"/HTTPS:\\/\\/x/", "HTTPS:\\/\\/x", 0, RULE_REGEX | RULE_HTTPS, true},
      {"/ab+c/", "ab+c", 0, RULE_REGEX, true},
      {"//", "", 0, RULE_REGEX, true},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.text);
    const url_translation tr = translate_url_pattern(c.text);
    EXPECT_EQ(tr.regex, c.regex);
    EXPECT_EQ(tr.lltype, c.lltype);
    EXPECT_EQ(tr.flags, c.flags);
    EXPECT_EQ(tr.whole_url, c.whole_url);
  }
  EXPECT_EQ(translate_search("a*b?c.d$e"), "a(.*)b.c\\.d\\$e");
  EXPECT_EQ(translate_replacement("x*y*z*"), "x$1y$2z$3");
}

TEST_F(AdblockTest, MatchingWrappers) {
  int code = 0;
  size_t offset = 0;
  pcre2_code_ptr re = re_compile("b+", RE_UNGREEDY, &code, &offset);
  ASSERT_NE(re, nullptr);
  EXPECT_GT(re_is_match(re.get(), "abbc", 4, 1, RE_SOURCE_RULE), 0);
  EXPECT_EQ(re_is_match(re.get(), "ac", 2, 1, RE_SOURCE_RULE), 0);

  // Growing the destination: a result longer than its storage.
  ks_string src("abcb"), repl("<long replacement>"), dst;
  ASSERT_EQ(pcre2_replace_all2(re.get(), &src, &repl, &dst, 1, RE_SOURCE_RULE), 1);
  EXPECT_EQ(text_of(dst), "a<long replacement>c<long replacement>");
  ks_string none("xyz");
  ASSERT_EQ(pcre2_replace_all2(re.get(), &none, &repl, &dst, 1, RE_SOURCE_RULE), 1)
      << "zero matches still ran";
  EXPECT_EQ(text_of(dst), "xyz");

  // Exceeding the depth limit is a failed match, reported as a warning.
  pcre2_code_ptr deep = re_compile("(a|b)*c", RE_UNGREEDY, &code, &offset);
  const std::string subject = std::string(300, 'a') + "dc";
  testing::internal::CaptureStdout();
  EXPECT_EQ(
      re_is_match(deep.get(), subject.c_str(), static_cast<int>(subject.size()), 9, RE_SOURCE_RULE),
      0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Matching warn rule=9 rc="), std::string::npos) << out;
  EXPECT_NE(out.find("Matching warn len=302 content=aaa"), std::string::npos) << out;
  ks_string deep_src(subject);
  EXPECT_EQ(pcre2_replace_all2(deep.get(), &deep_src, &repl, &dst, 9, RE_SOURCE_RULE), 0);
  EXPECT_EQ(text_of(dst), subject) << "a failed substitution leaves a copy";
}

// ---- keys and index ----

TEST_F(AdblockTest, KeyExtraction) {
  struct case_ {
    std::string text;
    std::string prefix;
    std::string suffix;
  };
  const case_ cases[] = {
      {"||ads.example.com^", "", "moc.elpmaxe.sda"},
      {"||ad*.example.com/x", "ad", "moc.elpmaxe."},
      {"ads*", "ads", ""},
      {"*.example.com^", "", "moc.elpmaxe."},
      {"example.com:8080/x", "", "0808:moc.elpmaxe"},
      {"|https://a.com/x", "", "moc.a"},
      {"&ad=", "", ""},
      {"*/ads/*", "", ""},
      {"http://www.Example.com/path?x", "", "moc.elpmaxE.www"},
      {"https://a.b.c?x", "", "c.b.a"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.text);
    ks_string prefix("old"), suffix("old");
    rule_keys(c.text, &prefix, &suffix);
    EXPECT_EQ(text_of(prefix), c.prefix);
    EXPECT_EQ(text_of(suffix), c.suffix);
  }
  ks_string prefix("p"), suffix("s");
  rule_keys("/banner/*", &prefix, &suffix);
  EXPECT_EQ(text_of(prefix) + text_of(suffix), "ps") << "no keys: the buffers stay as they are";
}

std::set<std::string> bucket_keys(const key_vector &buckets) {
  std::set<std::string> keys;
  for (const key_bucket &b : buckets) keys.insert(std::string(b.key()));
  return keys;
}

TEST_F(AdblockTest, IndexFilingAndFinishing) {
  testing::internal::CaptureStderr();
  filter_ptr f = make_filter({
      "||example.com^$script,domain=a.com|~b.com",  // 1
      "/banner/*",                                  // 2
      "/^https?:\\/\\//",                           // 3
      "/ads/$image",                                // 4
      "http://$domain=a.com",                       // 5
      "@@||good.com^",                              // 6
      "ad*.com/x",                                  // 7
      "||Example.com^",                             // 8
      "||example.com^",                             // 9
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARN: line=5, support rule like \"http://$domain=\", but advise to use a better one "
            "instead\n");
  // The pages a rule's "domain=" names are no keys of the requests' hosts;
  // an unanchored pattern has no key either.
  const rule_group &options = f->groups[KIND_OPTIONS];
  EXPECT_EQ(bucket_keys(options.keys[3]), (std::set<std::string>{"moc.elpmaxe"}));
  ASSERT_EQ(options.option_rules[1].size(), 2u);
  EXPECT_EQ(options.option_rules[1][0]->line_no, 4);
  EXPECT_EQ(options.option_rules[1][1]->line_no, 5);

  const rule_group &plain = f->groups[KIND_PLAIN];
  EXPECT_EQ(plain.regex_only[1].size(), 3u);
  EXPECT_EQ(bucket_keys(plain.keys[1]), (std::set<std::string>{"moc.doog"}));
  EXPECT_EQ(bucket_keys(plain.keys[2]), (std::set<std::string>{}));
  EXPECT_EQ(bucket_keys(plain.keys[3]), (std::set<std::string>{"moc.elpmaxE", "moc.elpmaxe"}))
      << "keys differing in case only form separate buckets";
  // Sorted with the key order, equal-ignoring-case keys side by side.
  for (size_t i = 1; i < plain.keys[3].size(); i++) {
    EXPECT_LE(key_compare(plain.keys[3][i - 1].key(), plain.keys[3][i].key()), 0);
  }
  // The drafts' texts are released once finished (without keep_texts, once
  // filed); expressions stay.
  filter_ptr unkept(adblock_filter_create());
  ks_string line("||example.com^");
  ASSERT_EQ(adblock_filter_add_line(unkept.get(), &line, 1), 0);
  EXPECT_TRUE(unkept->kept_texts.empty());
  EXPECT_TRUE(unkept->rules[0]->regex);
  EXPECT_TRUE(f->kept_texts.empty());
  EXPECT_TRUE(f->rules[0]->regex);

  const size_t buckets = plain.keys[3].size();
  EXPECT_EQ(adblock_filter_finish(f.get()), -1);
  EXPECT_EQ(plain.keys[3].size(), buckets);
}

TEST_F(AdblockTest, BucketTraversalVisitsEveryPrefixInOrder) {
  filter_ptr f = make_filter({"||a.com^", "||A.com^", "||x.a.com^", "||com^", "||b.com^",
                              "|http://com*", "|http://c*", "||a.com.evil^"});
  std::vector<std::string> visited;
  traverse_buckets(f->groups[KIND_PLAIN].keys[3], "moc.a.x", [&](const key_bucket &b) {
    visited.push_back(std::string(b.key()));
    return false;
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"moc", "moc.a", "moc.A", "moc.a.x"}));
  visited.clear();
  traverse_buckets(f->groups[KIND_PLAIN].keys[2], "COM.x", [&](const key_bucket &b) {
    visited.push_back(std::string(b.key()));
    return b.key() == "c";  // ends the traversal
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"c"}));
}

// Limits a client's host name can reach end the walk with no match and a
// line in the log; the process goes on.
TEST_F(AdblockTest, WalkLimitsStopWithNoMatch) {
  glog.level = LEVEL_WARNING;
  // 10,001 labels: more candidate suffixes than a walk takes.
  std::string many_labels;
  for (int i = 0; i < MAX_HOST_CANDIDATES + 1; i++) many_labels += "a.";
  many_labels += "example.com";
  testing::internal::CaptureStderr();
  filter_ptr f = make_filter({"||https://example.org^"});
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(is_advertise_domain(f.get(), many_labels.c_str(), static_cast<int>(many_labels.size())),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "host name of more than 10000 labels, stopped with no match\n");

  // 16,384 buckets whose keys are equal but for case, all prefixes of one
  // subject: the traversal stops at the visit limit.
  std::vector<std::string> rules;
  for (int bits = 0; bits < 16384; bits++) {
    std::string name = "abcdefghijklmn";
    for (int b = 0; b < 14; b++) {
      if (bits & (1 << b)) name[static_cast<size_t>(b)] = static_cast<char>(name[b] - 32);
    }
    rules.push_back("||" + name + ".com^");
  }
  testing::internal::CaptureStderr();
  filter_ptr g = make_filter(rules);
  testing::internal::GetCapturedStderr();
  int visits = 0;
  testing::internal::CaptureStdout();
  const bool ended = traverse_buckets(g->groups[KIND_PLAIN].keys[3], "moc.nmlkjihgfedcba",
                                      [&](const key_bucket &) {
                                        ++visits;
                                        return false;
                                      });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rule lookup visited 9999 buckets, stopped with no match\n");
  EXPECT_FALSE(ended);
  EXPECT_EQ(visits, MAX_BUCKET_VISITS - 1);
  glog.level = LEVEL_ERROR;
}

TEST_F(AdblockTest, IsAdvertiseDomain) {
  struct case_ {
    std::vector<std::string> rules;
    std::string name;
    int expected;
  };
  const case_ cases[] = {
      {{"||https://example.com^"}, "www.example.com", 1},
      {{"||https://example.com^"}, "example.com", 1},
      {{"||https://example.com^"}, "badexample.com", 0},
      {{"|https://example.com/"}, "www.example.com", 0},
      {{"|https://www.example.com/"}, "www.example.com", 1},
      {{"|https://example.com/"}, "EXAMPLE.com", 1},
      {{"https://example.com/ad"}, "a.b.example.com", 0},
      {{"||https://example.com^"}, "localhost", 0},
      {{"||https://example.com^"}, "com", 0},
      {{"||https://example.com^"}, "", 0},
      {{"||example.com^"}, "www.example.com", 0},
      {{"||https://a.com,b.com##.ad"}, "b.com", 0},  // split into two rules; b.com's is http
      {{"||https://a.com##.ad"}, "x.a.com", 1},
      {{"https://a.com##.ad"}, "x.a.com", 0},
      {{"https://a.com##.ad"}, "a.com", 1},
      {{}, QM_SERVICE_ADDRESS, 1},
      // The whole name is the service address's, not one that starts with it.
      {{}, QM_SERVICE_ADDRESS ":443", 0},
      {{}, QM_SERVICE_ADDRESS ".other.test", 0},
      {{}, QM_SERVICE_ADDRESS "1", 0},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    filter_ptr f = make_filter(c.rules);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(is_advertise_domain(f.get(), c.name.c_str(), static_cast<int>(c.name.size())),
              c.expected);
  }
}

// A TLS connection is refused at its hello when a whole-host blocking rule
// covers the name and no exception could lift the block for a URL there.
TEST_F(AdblockTest, RefusesWholeHostBlockedNames) {
  struct case_ {
    std::vector<std::string> rules;
    std::string name;
    int expected;
    int line;  // the deciding rule's line when refused
  };
  const case_ cases[] = {
      // What the whole-host rules cover.
      {{"||ads.example^"}, "ads.example", 1, 1},
      {{"||ads.example^"}, "ADS.Example", 1, 1},
      {{"||ads.example^"}, "x.y.ads.example", 1, 1},
      {{"||ads.example^"}, "badads.example", 0, 0},
      {{"||ads.example^"}, "ads.example.net", 0, 0},
      {{"||ads.example^"}, "example", 0, 0},
      {{"||ADS.example^"}, "ads.example", 1, 1},
      {{"||a.ads.example^", "||ads.example^"}, "a.ads.example", 1, 1},  // the longest first
      {{"! comment", "||ads.example^"}, "ads.example", 1, 2},
      // Not whole-host rules: a path, options, no separator, another anchor.
      {{"||ads.example/x^"}, "ads.example", 0, 0},
      {{"||ads.example^$script"}, "ads.example", 0, 0},
      {{"||ads.example^$third-party"}, "ads.example", 0, 0},
      {{"||ads.example"}, "ads.example", 0, 0},
      {{"|http://ads.example^"}, "ads.example", 0, 0},
      {{"ads.example^"}, "ads.example", 0, 0},
      {{"||https://ads.example^"}, "ads.example", 0, 0},
      {{"||ads.*^"}, "ads.example", 0, 0},
      {{"/ads.example^/"}, "ads.example", 0, 0},
      {{"@@||ads.example^"}, "ads.example", 0, 0},
      {{"ads.example##.banner"}, "ads.example", 0, 0},
      // Exceptions that keep the host open.
      {{"||ads.example^", "@@||ads.example^"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@||ads.example/path/x.js"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@||ads.example^$domain=site.example"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@||ads.example/x$script,third-party"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@||ads.example^$document"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@||ads.example^$generichide"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@||ads.example^$elemhide"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@@@||ads.example^"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@||example^"}, "ads.example", 0, 0},  // a parent's exception
      {{"||ads.example^", "@@||sub.ads.example^"}, "sub.ads.example", 0, 0},
      {{"||ads.example^", "@@||sub.ads.example^"}, "x.sub.ads.example", 0, 0},
      {{"||ads.example^", "@@||ads.exa*/x.js"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@||ads.*/x.js"}, "cdn.ads.example", 0, 0},
      {{"||ads.example^", "@@||ads.example"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@|https://ads.example/x"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@|http://ads.example/x"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@http://ads.example/x"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@://ads.$script"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@.example/ad.js"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@*s.exam*/x"}, "ads.example", 0, 0},
      {{"||ads.example^", "@@||ads.example^$s@a@b@"}, "ads.example", 0, 0},
      // Exceptions that cannot concern the host leave it refused.
      {{"||ads.example^", "@@||sub.ads.example^"}, "ads.example", 1, 1},  // a subdomain's
      {{"||ads.example^", "@@||other.example^"}, "ads.example", 1, 1},
      {{"||ads.example^", "@@||xads.example^"}, "ads.example", 1, 1},
      {{"||ads.example^", "@@|https://ads.example.net/"}, "ads.example", 1, 1},
      {{"||ads.example^", "@@||bads.*/x"}, "ads.example", 1, 1},
      {{"||ads.example^", "@@/banner/ad/*$image,domain=site.example"}, "ads.example", 1, 1},
      {{"||ads.example^", "@@/^https?:\\/\\/ads\\.example\\//"}, "ads.example", 1, 1},
      {{"||ads.example^", "ads.example#@#.banner"}, "ads.example", 1, 1},
      // Names that are not host names, or too long, are never refused.
      {{"||ads.example^"}, "", 0, 0},
      {{"||ads.example^"}, "ads.example:443", 0, 0},
      {{"||ads.example^"}, "ads.example.", 0, 0},
      {{"||ads.example^"}, std::string("ads.example\0", 12), 0, 0},
      {{"||ads.example^"}, std::string(REFUSED_HOST_MAX - 11, 'a') + "ads.example", 0, 0},
      {{"||ads.example^"}, std::string(REFUSED_HOST_MAX - 12, 'a') + ".ads.example", 1, 1},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.rules.back() + " for " + c.name);
    for (int keep_texts = 0; keep_texts < 2; keep_texts++) {
      testing::internal::CaptureStderr();
      filter_ptr f(adblock_filter_create());
      f->keep_texts = keep_texts;
      int line_no = 0;
      for (const std::string &l : c.rules) {
        ks_string line(l);
        (void)adblock_filter_add_line(f.get(), &line, ++line_no);
      }
      int32_t line = -7;
      EXPECT_EQ(filter_refuses_host(f.get(), c.name, &line), 0) << "not finished";
      EXPECT_EQ(line, 0);
      ASSERT_EQ(adblock_filter_finish(f.get()), FILTER_FINISH_OK);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(filter_refuses_host(f.get(), c.name, &line), c.expected);
      EXPECT_EQ(line, c.line);
      EXPECT_EQ(filter_refuses_host(f.get(), c.name, nullptr), c.expected);
    }
  }
  // A name of 10,000 labels: the walk stops at once, and the answer is no.
  filter_ptr f = make_filter({"||a^"});
  std::string labels;
  for (int i = 0; i < 10000; i++) labels += "a.";
  labels += "a";
  int32_t line = 0;
  EXPECT_EQ(filter_refuses_host(f.get(), labels, &line), 0);
  EXPECT_EQ(filter_refuses_host(nullptr, "a", &line), 0);
  // Rules of a bundle have no line of their own.
  filter_ptr bundle(adblock_filter_create());
  ks_string rule("||ads.example^");
  ASSERT_EQ(adblock_filter_add_line(bundle.get(), &rule, -1), FILTER_LINE_ACCEPTED);
  ASSERT_EQ(adblock_filter_finish(bundle.get()), FILTER_FINISH_OK);
  line = 5;
  EXPECT_EQ(filter_refuses_host(bundle.get(), "ads.example", &line), 1);
  EXPECT_EQ(line, 0);
}

// ---- request preparation ----

TEST_F(AdblockTest, RequestPreparation) {
  adblock_request r;
  ks_append(&r.url, "https://www.Example.com:8443/a.b/c?x.js");
  r.refer.assign("a.b.example.com");
  adblock_request_prepare(&r);
  EXPECT_EQ(r.result, FILTER_NEW);
  EXPECT_EQ(r.is_https, 1);
  // The host the keys are looked up by has no port.
  EXPECT_EQ(text_of(r.host), "www.Example.com");
  EXPECT_EQ(text_of(r.host_rev), "moc.elpmaxE.www");
  ASSERT_EQ(r.refer_domains.size(), 3u);
  EXPECT_EQ(text_of(r.refer_domains[0]), "a.b.example.com");
  EXPECT_EQ(text_of(r.refer_domains[1]), "b.example.com");
  EXPECT_EQ(text_of(r.refer_domains[2]), "example.com");

  // Every byte of a path lower-cased as the pre-checks expect, whatever its
  // place in a word.
  for (size_t offset = 0; offset < 8; offset++) {
    adblock_request all;
    std::string url = "http://x.com/" + std::string(offset, 'Q');
    for (int c = 1; c < 256; c++) url += static_cast<char>(c);
    std::string lowered = url;
    for (char &c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    ks_append(&all.url, url);
    adblock_request_prepare(&all);
    EXPECT_EQ(std::string(all.url_lower.view()), lowered) << offset;
  }

  adblock_request single;
  ks_append(&single.url, "http://x.com/");
  single.refer.assign("localhost");
  adblock_request_prepare(&single);
  ASSERT_EQ(single.refer_domains.size(), 1u) << "a referer without a dot is its only domain";
  EXPECT_EQ(text_of(single.refer_domains[0]), "localhost");

  // The scheme in any case, at every length around the eight bytes read at
  // once; anything else is refused.
  struct scheme_case {
    const char *url;
    int result;
    int is_https;
    const char *host;  // null: not looked at (the request is refused)
  };
  const scheme_case schemes[] = {
      {"HTTP://a.b/", FILTER_NEW, 0, "a.b"},
      {"HtTpS://a.b/", FILTER_NEW, 1, "a.b"},
      {"http://a", FILTER_NEW, 0, "a"},
      {"https://a", FILTER_NEW, 1, "a"},
      {"http://", FILTER_ERROR, 0, ""},
      {"https:/a.b/", FILTER_ERROR, 0, nullptr},
      {"httpx://a.b/", FILTER_ERROR, 0, nullptr},
      {"http:\x2f/a.b/", FILTER_NEW, 0, "a.b"},
      {"\xc8ttp://a.b/", FILTER_ERROR, 0, nullptr},
  };
  for (const scheme_case &c : schemes) {
    SCOPED_TRACE(c.url);
    adblock_request r2;
    ks_append(&r2.url, c.url);
    adblock_request_prepare(&r2);
    EXPECT_EQ(r2.result, c.result);
    EXPECT_EQ(r2.is_https, c.is_https);
    if (c.host != nullptr) {
      EXPECT_EQ(text_of(r2.host), c.host);
    }
  }

  // The page's domains with the hash the rules' domain sets are looked up
  // by, for hosts of odd shapes and for one of more labels than the record
  // notes in one pass.
  std::string many_labels;
  for (int i = 0; i < 40; i++) many_labels += "l" + std::to_string(i) + ".";
  many_labels += "example.com";
  for (const std::string &refer :
       std::vector<std::string>{"a.b.example.com", "x..y.com", ".lead.com", "trail.com.", "..",
                                "\xc3\xa9t\xc3\xa9.example.com", many_labels}) {
    SCOPED_TRACE(refer);
    adblock_request page;
    ks_append(&page.url, "http://x.com/");
    page.refer.assign(refer);
    adblock_request_prepare(&page);
    std::vector<std::string> want = {refer};
    const size_t last_dot = refer.rfind('.');
    for (size_t i = 0; i < last_dot; i++) {
      if (refer[i] == '.') want.push_back(refer.substr(i + 1));
    }
    ASSERT_EQ(page.refer_domains.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(text_of(page.refer_domains[i]), want[i]);
      EXPECT_EQ(page.refer_domains.get(i).hash, string_set::hash(want[i])) << want[i];
    }
  }

  struct bad_case {
    std::string url;
    std::string message;
  };
  const bad_case bad[] = {
      {"", "req->url is NULL\n"},
      {"http:///x", "the host in req->url is empty\n"},
      {"ftp://x.com/", "req->url=ftp://x.com/ not support\n"},
  };
  filter_ptr f = make_filter({"||x.com^"});
  for (const bad_case &b : bad) {
    SCOPED_TRACE(b.url);
    adblock_request q;
    ks_append(&q.url, b.url);
    testing::internal::CaptureStdout();
    adblock_request_prepare(&q);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), b.message);
    EXPECT_EQ(q.result, FILTER_ERROR);
    EXPECT_EQ(filter_should_block(f.get(), &q), FILTER_ERROR);
  }
}

TEST_F(AdblockTest, FileTypeFromExtension) {
  const std::pair<std::string, int> cases[] = {
      {"http://a.com/x.js", FILE_TYPE_SCRIPT},
      {"http://a.com/x.JS?y=1", FILE_TYPE_SCRIPT},
      {"http://a.com/x.png", FILE_TYPE_IMAGE},
      {"http://a.com/x.jpeg", FILE_TYPE_IMAGE},
      {"http://a.com/x.webp", FILE_TYPE_IMAGE},
      {"http://a.com/x.html", FILE_TYPE_OTHER},
      {"http://example.com/a.b/c", FILE_TYPE_OTHER},
      {"http://a.com/x?y.js", FILE_TYPE_OTHER},
      {".js", FILE_TYPE_OTHER},
      {"http://a.com/a.png.x", FILE_TYPE_OTHER},  // the last dot names the type
      {"http://a.com/a.x.jpeg", FILE_TYPE_IMAGE},
      {"http://a.com/a.jpegs", FILE_TYPE_OTHER},
      {"http://a.com/x." + std::string(30, 'a'), FILE_TYPE_OTHER},
  };
  for (const auto &[url, type] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(request_file_type(url), type);
  }
}

// ---- decisions ----

constexpr int NONE = -100;  // no response stage

struct decision_case {
  std::string name;
  std::vector<std::string> rules;
  request_input request;
  int at_request;
  int at_response;
  int line;
  uint32_t match_flags;  // bits that must be set
};

std::vector<decision_case> decision_cases() {
  const uint32_t SCRIPT = TYPE_SCRIPT, IMAGE = TYPE_IMAGE, TEXT = TYPE_TEXT;
  return {
      {"exception before block",
       {"@@||example.com^", "||example.com^"},
       {"http://example.com/x"},
       FILTER_PASS,
       NONE,
       1,
       MATCH_WHITE | MATCH_PLAIN},
      {"super exception",
       {"||example.com^", "@@@@||example.com^"},
       {"http://example.com/x"},
       FILTER_SUPER_PASS,
       NONE,
       2,
       MATCH_WHITE | MATCH_SUPER_WHITE},
      {"plain block",
       {"||example.com^"},
       {"http://www.example.com/x"},
       FILTER_BLOCK,
       NONE,
       1,
       MATCH_BLACK | MATCH_PLAIN},
      {"plain block bare host",
       {"||example.com^"},
       {"http://example.com"},
       FILTER_BLOCK,
       NONE,
       1,
       MATCH_BLACK},
      {"domain anchor is no substring test",
       {"||example.com^"},
       {"http://badexample.com/x"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"start anchor",
       {"|http://example.com/ad"},
       {"http://example.com/ad1"},
       FILTER_BLOCK,
       NONE,
       1,
       0},
      {"start anchor other host",
       {"|http://example.com/ad"},
       {"http://www.example.com/ad"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"end anchor", {"example.com|"}, {"http://a.example.com"}, FILTER_BLOCK, NONE, 1, 0},
      {"end anchor with path",
       {"example.com|"},
       {"http://a.example.com/x"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"inner bar is literal", {"||a.com/x|y"}, {"http://a.com/x|y"}, FILTER_BLOCK, NONE, 1, 0},
      {"inner bar no alternation",
       {"||a.com/x|y"},
       {"http://a.com/x"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"options wait for the response",
       {"||ads.example.com^$script"},
       {"http://ads.example.com/a.js", "", "", SCRIPT},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       MATCH_BLACK | MATCH_GENERIC},
      {"options other type",
       {"||ads.example.com^$script"},
       {"http://ads.example.com/a.png", "", "", IMAGE},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"domain option match",
       {"||example.com^$domain=a.com"},
       {"http://example.com/x", "a.com"},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       MATCH_DOMAIN},
      {"domain option sub-domain",
       {"||example.com^$domain=a.com"},
       {"http://example.com/x", "x.a.com"},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       MATCH_DOMAIN},
      {"domain option other",
       {"||example.com^$domain=a.com"},
       {"http://example.com/x", "b.com"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"domain option no referer",
       {"||example.com^$domain=a.com"},
       {"http://example.com/x"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"excluded domain",
       {"||example.com^$domain=~a.com"},
       {"http://example.com/x", "a.com"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"excluded domain sub",
       {"||example.com^$domain=~a.com"},
       {"http://example.com/x", "x.a.com"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"excluded domain other",
       {"||example.com^$domain=~a.com"},
       {"http://example.com/x", "b.com"},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       MATCH_GENERIC},
      {"excluded domain no referer",
       {"||example.com^$domain=~a.com"},
       {"http://example.com/x"},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       0},
      {"domain keys reach other hosts",
       {"||example.com^$domain=a.com|~b.a.com"},
       {"http://a.com/x", "a.com"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"agent match",
       {"||example.com^$agent=Android"},
       {"http://example.com/x", "", "Mozilla (Linux; Android 14)"},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       0},
      {"agent other",
       {"||example.com^$agent=Android"},
       {"http://example.com/x", "", "Mozilla (iPhone)"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"agent absent",
       {"||example.com^$agent=Android"},
       {"http://example.com/x"},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       0},
      {"agent exclusion",
       {"||example.com^$agent=~MSIE|~Trident"},
       {"http://example.com/x", "", "Mozilla MSIE 8"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"agent exclusion other",
       {"||example.com^$agent=~MSIE|~Trident"},
       {"http://example.com/x", "", "Firefox"},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       0},
      {"third party",
       {"||example.com^$third-party"},
       {"http://example.com/x", "other.com"},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       0},
      {"first party",
       {"||example.com^$third-party"},
       {"http://example.com/x", "example.com"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"negated type",
       {"||example.com^$~image"},
       {"http://example.com/x", "", "", SCRIPT},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       0},
      {"negated type match",
       {"||example.com^$~image"},
       {"http://example.com/x", "", "", IMAGE},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"exception with options",
       {"||example.com^$script", "@@||example.com/ok$script"},
       {"http://example.com/ok.js", "", "", SCRIPT},
       FILTER_DEFER,
       FILTER_PASS,
       2,
       MATCH_WHITE},
      {"redirect",
       {"||example.com^$r@/ad/*@/clean/*@"},
       {"http://example.com/ad/x.js"},
       FILTER_REDIRECT,
       NONE,
       1,
       MATCH_REDIRECT},
      {"redirect unchanged",
       {"||example.com^$r@EXAMPLE@example@"},
       {"http://EXAMPLE.com/x"},
       FILTER_DEFER,
       FILTER_PASS,
       1,
       0},
      {"redirect search misses",
       {"||example.com^$r@nothere@x@"},
       {"http://example.com/x"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"cross domain",
       {"example.com/crossdomain.xml$c"},
       {"http://example.com/crossdomain.xml"},
       FILTER_CROSS_DOMAIN,
       NONE,
       1,
       MATCH_CROSS_DOMAIN},
      {"keyless expression",
       {"/banner/*"},
       {"http://x.com/banner/a.gif"},
       FILTER_BLOCK,
       NONE,
       1,
       MATCH_PLAIN},
      {"keyless option rule",
       {"/ads/$image"},
       {"http://x.com/ads/a.png", "", "", IMAGE},
       FILTER_DEFER,
       FILTER_BLOCK,
       1,
       0},
      {"keyless regex", {"/\\/ad[0-9]+\\.js/"}, {"http://x.com/ad12.js"}, FILTER_BLOCK, NONE, 1, 0},
      {"https judged by rules without a scheme",
       {"||example.com^"},
       {"https://example.com/x"},
       FILTER_BLOCK,
       NONE,
       1,
       0},
      {"https domain rule",
       {"||https://example.com^"},
       {"https://example.com/x"},
       FILTER_BLOCK,
       NONE,
       1,
       0},
      {"https start rule",
       {"|https://example.com/"},
       {"https://example.com/x"},
       FILTER_BLOCK,
       NONE,
       1,
       0},
      {"https rules skip http",
       {"||https://example.com^"},
       {"http://example.com/x"},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"first applicable rule names the line",
       {"||example.com/a", "||example.com^"},
       {"http://example.com/b"},
       FILTER_BLOCK,
       NONE,
       2,
       0},
      {"page with hiding rules",
       {"example.com##.ad"},
       {"http://www.example.com/", "", "", TEXT, true},
       FILTER_DEFER,
       FILTER_MODIFY,
       0,
       MATCH_CSS},
      {"not a page",
       {"example.com##.ad"},
       {"http://www.example.com/", "", "", TEXT, false},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"substitution",
       {"||example.com^$s@foo@bar@"},
       {"http://example.com/", "", "", TEXT, true},
       FILTER_DEFER,
       FILTER_MODIFY,
       1,
       MATCH_REPLACE},
      {"substitution needs text",
       {"||example.com^$s@foo@bar@"},
       {"http://example.com/x.png", "", "", IMAGE},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"substitution options are pattern text",
       {"||example.com^$script$s@foo@bar@"},
       {"http://example.com/", "", "", TEXT, true},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
      {"generic only passes",
       {"##.ad"},
       {"http://example.com/", "", "", TEXT, true},
       FILTER_DEFER,
       FILTER_PASS,
       0,
       0},
  };
}

TEST_F(AdblockTest, DecisionTable) {
  for (const decision_case &c : decision_cases()) {
    SCOPED_TRACE(c.name);
    filter_ptr f = make_filter(c.rules);
    ASSERT_EQ(adblock_filter_rule_count(f.get()) + f->generic_count,
              static_cast<int>(c.rules.size()));
    for (int reference : {0, 1}) {
      SCOPED_TRACE(reference ? "plain procedure" : "indexed");
      f->reference = reference;
      const outcome o = decide(f.get(), c.request);
      EXPECT_EQ(filter_decision_name(o.request), std::string(filter_decision_name(c.at_request)));
      if (c.at_response == NONE) {
        EXPECT_EQ(o.response, NONE);
      } else {
        EXPECT_EQ(filter_decision_name(o.response),
                  std::string(filter_decision_name(c.at_response)));
      }
      EXPECT_EQ(o.line, c.line);
      EXPECT_EQ(o.match_flags & c.match_flags, c.match_flags);
      if (c.at_request == FILTER_REDIRECT) {
        EXPECT_EQ(o.replaced, "http://example.com/clean/x.js");
      }
    }
  }
}

// Which rules judge a URL by its scheme: https URLs by every rule whose
// pattern can match one, http URLs by every rule not written for https.
TEST_F(AdblockTest, SchemeRule) {
  struct case_ {
    std::vector<std::string> rules;
    bool http, https;  // blocked
  };
  const case_ cases[] = {
      {{"||ads.example^"}, true, true},
      {{"/banner/"}, true, true},
      {{"banner*"}, true, true},
      {{"://ads.example/"}, true, true},
      {{"||ads.example/banner/$script"}, true, true},
      {{"|http://ads.example/"}, true, false},
      {{"||http://ads.example/"}, true, false},
      {{"http://ads.example/banner"}, true, false},
      {{"HTTP://ads.example/banner"}, true, false},
      {{"|https://ads.example/"}, false, true},
      {{"||https://ads.example^"}, false, true},
      {{"https://ads.example/banner"}, false, true},
      {{"/^https?:\\/\\/ads\\.example\\//"}, true, true},
      {{"/banner\\/x/"}, true, true},
      {{"/^http:\\/\\/ads\\.example\\//"}, true, false},
      {{"/^https:\\/\\/ads\\.example\\//"}, false, true},
      // An exception anchored to http:// opens only http.
      {{"||ads.example^", "@@|http://ads.example/banner/"}, false, true},
      {{"||ads.example^", "@@||ads.example/banner/"}, false, false},
      {{"||ads.example^", "@@|https://ads.example/"}, true, false},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.rules.back());
    filter_ptr f = make_filter(c.rules);
    for (int reference : {0, 1}) {
      SCOPED_TRACE(reference ? "plain procedure" : "indexed");
      f->reference = reference;
      for (const char *scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        const outcome o =
            decide(f.get(), {std::string(scheme) + "://ads.example/banner/x.js", "", "", 0x2000});
        const bool blocked = o.request == FILTER_BLOCK || o.response == FILTER_BLOCK;
        EXPECT_EQ(blocked, scheme[4] == 's' ? c.https : c.http);
      }
    }
  }
}

// Rules of both schemes are filed together: the rule that decides is the
// first one of the request's scheme in key and filing order, whatever rules
// of the other scheme lie before it in the same bucket or keyless list. The
// keyless lists are long enough to be indexed by their pieces.
TEST_F(AdblockTest, SchemeFirstRuleFound) {
  struct case_ {
    const char *what;
    std::vector<std::string> rules;
    int http_line, https_line;  // the deciding rule (0: none)
    std::string http_replaced, https_replaced;
  };
  const std::string page = "://ads.example/banner/x.js";
  const case_ cases[] = {
      {"https rule first in the bucket",
       {"||https://ads.example/banner/", "||ads.example/banner/"},
       2,
       1,
       "",
       ""},
      {"either rule first",
       {"||ads.example/banner/", "||https://ads.example/banner/"},
       1,
       1,
       "",
       ""},
      {"http rule first", {"|http://ads.example/banner/", "||ads.example/banner/"}, 1, 2, "", ""},
      {"exception of one scheme",
       {"@@|https://ads.example/", "@@||ads.example^", "||ads.example^"},
       2,
       1,
       "",
       ""},
      {"keyless, https first",
       {"/^https:\\/\\/ads\\.example\\/banner/", "/ads\\.example\\/banner/"},
       2,
       1,
       "",
       ""},
      {"keyless, http first",
       {"/^http:\\/\\/ads\\.example\\/banner/", "/ads\\.example\\/banner/"},
       1,
       2,
       "",
       ""},
      {"keyless with options",
       {"|https://*/banner/$script", "|http://*/banner/$script", "/banner/$script"},
       2,
       1,
       "",
       ""},
      {"redirect of one scheme first",
       {"|https://ads.example/$r@/banner/*@/a/*@", "||ads.example^$r@/banner/*@/b/*@"},
       2,
       1,
       "http://ads.example/b/x.js",
       "https://ads.example/a/x.js"},
      {"only the other scheme's rule", {"|https://ads.example/banner/"}, 0, 1, "", ""},
  };
  // Keyless rules that match nothing here, before and after the case's.
  std::vector<std::string> filler;
  for (int i = 0; i < 20; i++) filler.push_back("/nothing" + std::to_string(i) + "here/");
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = filler;
    lines.insert(lines.end(), c.rules.begin(), c.rules.end());
    lines.insert(lines.end(), filler.begin(), filler.end());
    filter_ptr f = make_filter(lines);
    for (int reference : {0, 1}) {
      SCOPED_TRACE(reference ? "plain procedure" : "indexed");
      f->reference = reference;
      for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        const outcome o = decide(f.get(), {(https ? "https" : "http") + page, "", "", 0x2000});
        const int want = https ? c.https_line : c.http_line;
        EXPECT_EQ(o.line, want == 0 ? 0 : want + static_cast<int>(filler.size()));
        EXPECT_EQ(o.replaced, https ? c.https_replaced : c.http_replaced);
      }
    }
  }
}

// The hosts the `named` interception setting opens: those some rule that
// can match an https URL names, subdomains included.
TEST_F(AdblockTest, NamedHttpsHosts) {
  filter_ptr f = make_filter({
      "||ads.example^",               // whole host: refused, and named
      "||shop.test/ads/",             // a path
      "||cdn.example^$third-party",   // options
      "@@||g.click.example/gampad/",  // an exception
      "news.example,~old.news.example##.sponsored", "|https://secure.example/x",
      "|http://plain.example/x",      // http only: not named
      "||part.exam*",                 // only the start of a name
      "/banner/*",                    // no host
      "/^https:\\/\\/re\\.example/",  // regular expressions name none
  });
  struct row {
    const char *host;
    int named;
  };
  const row rows[] = {
      {"ads.example", 1},
      {"x.ads.example", 1},
      {"shop.test", 1},
      {"SHOP.test.", 1},
      {"cdn.example", 1},
      {"g.click.example", 1},
      {"securepubads.g.click.example", 1},
      {"click.example", 0},
      {"news.example", 1},
      {"old.news.example", 1},
      {"secure.example", 1},
      {"plain.example", 0},
      {"part.example", 0},
      {"re.example", 0},
      {"example", 0},
      {"test", 0},
      {"", 0},
  };
  for (const row &r : rows) EXPECT_EQ(filter_names_https_host(f.get(), r.host), r.named) << r.host;
  EXPECT_EQ(filter_named_https_host_count(f.get()), 6u);
}

TEST_F(AdblockTest, DecisionStates) {
  filter_ptr f = make_filter({"||example.com^"});
  adblock_request r;
  fill_request(&r, {"http://example.com/x"});
  EXPECT_EQ(filter_should_block(f.get(), &r), FILTER_BLOCK);
  EXPECT_EQ(filter_should_block(f.get(), &r), FILTER_ERROR) << "asked again in a final state";
  EXPECT_EQ(r.result, FILTER_BLOCK);

  for (int final_state :
       {FILTER_PASS, FILTER_REDIRECT, FILTER_MODIFY, FILTER_CROSS_DOMAIN, FILTER_SUPER_PASS}) {
    adblock_request q;
    fill_request(&q, {"http://other.com/x"});
    q.result = final_state;
    EXPECT_EQ(filter_should_block(f.get(), &q), FILTER_ERROR) << final_state;
    EXPECT_EQ(q.result, final_state);
  }

  filter_ptr open = make_filter({"||example.com^"}, false);
  adblock_request u;
  fill_request(&u, {"http://example.com/x"});
  EXPECT_EQ(filter_should_block(open.get(), &u), FILTER_ERROR) << "unfinished filter";
  EXPECT_EQ(u.result, FILTER_NEW);

  // The request's flags are restored after each stage.
  filter_ptr g = make_filter({"||x.com^$script"});
  adblock_request s;
  fill_request(&s, {"http://x.com/a.js", "y.com"});
  const uint32_t flags = s.flags;
  EXPECT_EQ(filter_should_block(g.get(), &s), FILTER_DEFER);
  EXPECT_EQ(s.flags, flags);
  EXPECT_EQ(s.file_type, FILE_TYPE_SCRIPT);
  s.flags |= TYPE_SCRIPT;
  EXPECT_EQ(filter_should_block(g.get(), &s), FILTER_BLOCK);
  EXPECT_EQ(s.flags, flags | TYPE_SCRIPT);
  EXPECT_EQ(s.filter, g.get());
}

TEST_F(AdblockTest, InsertsOncePerRule) {
  // '|http://ex*ample.com^' is filed under the prefix key 'ex' and the suffix
  // key 'moc.elpma': both are found for example.com. The keyless rules (last
  // two) substitute as well.
  filter_ptr f = make_filter({
      "|http://ex*ample.com^$s@</head>@<i>1</i></head>@",
      "||example.com^$s@</head>@<i>2</i></head>@",
      "|http://ex*ample.com^$s@</body>@<b>3</b></body>@",
      "|http://ex*ample.com^$s@foo@bar@",
      "ex*ample.com^$s@</head>@<i>5</i></head>@",
      "ex*ample.com^$s@x@y@",
  });
  for (int reference : {0, 1}) {
    f->reference = reference;
    const outcome o = decide(f.get(), {"http://example.com/", "", "", TYPE_TEXT, true});
    EXPECT_EQ(o.response, FILTER_MODIFY);
    EXPECT_EQ(o.head_insert, "<i>1</i><i>2</i><i>5</i>");
    EXPECT_EQ(o.body_insert, "<b>3</b>");
    EXPECT_EQ(o.replace_rules, 2u);
  }
}

// ---- fidelity: a rule does what its line says ----

struct fidelity_case {
  std::vector<std::string> rules;
  request_input request;
  int decision;  // the final one: the response stage's after a defer
  int line;      // the deciding rule's line (0: none)
};

// Decides every case with the indexed matcher and the plain procedure, alone
// and behind enough keyless rules that the indexed matcher files its keyless
// lists by their pieces.
void check_fidelity(const std::vector<fidelity_case> &cases) {
  for (const fidelity_case &c : cases) {
    SCOPED_TRACE(c.rules.front() + " for " + c.request.url);
    for (bool padded : {false, true}) {
      std::vector<std::string> rules = c.rules;
      for (int i = 0; padded && i < 40; i++) {
        rules.push_back("/zqfill" + std::to_string(i) + "q/");
        rules.push_back("/zqopt" + std::to_string(i) + "q/$image");
        rules.push_back("@@/zqok" + std::to_string(i) + "q/$script");
      }
      testing::internal::CaptureStderr();
      filter_ptr f = make_filter(rules);
      testing::internal::GetCapturedStderr();
      for (int reference : {0, 1}) {
        SCOPED_TRACE(std::string(reference ? "plain procedure" : "indexed") +
                     (padded ? ", padded" : ""));
        f->reference = reference;
        const outcome o = decide(f.get(), c.request);
        const int final_decision = o.request == FILTER_DEFER ? o.response : o.request;
        EXPECT_EQ(std::string(filter_decision_name(final_decision)),
                  filter_decision_name(c.decision));
        EXPECT_EQ(o.line, c.line);
      }
    }
  }
}

constexpr uint32_t CONTENT_SCRIPT = TYPE_SCRIPT | TYPE_TEXT;
constexpr uint32_t IMAGE = TYPE_IMAGE;

// Keys only where every host a rule can match holds them at that place.
TEST_F(AdblockTest, FidelityKeysKeepRulesReachable) {
  check_fidelity({
      {{"_300x250_"}, {"http://x.example/img/b_300x250_.png"}, FILTER_BLOCK, 1},
      {{"-468x60."}, {"http://imagetwist.com/banner/ImageTwist-468x60.png"}, FILTER_BLOCK, 1},
      {{".adriver.$script"},
       {"http://ssp.adriver.ru/x.js", "", "", CONTENT_SCRIPT},
       FILTER_BLOCK,
       1},
      {{"||adservice.google."}, {"http://adservice.google.de/adsid/x.js"}, FILTER_BLOCK, 1},
      {{"||cloudfront.net*/sp.js|"},
       {"http://d1fc8wv8zag5ca.cloudfront.net/2.9.0/sp.js"},
       FILTER_BLOCK,
       1},
      {{"/banner/*$image,domain=site.example"},
       {"http://cdn.other.example/banner/a.gif", "site.example", "", IMAGE},
       FILTER_BLOCK,
       1},
      {{"@@/banner/*$image,domain=site.example", "/banner/*$image"},
       {"http://cdn.other.example/banner/a.gif", "site.example", "", IMAGE},
       FILTER_PASS,
       1},
      // A port is no part of the host the keys are looked up by.
      {{"||example.com^"}, {"http://www.example.com:8080/x"}, FILTER_BLOCK, 1},
      {{"||example.com:8080^"}, {"http://example.com:8080/x"}, FILTER_BLOCK, 1},
      {{"||example.com:8080^"}, {"http://example.com:9090/x"}, FILTER_PASS, 0},
      {{"|http://ex*.com:8080/"}, {"http://example.com:8080/x"}, FILTER_BLOCK, 1},
      // What keys found before, they still find.
      {{"||example.com^"}, {"http://www.example.com/"}, FILTER_BLOCK, 1},
      {{"||example.com^"}, {"http://badexample.com/"}, FILTER_PASS, 0},
      {{"|http://ad*.example.com/"}, {"http://ads.example.com/x"}, FILTER_BLOCK, 1},
      {{"|http://ad*.example.com/"}, {"http://x.ads.example.com/x"}, FILTER_PASS, 0},
      {{"||ad*.example.com^"}, {"http://x.ads.example.com/x"}, FILTER_BLOCK, 1},
      {{"||example.com^$domain=site.example"},
       {"http://example.com/x", "site.example"},
       FILTER_BLOCK,
       1},
      {{"||example.com^$domain=site.example"},
       {"http://example.com/x", "other.example"},
       FILTER_PASS,
       0},
  });
}

// Unanchored patterns, and regular expressions that do not begin with their
// scheme, see the whole URL; anchored ones the URL without its scheme.
TEST_F(AdblockTest, FidelityUnanchoredRulesSeeTheWholeUrl) {
  check_fidelity({
      {{"://ads."}, {"http://ads.example.com/x"}, FILTER_BLOCK, 1},
      {{"://ads."}, {"http://www.example.com/ads.html"}, FILTER_PASS, 0},
      {{"/adserver."}, {"http://adserver.example/x"}, FILTER_BLOCK, 1},
      {{"/^https?:\\/\\/ads\\./"}, {"http://ads.example/a.js"}, FILTER_BLOCK, 1},
      {{"/^https?:\\/\\/ads\\./"}, {"http://www.example/ads.js"}, FILTER_PASS, 0},
      {{"/^https?:\\/\\/ads\\./$script"},
       {"http://ads.example/a.js", "", "", CONTENT_SCRIPT},
       FILTER_BLOCK,
       1},
      {{"@@://ads.$script", "||ads.example^$script"},
       {"http://ads.example/a.js", "", "", CONTENT_SCRIPT},
       FILTER_PASS,
       1},
      {{"/^https:\\/\\/ads\\./"}, {"https://ads.example/a.js"}, FILTER_BLOCK, 1},
      // The scheme the design strips, and the anchored rules, stay as they were.
      {{"/^http:\\/\\/x\\.example\\//"}, {"http://x.example/a"}, FILTER_BLOCK, 1},
      {{"|http://example.com/ad"}, {"http://example.com/ad"}, FILTER_BLOCK, 1},
      {{"http://example.com/ad"}, {"http://example.com/ad"}, FILTER_BLOCK, 1},
      {{"||example.com/ad"}, {"http://www.example.com/ad"}, FILTER_BLOCK, 1},
      {{"/banner/*"}, {"http://x.example/banner/a.gif"}, FILTER_BLOCK, 1},
  });
}

// URL expressions ignore case, unless the rule says "match-case".
TEST_F(AdblockTest, FidelityCaseIsIgnoredUnlessMatchCase) {
  check_fidelity({
      {{"/logclick.js"}, {"http://adrequisitor-af.lp.uol.com.br/logClick.js"}, FILTER_BLOCK, 1},
      {{"/BANNER/"}, {"http://x.example/banner/a.gif"}, FILTER_BLOCK, 1},
      {{"/banner/*/Ad*.GIF"}, {"http://x.example/banner/1/ad2.gif"}, FILTER_BLOCK, 1},
      {{"||Example.com/Ads^"}, {"http://www.EXAMPLE.com/ads/x"}, FILTER_BLOCK, 1},
      {{"|http://ads.EXAMPLE/x|"}, {"http://ADS.example/X"}, FILTER_BLOCK, 1},
      {{"/\\/Ads[0-9]\\.js/"}, {"http://x.example/ads1.js"}, FILTER_BLOCK, 1},
      {{"@@/logclick.js", "||uol.com.br^"}, {"http://lp.uol.com.br/LOGCLICK.JS"}, FILTER_PASS, 1},
      {{"/LogClick.js$match-case"}, {"http://x.example/logclick.js"}, FILTER_PASS, 0},
      {{"/LogClick.js$match-case"}, {"http://x.example/LogClick.js"}, FILTER_BLOCK, 1},
      {{"/\\/Ads[0-9]\\.js/$match-case"}, {"http://x.example/ads1.js"}, FILTER_PASS, 0},
      {{"/\\/Ads[0-9]\\.js/$match-case"}, {"http://x.example/Ads1.js"}, FILTER_BLOCK, 1},
      {{"/Banner/$match-case,image"},
       {"http://x.example/banner/a.gif", "", "", IMAGE},
       FILTER_PASS,
       0},
      {{"/Banner/$match-case,image"},
       {"http://x.example/Banner/a.gif", "", "", IMAGE},
       FILTER_BLOCK,
       1},
  });
}

// "^" is one separator character or the end of the URL, never nothing.
TEST_F(AdblockTest, FidelitySeparatorIsOneCharacterOrTheEnd) {
  check_fidelity({
      {{"||example.com/beacon^"}, {"http://example.com/beaconconfigs/"}, FILTER_PASS, 0},
      {{"||example.com/beacon^"}, {"http://example.com/beacon/x"}, FILTER_BLOCK, 1},
      {{"||example.com/beacon^"}, {"http://example.com/beacon"}, FILTER_BLOCK, 1},
      {{"||example.com/beacon^"}, {"http://example.com/beacon?x=1"}, FILTER_BLOCK, 1},
      {{"||ads.example^"}, {"http://ads.example.net/"}, FILTER_PASS, 0},
      {{"||ads.example^"}, {"http://ads.example/"}, FILTER_BLOCK, 1},
      {{"/ad^banner"}, {"http://x.example/ad/banner"}, FILTER_BLOCK, 1},
      {{"/ad^banner"}, {"http://x.example/adbanner"}, FILTER_PASS, 0},
      {{"/ad^^x"}, {"http://x.example/ad/?x"}, FILTER_BLOCK, 1},
      {{"/ad^^x"}, {"http://x.example/ad/x"}, FILTER_PASS, 0},
      {{"/ad^*x"}, {"http://x.example/ad/yx"}, FILTER_BLOCK, 1},
      {{"/ad^|"}, {"http://x.example/ad"}, FILTER_BLOCK, 1},
      {{"/ad^|"}, {"http://x.example/ad/"}, FILTER_BLOCK, 1},
      {{"/ad^|"}, {"http://x.example/ad/x"}, FILTER_PASS, 0},
  });
}

// Party is a condition of its own, ANDed with the types; a negated type
// excludes that type and widens nothing.
TEST_F(AdblockTest, FidelityOptionsNarrowRules) {
  const std::string url = "http://ads.example/a";
  const request_input third_image(url, "site.example", "", IMAGE);
  const request_input third_script(url, "site.example", "", CONTENT_SCRIPT);
  const request_input third_other(url, "site.example", "", 0);
  const request_input first_script(url, "ads.example", "", CONTENT_SCRIPT);
  const request_input first_image(url, "ads.example", "", IMAGE);
  check_fidelity({
      {{"||ads.example^$script,third-party"}, third_script, FILTER_BLOCK, 1},
      {{"||ads.example^$script,third-party"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$script,third-party"}, first_script, FILTER_PASS, 0},
      {{"||ads.example^$script,~third-party"}, first_script, FILTER_BLOCK, 1},
      {{"||ads.example^$script,~third-party"}, third_script, FILTER_PASS, 0},
      {{"||ads.example^$script,~third-party"}, first_image, FILTER_PASS, 0},
      {{"||ads.example^$~third-party"}, first_image, FILTER_BLOCK, 1},
      {{"||ads.example^$~third-party"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$third-party"}, third_other, FILTER_BLOCK, 1},
      {{"||ads.example^$third-party"}, first_image, FILTER_PASS, 0},
      {{"||ads.example^$~image"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$~image"}, third_script, FILTER_BLOCK, 1},
      {{"||ads.example^$~image"}, third_other, FILTER_BLOCK, 1},
      {{"||ads.example^$~image,~script"}, third_script, FILTER_PASS, 0},
      {{"||ads.example^$~image,third-party"}, first_script, FILTER_PASS, 0},
      {{"||ads.example^$image,script,~script"}, third_script, FILTER_PASS, 0},
      {{"||ads.example^$image,script,~script"}, third_image, FILTER_BLOCK, 1},
      {{"||ads.example^$image,~image"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$image,~image"}, third_other, FILTER_PASS, 0},
      {{"@@||ads.example^$~script", "||ads.example^$image,script"}, third_image, FILTER_PASS, 1},
      {{"@@||ads.example^$~script", "||ads.example^$image,script"}, third_script, FILTER_BLOCK, 2},
      {{"@@||ads.example^$~third-party", "||ads.example^$image"}, third_image, FILTER_BLOCK, 2},
      {{"@@||ads.example^$~third-party", "||ads.example^$image"}, first_image, FILTER_PASS, 1},
  });
}

// An option the engine cannot honour drops the rule; options that only say
// how to block are dropped from it; the common aliases are known.
TEST_F(AdblockTest, FidelityUnknownOptionsDropTheRule) {
  const std::string url = "http://ads.example/a";
  const request_input third_image(url, "site.example", "", IMAGE);
  const request_input first_image(url, "ads.example", "", IMAGE);
  const request_input third_css(url, "site.example", "", TYPE_STYLESHEET | TYPE_TEXT);
  check_fidelity({
      {{"||google.com/recaptcha/$csp=script-src 'none'"},
       {"http://www.google.com/recaptcha/api.js", "site.example", "", CONTENT_SCRIPT},
       FILTER_PASS,
       0},
      {{"||ads.example^$ping"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$websocket"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$~websocket"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$~ping"}, third_image, FILTER_PASS, 0},
      // A type the proxy cannot tell leaves the rest of its list.
      {{"/client_204?$image,other,ping,script"},
       {"http://www.google.example/client_204?x", "site.example", "", IMAGE},
       FILTER_BLOCK,
       1},
      {{"||ads.example^$ping,third-party"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$badfilter"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$method=post"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$rewrite=abp-resource:blank-js"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$image,removeparam=x"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$important"}, third_image, FILTER_BLOCK, 1},
      {{"||ads.example^$redirect=noopjs"}, third_image, FILTER_BLOCK, 1},
      {{"||ads.example^$image,redirect=1x1.gif,important"}, third_image, FILTER_BLOCK, 1},
      {{"||ads.example^$css"}, third_css, FILTER_BLOCK, 1},
      {{"||ads.example^$css"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$3p"}, third_image, FILTER_BLOCK, 1},
      {{"||ads.example^$3p"}, first_image, FILTER_PASS, 0},
      {{"||ads.example^$1p"}, first_image, FILTER_BLOCK, 1},
      {{"||ads.example^$1p"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$~1p"}, third_image, FILTER_BLOCK, 1},
      {{"||ads.example^$first-party"}, third_image, FILTER_PASS, 0},
      {{"||ads.example^$image,match-case"}, third_image, FILTER_BLOCK, 1},
      // A regular expression's own "$" begins no options.
      {{"/^https?:\\/\\/ads\\.example\\/[a-z]$/$image"}, third_image, FILTER_BLOCK, 1},
      {{"/^https?:\\/\\/ads\\.example\\/[a-z]$/"}, third_image, FILTER_BLOCK, 1},
      {{"/^https?:\\/\\/ads\\.example\\/[a-z]$/$script"}, third_image, FILTER_PASS, 0},
      // Element-hiding exceptions lift no block.
      {{"||ads.example^$image", "@@||ads.example^$generichide"}, third_image, FILTER_BLOCK, 1},
      {{"||ads.example^$image", "@@||ads.example^$elemhide"}, third_image, FILTER_BLOCK, 1},
      {{"||ads.example^$image", "@@||ads.example^$image"}, third_image, FILTER_PASS, 2},
  });
  // One message names the file and the line.
  filter_ptr f(adblock_filter_create());
  adblock_filter_begin_file(f.get(), "lists/extra.txt");
  ks_string line("||ads.example^$csp=x,image");
  testing::internal::CaptureStderr();
  EXPECT_EQ(adblock_filter_add_line(f.get(), &line, 7), FILTER_LINE_REJECTED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lists/extra.txt: rule line=7 not support option 'csp=x'\n");
  EXPECT_EQ(adblock_filter_rule_count(f.get()), 0);
}

// At request time, a plain rule's block first meets the exceptions whose
// conditions are known then; one that applies leaves the decision to the
// response stage.
TEST_F(AdblockTest, FidelityExceptionsDecidedAtRequestTime) {
  const std::string gtm = "http://www.googletagmanager.com/gtm.js";
  const std::string block = "||googletagmanager.com^";
  check_fidelity({
      {{block, "@@||googletagmanager.com/gtm.js$domain=site.example"},
       {gtm, "site.example", "", CONTENT_SCRIPT},
       FILTER_PASS,
       2},
      {{block, "@@||googletagmanager.com/gtm.js$domain=site.example"},
       {gtm, "other.example", "", CONTENT_SCRIPT},
       FILTER_BLOCK,
       1},
      {{block, "@@||googletagmanager.com/gtm.js$domain=~other.example"},
       {gtm, "site.example", "", CONTENT_SCRIPT},
       FILTER_PASS,
       2},
      // A type is known before the response only from the URL's extension.
      {{block, "@@||googletagmanager.com/gtm.js$script,domain=site.example"},
       {gtm, "site.example", "", CONTENT_SCRIPT},
       FILTER_PASS,
       2},
      {{block, "@@||googletagmanager.com/gtm.js$image,domain=site.example"},
       {gtm, "site.example", "", CONTENT_SCRIPT},
       FILTER_BLOCK,
       1},
      {{block, "@@||googletagmanager.com/gtm$script,domain=site.example"},
       {"http://www.googletagmanager.com/gtm?id=1", "site.example", "", CONTENT_SCRIPT},
       FILTER_BLOCK,
       1},
      {{block, "@@||googletagmanager.com/gtm$~image,domain=site.example"},
       {"http://www.googletagmanager.com/gtm?id=1", "site.example", "", CONTENT_SCRIPT},
       FILTER_BLOCK,
       1},
      {{"||ads.example^", "@@||ads.example^$~third-party"},
       {"http://ads.example/a", "ads.example", "", IMAGE},
       FILTER_PASS,
       2},
      {{"||ads.example^", "@@||ads.example^$~third-party"},
       {"http://ads.example/a", "site.example", "", IMAGE},
       FILTER_BLOCK,
       1},
      {{"||ads.example^", "@@||ads.example^$third-party,domain=site.example"},
       {"http://ads.example/a", "site.example", "", IMAGE},
       FILTER_PASS,
       2},
      // The response stage decides as it does for any deferred request.
      {{"||ads.example^", "@@||ads.example^$domain=site.example", "||ads.example^$image"},
       {"http://ads.example/a", "site.example", "", IMAGE},
       FILTER_PASS,
       2},
      {{"||ads.example^", "@@||other.example^$domain=site.example"},
       {"http://ads.example/a", "site.example", "", IMAGE},
       FILTER_BLOCK,
       1},
  });
}

// ---- element hiding ----

std::string hide(const std::string &selectors) { return selectors + std::string(CSS_HIDE_RULE); }

TEST_F(AdblockTest, GenericSheet) {
  EXPECT_EQ(text_of(make_filter({"##.a", "##.b", "##.c"})->css), hide(".a,.b,.c"));
  EXPECT_EQ(text_of(make_filter({"##", "##  ", "##.a"})->css), hide(".a"))
      << "blank selectors are not taken";

  std::vector<std::string> many;
  for (int i = 0; i < 201; i++) many.push_back("##.s" + std::to_string(i));
  filter_ptr f = make_filter(many);
  EXPECT_EQ(f->generic_count, 200);
  EXPECT_NE(text_of(f->css).find(".s199{"), std::string::npos);
  EXPECT_EQ(text_of(f->css).find(".s200"), std::string::npos);

  const std::string a(1500, 'a'), b(600, 'b'), big(3000, 'c');
  EXPECT_EQ(text_of(make_filter({"##" + a, "##" + b})->css), hide(a) + hide(b));
  EXPECT_EQ(text_of(make_filter({"##.x", "##" + big, "##.y"})->css),
            hide(".x") + hide(big) + hide(".y"));
}

TEST_F(AdblockTest, PageSheet) {
  struct case_ {
    std::vector<std::string> rules;
    std::string url;
    std::string css;
  };
  const std::string big(3000, 'd');
  const case_ cases[] = {
      {{"example.com##.ad"}, "http://example.com/", hide(".ad")},
      {{"example.com##.ad"}, "http://www.example.com/", hide(".ad")},
      {{"example.com##.ad"}, "http://badexample.com/", ""},
      {{"example.com##.ad"}, "http://example.com.evil.net/", ""},
      {{"example.com##.ad"}, "http://example.com:8080/", hide(".ad")},  // the port is no part
      {{"|http://example.com##.ad"}, "http://example.com/", hide(".ad")},
      {{"|http://example.com##.ad"}, "http://www.example.com/", ""},
      {{"@@example.com##.ad"}, "http://example.com/", hide(".ad")},
      {{"example.com#@#.ad"}, "http://example.com/", ""},
      {{"Example.com##.ad"}, "http://example.com/", ""},
      // Keys equal but for case are buckets side by side; each holds its own domain.
      {{"Example.com##.a", "example.com##.b", "EXAMPLE.com##.c"},
       "http://example.com/",
       hide(".b")},
      // The rules of one line share their selector.
      {{"a.com,example.com,b.com##.x", "example.com##.y"}, "http://example.com/", hide(".x,.y")},
      {{"example.com##.a", "news.example.com##.b", "www.news.example.com##.c"},
       "http://www.news.example.com/",
       hide(".a,.b,.c")},
      {{"example.com##" + big},
       "http://example.com/",
       " " + big + " " + std::string(CSS_HIDE_RULE)},
      {{"example.com##.ad"}, "https://www.example.com/", hide(".ad")},
      {{"|http://example.com##.ad"}, "https://example.com/", ""},
      {{"https://example.com##.ad"}, "http://example.com/", ""},
      {{"https://example.com##.ad"}, "https://example.com/", hide(".ad")},
      {{"localhost##.ad"}, "http://localhost/", ""},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.rules.front() + " " + c.url);
    filter_ptr f = make_filter(c.rules);
    adblock_request r;
    fill_request(&r, {c.url});
    request_css_build(f.get(), &r);
    EXPECT_EQ(text_of(r.css), c.css);
  }
}

// ---- page rewriting ----

struct page_fixture {
  filter_ptr filter;
  adblock_request request;

  page_fixture(const std::vector<std::string> &rules,
               const std::string &url = "http://example.com/")
      : filter(make_filter(rules)) {
    fill_request(&request, {url});
    EXPECT_EQ(filter_should_block(filter.get(), &request), FILTER_DEFER);
    request.flags |= TYPE_TEXT;
    request.is_html = 1;
    (void)filter_should_block(filter.get(), &request);
  }
  std::pair<int, std::string> rewrite(const std::string &body) {
    ks_string in(body), out;
    const int r = adblock_rule_replace(&request, &in, &out);
    return {r, text_of(out)};
  }
};

TEST_F(AdblockTest, RewriteStyleElement) {
  const std::string open = "\n<style type=\"text/css\">\n", close = "\n</style>\n";
  {
    page_fixture p({"example.com##.ad"});
    EXPECT_EQ(p.request.result, FILTER_MODIFY);
    EXPECT_EQ(p.rewrite("<html><head></head><body></body></html>"),
              std::make_pair(1,
                             "<html><head>\n<style type=\"text/css\">\n.ad{ display: none "
                             "!important; disiplay: none }\n\n</style>\n</head><body></body>"
                             "</html>"s));
    EXPECT_EQ(p.rewrite("<HEAD></HEAD>x"),
              std::make_pair(1, "<HEAD>" + open + hide(".ad") + close + "</HEAD>x"));
    const std::string late = std::string(0x20000, ' ') + "</head>";
    EXPECT_EQ(p.rewrite(late), std::make_pair(0, late)) << "</head> beyond the scan limit";
    const std::string nul = "a"s + '\0' + "</head>";
    EXPECT_EQ(p.rewrite(nul), std::make_pair(0, nul)) << "the scan stops at a zero byte";
  }
  {
    page_fixture p({"##.g", "example.com##.ad", "||example.com^$s@</head>@<s></head>@",
                    "||example.com^$s@</body>@<b></body>@"});
    EXPECT_EQ(p.rewrite("<head></head><p></BODY>"),
              std::make_pair(1, "<head>" + open + hide(".g") + hide(".ad") + close + "<s>" +
                                    "</head><p><b></BODY>"));
    EXPECT_EQ(p.rewrite("<head></head><p>"),
              std::make_pair(
                  1, "<head>" + open + hide(".g") + hide(".ad") + close + "<s>" + "</head><p>"))
        << "without </body> the body insert is dropped";
  }
  {
    page_fixture p({"||example.com^$s@</body>@<b></body>@"});
    EXPECT_EQ(p.rewrite("<head></head><body></body>"),
              std::make_pair(1, "<head>" + open + close + "</head><body><b></body>"));
  }
  {
    testing::internal::CaptureStdout();
    page_fixture p({"example.com##.ad"});
    ks_string empty, out("kept");
    EXPECT_EQ(adblock_rule_replace(&p.request, &empty, &out), 0);
    EXPECT_EQ(text_of(out), "kept");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARN adblock_rule_replace#1: body_len=0\n");
  }
}

TEST_F(AdblockTest, RewriteSubstitutions) {
  {
    page_fixture p({"||example.com^$s@a@b@", "||example.com^$s@b@c@"});
    EXPECT_EQ(p.rewrite("a"), std::make_pair(1, "c"s));
    EXPECT_EQ(p.rewrite("<p>xyz</p>"), std::make_pair(1, "<p>xyz</p>"s));
  }
  {
    page_fixture p({"||example.com^$s@<div class=\"ad\">*</div>@<!--*-->@"});
    EXPECT_EQ(p.rewrite("<div class=\"ad\">buy</div>\n<div class=\"ad\">x\ny</div>"),
              std::make_pair(1, "<!--buy-->\n<!--x\ny-->"s));
  }
  {
    page_fixture p({"||example.com^$s@a*b*c@[*|*]@", "||example.com^$s@x?z@Q@"});
    EXPECT_EQ(p.rewrite("a1b2c xyz"), std::make_pair(1, "[1|2] Q"s));
  }
  {
    // Three rules: the last result ends in `out` whichever buffer it was built in.
    page_fixture p({"||example.com^$s@a@b@", "||example.com^$s@b@c@", "||example.com^$s@c@d@"});
    EXPECT_EQ(p.rewrite("abc"), std::make_pair(1, "ddd"s));
  }
  {
    page_fixture p({"example.com##.ad", "||example.com^$s@x@y@"});
    EXPECT_EQ(p.rewrite("x"), std::make_pair(1, "y"s)) << "no </head>: substitutions only";
  }
  {
    // The first of two rules fails on the depth limit: the body is sent unchanged.
    page_fixture p({"||example.com^$s@/(a|b)*c/@x@", "||example.com^$s@a@z@"});
    const std::string body = std::string(300, 'a') + "dc";
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.rewrite(body), std::make_pair(0, body));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("replace error line="),
              std::string::npos);
  }
}

// Runaway substitutions over a big page: one attempt past the match limit,
// or attempts each within it but together past the response's budget, leave
// the page as it came and say so.
TEST_F(AdblockTest, RewriteWorkIsBounded) {
  std::string page = "<html><head></head><body>\n";
  while (page.size() < 1000000) page += "<p>filler filler filler filler filler</p>\n";
  page += "Q";  // what the second pattern looks for, out of reach of nearly every attempt
  const char *rules[] = {
      // Each attempt may scan to the end of the page.
      "||example.com^$s@/<p>.*</q>/@X@",
      // Each attempt stays within 60,000 steps; 25,000 of them do not.
      "||example.com^$s@/<p>.{0,60000}Q/@X@",
  };
  for (const char *rule : rules) {
    SCOPED_TRACE(rule);
    page_fixture p({rule, "||example.com^$s@filler@F@"});
    testing::internal::CaptureStdout();
    const auto [ran, out] = p.rewrite(page);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(out == page) << "the page goes out unchanged";
    EXPECT_TRUE(log.find("page sent unchanged") != std::string::npos ||
                log.find("text left unchanged") != std::string::npos)
        << log;
  }
  // A budgeted pattern still substitutes as before.
  page_fixture ok({"||example.com^$s@filler@F@"});
  EXPECT_EQ(ok.rewrite("<p>filler</p>"), std::make_pair(1, "<p>F</p>"s));
}

// ---- pre-checks against PCRE2 ----

// The pre-check of a subject, which it sees lower-cased, as a request's.
quick_result quick_on(const quick_pattern &q, std::string_view text) {
  std::string lower(text);
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  quick_subject s;
  s.s = lower.data();
  s.n = lower.size();
  s.newline = lower.find('\n') != std::string::npos;
  return quick_check(q, s);
}

// Every wildcard pattern over a small alphabet, against random subjects: the
// pre-check says "cannot match" exactly when the expression does not match.
TEST_F(AdblockTest, QuickMatchAgreesWithExpressions) {
  std::mt19937 rng(20240611);
  const std::string pattern_chars = "abB./-^*|%";
  const std::string subject_chars = "abAB./-%_:?|";
  const char *prefixes[] = {"", "|", "||", "http://", "|http://", "||http://"};
  int positives = 0, sure = 0, literal_positives = 0;
  for (int i = 0; i < 30000; i++) {
    std::string text = prefixes[rng() % 6];
    const size_t n = 1 + rng() % 7;
    for (size_t k = 0; k < n; k++) text += pattern_chars[rng() % pattern_chars.size()];
    if (text.size() < 2) continue;
    const url_translation tr = translate_url_pattern(text);
    if (tr.flags & RULE_REGEX) continue;
    quick_pattern q;
    quick_pattern_build(&q, text, tr);
    ASSERT_EQ(q.kind, QUICK_WILDCARD);
    int code = 0;
    size_t offset = 0;
    pcre2_code_ptr re = re_compile(tr.regex, RE_UNGREEDY | RE_CASELESS, &code, &offset);
    ASSERT_NE(re, nullptr) << tr.regex;
    for (int j = 0; j < 8; j++) {
      std::string s;
      const size_t len = 1 + rng() % 14;
      for (size_t k = 0; k < len; k++) s += subject_chars[rng() % subject_chars.size()];
      const bool expected =
          re_is_match(re.get(), s.data(), static_cast<int>(s.size()), 0, RE_SOURCE_RULE) > 0;
      positives += expected;
      literal_positives += expected && q.literal;
      const quick_result got = quick_on(q, s);
      ASSERT_EQ(got != QUICK_NO, expected)
          << "pattern " << text << " regex " << tr.regex << " subject " << s;
      ASSERT_TRUE(got != QUICK_YES || expected) << text << " on " << s;
      sure += got == QUICK_YES;
    }
  }
  EXPECT_GT(positives, 10000);
  EXPECT_GT(literal_positives, 1000) << "bodies of one literal take a walk of their own";
  EXPECT_GT(sure, positives / 2) << "most matches need no confirmation";
}

// The shapes the pre-check answers for the expression (QUICK_YES) against
// the subjects that stress PCRE2's limits most: long ones, many dots, near
// matches at every position. The expression must find every such match; and
// just past the bound on dots, the depth limit already bites.
TEST_F(AdblockTest, SureShapesStayWithinPcreLimits) {
  std::mt19937 rng(99);
  const std::string chars = "ab.-";
  const char *prefixes[] = {"", "||", "|http://"};
  int checked = 0;
  for (int i = 0; i < 3000; i++) {
    std::string body;
    const size_t n = 1 + rng() % QUICK_SURE_MAX_BODY;
    int seps = 0;
    for (size_t k = 0; k < n; k++) {
      const bool sep = seps < static_cast<int>(QUICK_SURE_MAX_SEPARATORS) && rng() % 8 == 0;
      seps += sep;
      body += sep ? '^' : chars[rng() % chars.size()];
    }
    const int anchor = static_cast<int>(rng() % 3);
    const bool end = rng() % 4 == 0;
    const std::string text = prefixes[anchor] + body + (end ? "|" : "");
    if (text.size() < 2 || (text.front() == '/' && text.back() == '/')) continue;
    const url_translation tr = translate_url_pattern(text);
    quick_pattern q;
    quick_pattern_build(&q, text, tr);
    ASSERT_EQ(q.sure, 1) << text;
    int code = 0;
    size_t offset = 0;
    pcre2_code_ptr re = re_compile(tr.regex, RE_UNGREEDY, &code, &offset);
    ASSERT_NE(re, nullptr);
    // A subject made of the body's own characters, QUICK_SURE_MAX_DOTS dots
    // spread over it, and a copy of the body (separators as '/').
    std::string s;
    std::string match = body;
    for (char &c : match) {
      if (c == '^') c = '/';
    }
    const size_t length = QUICK_SURE_MAX_SUBJECT - match.size() - (rng() % 2 ? 0 : 500);
    int dots = static_cast<int>(std::count(match.begin(), match.end(), '.'));
    while (s.size() < length) {
      char c = "ab-"[rng() % 3];
      if (dots < QUICK_SURE_MAX_DOTS && rng() % 20 == 0) {
        c = '.';
        dots++;
      }
      s += c;
    }
    // Start-anchored patterns match at the start (and are the whole subject
    // when also end-anchored); the others at the end.
    if (anchor == 2) {
      s = end ? match : match + s;
    } else {
      if (anchor == 1) s += "a.";  // a label boundary for the domain anchor
      s += match;
    }
    if (std::count(s.begin(), s.end(), '.') > QUICK_SURE_MAX_DOTS) continue;
    if (quick_on(q, s) != QUICK_YES) continue;
    ASSERT_GT(re_is_match(re.get(), s.data(), static_cast<int>(s.size()), 0, RE_SOURCE_RULE), 0)
        << text << " on a subject of " << s.size();
    checked++;
  }
  EXPECT_GT(checked, 1500);

  // 61 labels in front of the match exceed the depth limit: no match, and the
  // pre-check (more dots than it vouches for) leaves the decision to PCRE2.
  std::string labels;
  for (int i = 0; i < 61; i++) labels += "a.";
  const url_translation tr = translate_url_pattern("||q^");
  quick_pattern q;
  quick_pattern_build(&q, "||q^", tr);
  const std::string subject = labels + "q/";
  pcre2_code_ptr re = re_compile(tr.regex, RE_UNGREEDY, nullptr, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(
      re_is_match(re.get(), subject.data(), static_cast<int>(subject.size()), 0, RE_SOURCE_RULE),
      0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Matching warn"), std::string::npos);
  EXPECT_EQ(quick_on(q, subject), QUICK_MAYBE);
}

TEST_F(AdblockTest, RegexRequiredLiterals) {
  struct case_ {
    std::string regex;
    bool usable;
    std::vector<std::string> literals;
  };
  const case_ cases[] = {
      {"^ads\\.", true, {"ads."}},
      {"ab+c", true, {"ab", "c"}},
      {"abc?d", true, {"ab", "d"}},
      {"ab*", true, {"a"}},
      {"x{0,2}yz{2}w", true, {"yz", "w"}},
      {"a{b", true, {"a{b"}},
      {"(?:www\\.)?example\\.com\\/[a-z]+\\d", true, {"example.com/"}},
      {"https?:\\/\\/", true, {"http", "://"}},
      {"[^/]+\\/ad(s|v)\\/", true, {"/ad", "/"}},
      {"a|b", false, {}},
      {"(?i)abc", false, {}},
      {"\\x41bc", false, {}},
      {"(*UTF)abc", false, {}},
      {"a(b", false, {}},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.regex);
    std::string packed;
    ASSERT_EQ(regex_required_literals(c.regex, &packed), c.usable);
    if (!c.usable) continue;
    quick_pattern q;
    url_translation tr;
    tr.flags = RULE_REGEX;
    tr.regex = c.regex;
    quick_pattern_build(&q, "", tr);
    std::vector<std::string> got;
    quick_for_each_literal(q, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.literals);
  }
}

// ---- the indexed matcher against the plain procedure ----

struct full_outcome {
  int request = FILTER_NEW;
  int response = FILTER_NEW;
  int line = 0;
  uint32_t match_flags = 0;
  std::string replaced, css, head, body;
  std::vector<int> replace_lines;

  bool operator==(const full_outcome &) const = default;
};

std::string describe(const full_outcome &o) {
  std::string d = std::string(filter_decision_name(o.request)) + "/" +
                  filter_decision_name(o.response) + " line=" + std::to_string(o.line) +
                  " flags=" + std::to_string(o.match_flags) + " replaced=" + o.replaced +
                  " css=" + o.css + " head=" + o.head + " body=" + o.body + " replace=";
  for (int l : o.replace_lines) d += std::to_string(l) + ",";
  return d;
}

// One request as the proxy builds it: URL, referer URL, user agent, content
// type (null: none).
struct proxy_request {
  std::string url, referer, agent;
  const char *content_type;
};

full_outcome decide_as_proxy(adblock_filter *filter, const proxy_request &p, int reference) {
  filter->reference = reference;
  full_outcome o;
  std::string_view rest(p.url);
  const bool https = rest.substr(0, 8) == "https://";
  rest.remove_prefix(https ? 8 : 7);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, end);
  const std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  adblock_request r;
  http_fill_filter_request(&r, https, host, target, p.agent, p.referer);
  o.request = filter_should_block(filter, &r);
  if (o.request == FILTER_DEFER) {
    http_classify_content_type(&r, p.content_type);
    o.response = filter_should_block(filter, &r);
  }
  o.line = r.line;
  o.match_flags = r.match_flags;
  o.replaced = text_of(r.replaced);
  o.css = text_of(r.css);
  o.head = text_of(r.head_insert);
  o.body = text_of(r.body_insert);
  for (const adblock_rule *rule : r.replace_rules) o.replace_lines.push_back(rule->line_no);
  adblock_request_release(&r);
  filter->reference = 0;
  return o;
}

// Rules that exercise what the index treats specially: keys equal but for
// case, keys of every length down to the empty one, rules under several keys,
// keyless rules with and without a usable literal, separators, end anchors,
// regular expressions with and without literals, options, inserts, and the
// hosts' element-hiding rules.
const std::vector<std::string> TRICKY_RULES = {
    "||example.com^",
    "||Example.com^$script",
    "||EXAMPLE.COM/ads/",
    "@@||example.com/ok^",
    "||ads.example.com^",
    "ex*ample.com/x",
    "*.example.com/track",
    "||x.y.z.example.com^",
    "||example.com^$domain=a.com|~b.a.com",
    "||example.com/dom$domain=|~c.com",
    "http://$domain=example.org",
    // Keyless, by the pages they are for: only some, all but some, both.
    "/dom$domain=a.com|c.com",
    "/sec$domain=~c.com",
    "/x$image,domain=b.a.com|~a.com",
    "/banner/*",
    "/ad.",
    "-ad-",
    "&ad=",
    "?q=ads",
    "^ads^",
    "*/pixel.gif|",
    "|http://example.net/start",
    "|http://example.net/*.js|",
    ".com/ads/",
    "/^https?:\\/\\/[a-z]+\\.tracker\\./",
    "/(a|b)+x\\.js/",
    "/\\/ad[0-9]{2,}\\.png/",
    "/a.b|c.d/",
    "@@/banner/ok",
    "@@||example.net^$script",
    "/ads/$image,third-party",
    "/ads/$~image",
    "/spy.js$agent=Android",
    "/spy2.js$agent=~MSIE",
    "||example.org^$s@foo@bar@",
    "||example.org^$s@</head>@<i>x</i></head>@",
    "ex*ample.org^$s@</head>@<i>y</i></head>@",
    "||example.org^$s@</body>@<b>z</b></body>@",
    "||example.org^$r@/old/*@/new/*@",
    "example.org/crossdomain.xml$c",
    "example.com##.ad",
    "www.example.com##.www",
    "|http://example.com##.exact",
    "Example.com##.case",
    "ample.com##.part",
    "##.generic",
    "@@@@||super.example.com^",
    "||a|b^",
    "||example.com:8080^",
    "||m^",
    "||e.com^$domain=|",
    "||https://example.com/sec",
    "|https://secure.example.com/",
    "/^https:\\/\\/ads\\./",
};

// Compares both procedures on every request; returns the decisions and lines seen.
void compare_procedures(adblock_filter *filter, const std::vector<proxy_request> &requests,
                        std::set<std::string> *outcomes, std::set<int> *lines) {
  for (const proxy_request &p : requests) {
    SCOPED_TRACE(p.url + " referer=" + p.referer + " agent=" + p.agent +
                 " type=" + (p.content_type ? p.content_type : "-"));
    const full_outcome plain = decide_as_proxy(filter, p, 1);
    const full_outcome indexed = decide_as_proxy(filter, p, 0);
    ASSERT_EQ(indexed, plain) << describe(indexed) << "\n" << describe(plain);
    outcomes->insert(std::to_string(plain.request) + "/" + std::to_string(plain.response));
    lines->insert(plain.line);
  }
}

TEST_F(AdblockTest, IndexedMatchesPlainOnTrickyRules) {
  const std::vector<std::string> hosts = {"example.com",
                                          "EXAMPLE.com",
                                          "www.example.com",
                                          "ads.example.com",
                                          "badexample.com",
                                          "x.y.z.example.com",
                                          "example.com:8080",
                                          "example.net",
                                          "example.org",
                                          "www.example.org",
                                          "a.tracker.net",
                                          "super.example.com",
                                          "m",
                                          "com",
                                          "a|b",
                                          "b.a.com",
                                          "ample.com",
                                          "secure.example.com"};
  const std::vector<std::string> paths = {"/",
                                          "/x",
                                          "/ok",
                                          "/ads/a.png",
                                          "/banner/ok",
                                          "/ad.js",
                                          "/a-ad-b?x&ad=1",
                                          "/?q=ads",
                                          "/pixel.gif",
                                          "/start",
                                          "/f.js",
                                          "/track",
                                          "/old/p",
                                          "/crossdomain.xml",
                                          "/aab1x.js",
                                          "/ad123.png",
                                          "/a.b",
                                          "/c.d",
                                          "/spy.js",
                                          "/spy2.js",
                                          "/dom",
                                          "/x|y",
                                          "/ads^",
                                          "/sec"};
  const std::vector<std::string> referers = {"", "http://a.com/", "http://b.a.com/p",
                                             "http://c.com/", "http://example.com/"};
  const char *types[] = {nullptr, "image/png", "application/javascript", "text/html"};
  const std::vector<std::string> agents = {"", "Mozilla Android", "MSIE 8"};
  std::vector<proxy_request> every, sample;
  std::mt19937 rng(7);
  for (const char *scheme : {"http://", "https://"}) {
    for (const std::string &host : hosts) {
      for (const std::string &path : paths) {
        const std::string url = std::string(scheme) + host + path;
        for (const std::string &referer : referers) {
          for (const char *type : types) {
            every.push_back({url, referer, agents[rng() % agents.size()], type});
          }
        }
        sample.push_back({url, referers[rng() % referers.size()], agents[rng() % agents.size()],
                          types[rng() % 4]});
      }
    }
  }

  // All rules together, every request.
  testing::internal::CaptureStderr();
  filter_ptr all = make_filter(TRICKY_RULES);
  testing::internal::GetCapturedStderr();
  std::set<std::string> outcomes;
  std::set<int> lines;
  compare_procedures(all.get(), every, &outcomes, &lines);
  EXPECT_GE(outcomes.size(), 8u) << "the table reaches most decisions";

  // Each rule alone, so that none is hidden behind a broader one.
  int deciding = 0;
  for (const std::string &rule : TRICKY_RULES) {
    SCOPED_TRACE(rule);
    testing::internal::CaptureStderr();
    filter_ptr one = make_filter({rule});
    testing::internal::GetCapturedStderr();
    std::set<std::string> o;
    std::set<int> l;
    compare_procedures(one.get(), sample, &o, &l);
    if (HasFatalFailure()) return;
    deciding += o.size() > 1;
  }
  EXPECT_GE(deciding, static_cast<int>(TRICKY_RULES.size()) * 8 / 10)
      << "most rules change some decision on their own";
}

// More matching keys and keyless candidates than a request notes: the
// matcher falls back to the plain lookups for them, with the same results.
// The indexed matcher's slots hold a key's length up to 254; longer keys
// share one value there and are told apart by their text's own length.
// The loading phase's key entries give back each key and rule number as
// filed, across block ends, with lengths of one and more length bytes, and
// keys longer than a block.
TEST(KeyEntries, GiveBackEveryKeyAsFiled) {
  key_entries entries;
  std::vector<std::string> keys;
  const size_t lengths[] = {1, 127, 128, 16383, 16384, 65535, 65536, 70000, 3, 65530, 9};
  for (int round = 0; round < 9000; round++) {  // past the end of an entry block
    const size_t n = round < 11 ? lengths[round] : 5 + round % 40;
    std::string key(n, static_cast<char>('a' + round % 26));
    key[0] = static_cast<char>('A' + round % 26);
    keys.push_back(key);
    entries.add(key, static_cast<uint32_t>(round * 7));
  }
  ASSERT_EQ(entries.size(), keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    ASSERT_EQ(entries.key(entries[i].at), keys[i]) << "entry " << i;
    ASSERT_EQ(entries[i].rule_no, i * 7);
  }
}

// The indexed matcher's key tables note, for a host, exactly the buckets
// whose keys are prefixes of it (ignoring case) in every vector, in each
// vector's key order: keys spelt in hundreds of ways in one vector (more
// than one run of equal keys), the same key in several kinds and rows, keys
// that are prefixes of one another.
TEST_F(AdblockTest, KeyTablesNoteEveryBucketOfAHost) {
  std::vector<std::string> lines;
  const std::string base = "ads.example";
  for (int variant = 0; variant < 300; variant++) {
    std::string host = base;
    for (size_t i = 0, bit = 0; i < host.size(); i++) {
      if (host[i] >= 'a' && host[i] <= 'z' && ((variant >> bit++) & 1)) host[i] -= 32;
    }
    lines.push_back("||" + host + "^");
  }
  for (const char *line :
       {"@@||ADS.example^", "||ads.Example^$script", "@@||ads.example^$image", "||example^",
        "||s.example^", "||x.ads.example^", "ads.example/x^", "|http://ads.EXAMPLE/y",
        "||ads.example.org^$r@/a/@/b/@", "||ads.example^$s@a@b@", "ads.example##.banner"}) {
    lines.push_back(line);
  }
  filter_ptr f = make_filter(lines);
  ASSERT_TRUE(f->fast);
  for (const char *host : {"ads.example", "ADS.EXAMPLE", "x.ads.example", "s.example", "example",
                           "ads.example.org", "other.test", "ads.exampl"}) {
    SCOPED_TRACE(host);
    const std::string h = host;
    const std::string rev(h.rbegin(), h.rend());
    for (int parity : {0, 1}) {
      const key_table &table = parity ? f->fast->suffix : f->fast->prefix;
      const std::string &subject = parity ? rev : h;
      std::vector<uint32_t> hits(4096);
      int32_t count = 0;
      ASSERT_TRUE(table.traverse(subject, hits.data(), &count, 4096));
      hits.resize(static_cast<size_t>(count));
      size_t noted = 0;
      for (int kind = 0; kind < KIND_COUNT; kind++) {
        if (kind == KIND_HTTPS_HOSTS) continue;
        for (int index = parity; index < 4; index += 2) {
          const key_vector &v = f->groups[kind].keys[index];
          const uint32_t vid = vector_id(kind, index);
          std::vector<uint32_t> want, got;
          for (size_t length = 0; length <= subject.size() && !v.empty(); length++) {
            const auto [first, last] = buckets_prefix_range(v, subject, length);
            for (size_t bucket = first; bucket < last; bucket++)
              want.push_back(static_cast<uint32_t>(bucket));
          }
          for (uint32_t hit : hits) {
            if ((hit >> BUCKET_BITS) == vid) got.push_back(hit & BUCKET_MASK);
          }
          EXPECT_EQ(got, want) << "kind " << kind << " vector " << index;
          noted += want.size();
        }
      }
      EXPECT_EQ(noted, hits.size());
    }
  }
}

TEST_F(AdblockTest, IndexedMatchesPlainOnLongKeys) {
  const auto host_of_length = [](size_t n, char last) {
    std::string h;
    while (h.size() + 4 < n) h += "abcdefghijklmnop.";  // few labels: far from the depth limit
    h.resize(n - 5, 'c');
    return h + last + ".com";
  };
  std::vector<std::string> rules;
  std::vector<std::string> hosts;
  for (size_t n : {254, 255, 256, 300}) {
    const std::string a = host_of_length(n, 'x');
    const std::string b = host_of_length(n, 'y');
    rules.push_back("||" + a + "^");
    rules.push_back("||" + b + "^$image");
    for (const std::string &h : {a, b, "q." + a, "q" + a, a.substr(1), host_of_length(n, 'z')}) {
      hosts.push_back(h);
    }
  }
  filter_ptr f = make_filter(rules);
  std::vector<proxy_request> requests;
  for (const std::string &h : hosts) {
    for (const char *type : {"image/png", "text/css"}) {
      requests.push_back({"http://" + h + "/p", "", "", type});
    }
  }
  std::set<std::string> outcomes;
  std::set<int> lines;
  compare_procedures(f.get(), requests, &outcomes, &lines);
  std::set<int> every_rule = {0};
  for (size_t i = 1; i <= rules.size(); i++) every_rule.insert(static_cast<int>(i));
  EXPECT_EQ(lines, every_rule) << "each long key is found for its own host";
}

TEST_F(AdblockTest, IndexedMatchesPlainBeyondRequestCapacity) {
  std::vector<std::string> rules;
  std::string label;
  for (int i = 0; i < 2 * REQUEST_KEY_HITS; i++) {
    label += static_cast<char>('a' + i % 26);
    rules.push_back("|http://" + label + "*/k" + std::to_string(i) + "x");  // prefix key `label`
  }
  const std::string host = label + ".com";
  std::string path;
  for (int i = 0; i < 2 * REQUEST_GRAM_HITS; i++) {
    const std::string piece = "/q" + std::to_string(1000 + i) + "z";
    rules.push_back(piece + "/x");
    rules.push_back(piece + "/y$image");
    path += piece;
  }
  rules.push_back("/q1100z/q1101z/");
  // Past the depth limit the expression decides "no match", which the
  // matcher must keep although the pattern matches.
  std::string deep = "com";
  for (int i = 0; i < 70; i++) deep = "d" + std::to_string(i) + "." + deep;
  rules.push_back("||d0.com/deep");
  filter_ptr f = make_filter(rules);
  const std::vector<proxy_request> requests = {
      {"http://" + host + "/k5x", "", "", "application/javascript"},
      {"http://" + host + "/k100x", "", "", "application/javascript"},
      {"http://" + host + "/none", "", "", "application/javascript"},
      {"http://a.com" + path, "", "", "image/png"},
      {"http://a.com" + path + "/x", "", "", "image/png"},
      {"http://a.com" + path.substr(0, 301) + "/y", "", "", "image/png"},
      {"http://" + deep + "/deep", "", "", nullptr},
      {"http://d1.d0.com/deep", "", "", nullptr},
  };
  std::set<std::string> outcomes;
  std::set<int> lines;
  testing::internal::CaptureStdout();
  compare_procedures(f.get(), requests, &outcomes, &lines);
  const std::string warnings = testing::internal::GetCapturedStdout();
  EXPECT_NE(warnings.find("Matching warn"), std::string::npos);
  const int last_piece_image = 128 + 2 * 43;  // '/q1042z/y$image'
  const int last_piece = 128 + 2 * 255 + 1;   // '/q1255z/x'
  const int two_pieces = 128 + 2 * 256 + 1;   // '/q1100z/q1101z/'
  EXPECT_EQ(lines, (std::set<int>{0, 6, 101, last_piece_image, last_piece, two_pieces,
                                  static_cast<int>(rules.size())}));
  for (const proxy_request &p : requests) {
    SCOPED_TRACE(p.url.substr(0, 60));
    adblock_request r;
    const std::string h = host_of(p.url);
    http_fill_filter_request(&r, false, h, p.url.substr(7 + h.size()), "", "");
    f->reference = 0;
    testing::internal::CaptureStdout();
    (void)filter_should_block(f.get(), &r);
    testing::internal::GetCapturedStdout();
    if (p.url.find(path) != std::string::npos) {
      EXPECT_EQ(r.gram_hit_count, -1) << "the long URL overflows the noted postings";
    }
    if (h == host) {
      EXPECT_EQ(r.key_hit_count, -1) << "and the long host the noted keys";
    }
  }
}

std::vector<proxy_request> read_requests(const std::string &path, std::vector<std::string> *store) {
  std::ifstream in(path);
  std::vector<proxy_request> out;
  std::string line;
  store->reserve(40000);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    const std::string &url = f[0];
    const bool http = url.rfind("http://", 0) == 0, https = url.rfind("https://", 0) == 0;
    if (!http && !https) continue;
    const std::string_view rest = std::string_view(url).substr(https ? 8 : 7);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?') continue;
    proxy_request p{url, f.size() > 1 ? f[1] : "", f.size() > 2 ? f[2] : "", nullptr};
    if (f.size() > 3 && f[3] != "-") {
      store->push_back(f[3]);
      p.content_type = store->back().c_str();
    }
    out.push_back(p);
  }
  return out;
}

// The benchmark set against EasyList and EasyPrivacy, when both are here.
TEST_F(AdblockTest, IndexedMatchesPlainOnBenchmarkSet) {
  const std::string lists =
      "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist/";
  // The request sets sit beside the checkout; QM_DATASETS_DIR points elsewhere.
  const char *datasets_env = getenv("QM_DATASETS_DIR");
  std::string data = datasets_env != nullptr ? std::string(datasets_env) + "/"
                                             : QM_SOURCE_DIR "/../shared/datasets/";
  if (datasets_env == nullptr && access(data.c_str(), R_OK) != 0) data = "/work/shared/datasets/";
  for (const std::string &file : {lists + "easylist.txt", lists + "easyprivacy.txt",
                                  data + "requests-http.tsv", data + "requests.tsv"}) {
    if (access(file.c_str(), R_OK) != 0) {
      GTEST_SKIP() << file << " is not here (the lists come with webext-ublock-origin-chromium)";
    }
  }
  testing::internal::CaptureStderr();
  filter_ptr f(adblock_filter_create());
  ASSERT_EQ(load_plain_rules(f.get(), (lists + "easylist.txt").c_str()), 0);
  ASSERT_EQ(load_plain_rules(f.get(), (lists + "easyprivacy.txt").c_str()), 0);
  ASSERT_EQ(adblock_filter_finish(f.get()), 0);
  testing::internal::GetCapturedStderr();
  size_t compared = 0, blocked = 0;
  for (const char *set : {"requests-http.tsv", "requests.tsv"}) {
    std::vector<std::string> store;
    const std::vector<proxy_request> requests = read_requests(data + set, &store);
    EXPECT_GT(requests.size(), 8000u);
    for (const proxy_request &p : requests) {
      SCOPED_TRACE(std::string(set) + ": " + p.url);
      const full_outcome plain = decide_as_proxy(f.get(), p, 1);
      const full_outcome indexed = decide_as_proxy(f.get(), p, 0);
      ASSERT_EQ(indexed, plain) << describe(indexed) << "\n" << describe(plain);
      blocked += plain.request == FILTER_BLOCK || plain.response == FILTER_BLOCK;
      compared++;
    }
  }
  EXPECT_GT(blocked, 3000u) << "the set is made of requests the lists concern";
  printf("compared %zu requests, %zu blocked\n", compared, blocked);
}

// ---- the tool ----

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(AdblockTest, FilterToolDecidesLines) {
  const std::string tool = QM_BINARY_DIR "/quillmere-filter";
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " is not built";
  char dir_template[] = "/tmp/qm-filter-tool-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  ASSERT_EQ(mkdir((dir + "/rules").c_str(), 0755), 0);
  {
    std::ofstream user(dir + "/rules/user.txt");
    user << "||user.example^\n";
    std::ofstream rules(dir + "/list.txt");
    rules << "||example.com^\n@@||good.example.com^\n||ads.x.com^$script\nexample.org##.ad\n"
             "||r.com^$r@/a/*@/b/*@\n";
    std::ofstream input(dir + "/in.tsv");
    input << "http://www.example.com/a\n"
             "http://good.example.com/\n"
             "http://ads.x.com/a.js\t\t\tapplication/javascript\n"
             "http://ads.x.com/a.png\thttp://foo.com/\t\timage/png\n"
             "ftp://x/\n"
             "\n"
             "http://example.org/\t\t\ttext/html\n"
             "http://r.com/a/x\n"
             "https://www.example.com/\n"
             "http://user.example\n"
             "http://\n"
             "HTTP://www.example.com:8080\t\t\t-\r\n"
             "https://www.example.com:443/x\n"
             "https://good.example.com/\n";
  }
  const std::string list = dir + "/list.txt:";
  const std::string user = dir + "/rules/user.txt:";
  const std::string expected =
      "block\t-\t" + list + "1\t||example.com^\n" + "pass\t-\t" + list +
      "2\t@@||good.example.com^\n" + "defer\tblock\t" + list + "3\t||ads.x.com^$script\n" +
      "defer\tpass\t-\t-\n"
      "error\t-\t-\t-\n"
      "error\t-\t-\t-\n"
      "defer\tmodify\t-\t-\n"  // element hiding: the sheet of several rules
      "redirect\t-\t" +
      list + "5\t||r.com^$r@/a/*@/b/*@ -> http://r.com/b/x\n" +
      // At the TLS hello, by the whole-host rule.
      "refuse\t-\t" + list + "1\t||example.com^\n" + "block\t-\t" + user + "1\t||user.example^\n" +
      "error\t-\t-\t-\n"
      "block\t-\t" +
      list + "1\t||example.com^\n" +  // the port is no part of the host
      // The server name is the host without its port.
      "refuse\t-\t" + list + "1\t||example.com^\n" +
      // An exception names the host, and decides inside TLS too.
      "pass\t-\t" + list + "2\t@@||good.example.com^\n";
  for (const char *timing : {"", " --timing"}) {
    SCOPED_TRACE(timing);
    const std::string command = QM_TEST_EMULATOR " " + tool + timing + " -b " + dir + " " + dir +
                                "/list.txt " + dir + "/missing.txt < " + dir + "/in.tsv > " + dir +
                                "/out.txt 2> " + dir + "/err.txt";
    ASSERT_EQ(system(command.c_str()), 0) << read_file(dir + "/err.txt");
    EXPECT_EQ(read_file(dir + "/out.txt"), expected);
    const std::string err = read_file(dir + "/err.txt");
    EXPECT_NE(err.find("cannot read rule file " + dir + "/missing.txt"), std::string::npos) << err;
    EXPECT_NE(err.find("cannot read rule file " + dir + "/rules/daily.txt"), std::string::npos);
    EXPECT_NE(err.find("input line 5: unsupported scheme"), std::string::npos) << err;
    EXPECT_NE(err.find("input line 6: no URL"), std::string::npos) << err;
    EXPECT_NE(err.find("input line 11: no host"), std::string::npos) << err;
    if (*timing != 0) {
      for (const char *key : {"load_ms=", "rss_kib=", "rules=6 ", "requests=11 ",
                              "median_ns=", "p99_ns=", "mean_ns="}) {
        EXPECT_NE(err.find(key), std::string::npos) << key << " in " << err;
      }
    }
  }
  // Rules of the bundle are named by its entry, and their text read from it.
  const std::string bundler = QM_BINARY_DIR "/quillmere-bundle";
  if (access(bundler.c_str(), X_OK) == 0) {
    {
      std::ofstream text(dir + "/bundle.txt");
      text << "! bundled\n||bundle.example^\n";
      std::ofstream input(dir + "/in.tsv");
      input << "http://bundle.example/x\nhttps://bundle.example/x\n";
    }
    ASSERT_EQ(system((QM_TEST_EMULATOR " " + bundler + " -o " + dir + "/rules/qm.dat " + dir +
                      "/bundle.txt > /dev/null")
                         .c_str()),
              0);
    ASSERT_EQ(system((QM_TEST_EMULATOR " " + tool + " -b " + dir + " < " + dir + "/in.tsv > " +
                      dir + "/out.txt 2> " + dir + "/err.txt")
                         .c_str()),
              0)
        << read_file(dir + "/err.txt");
    EXPECT_EQ(read_file(dir + "/out.txt"),
              "block\t-\t1.txt:2\t||bundle.example^\nrefuse\t-\t1.txt:2\t||bundle.example^\n");
  }
  // Without any rule there is nothing to decide with.
  const std::string none = QM_TEST_EMULATOR " " + tool + " " + dir + "/missing.txt < " + dir +
                           "/in.tsv > " + dir + "/out.txt 2> " + dir + "/err.txt";
  const int status = system(none.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(read_file(dir + "/err.txt").find("quillmere-filter: no rule loaded"),
            std::string::npos);
  EXPECT_EQ(read_file(dir + "/out.txt"), "");
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_F(AdblockTest, FilterToolChecksADownloadedList) {
  const std::string tool = QM_BINARY_DIR "/quillmere-filter";
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " is not built";
  char dir_template[] = "/tmp/qm-filter-check-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const struct {
    const char *body;
    int status;
    const char *says;
  } cases[] = {
      {"[Adblock Plus 2.0]\n! Expires: 12 hours\n||ads.example^\n! c\n##.ad\n", 0,
       ": accepted: 2 of 5 lines are rules, 64 bytes; fetched again after 12 hours\n"},
      {"||ads.example^\n", 0,
       ": accepted: 1 of 1 lines are rules, 15 bytes; fetched again after 96 hours\n"},
      {"<!DOCTYPE html><html><body>Sign in to continue</body></html>\n", 1,
       ": refused: an HTML page\n"},
      {"", 1, ": refused: empty\n"},
      {"[Adblock Plus 2.0]\n! Title: nothing here\n", 1, ": refused: no accepted rule\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    {
      std::ofstream list(dir + "/list.txt", std::ios::binary);
      list << c.body;
    }
    const int status = system((QM_TEST_EMULATOR " " + tool + " --check " + dir + "/list.txt > " +
                               dir + "/out.txt 2> " + dir + "/err.txt")
                                  .c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(read_file(dir + "/out.txt"), dir + "/list.txt" + c.says);
  }
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace

// ---- one filter, many workers ----

// The engine's workers share one finished filter and decide at once; the
// wildcard expressions are compiled by whichever worker needs one first. Every
// worker must see the decisions of a filter used by one thread alone.
TEST_F(AdblockTest, WorkersShareLazilyCompiledExpressions) {
  constexpr int RULES = 200;
  constexpr int THREADS = 8;
  std::vector<std::string> lines;
  for (int i = 0; i < RULES; i++) {
    lines.push_back("/ad" + std::to_string(i) + "/*/banner");
    lines.push_back("||h" + std::to_string(i) + ".example^*track");
    if (i % 5 == 0) lines.push_back("@@||h" + std::to_string(i) + ".example/ok^*track");
    // Rules with rare parts, which then hold the expression.
    if (i % 4 == 0) lines.push_back("||d" + std::to_string(i) + ".example^*track$domain=site.test");
  }
  std::vector<request_input> requests;
  for (int i = 0; i < RULES; i++) {
    const std::string n = std::to_string(i);
    requests.emplace_back("http://www.site.test/ad" + n + "/x/banner.gif");
    requests.emplace_back("http://www.site.test/ad" + n + "/banner.gif");
    requests.emplace_back("http://cdn.h" + n + ".example/a/track.js");
    requests.emplace_back("http://h" + n + ".example/ok/track.js");
    requests.emplace_back("http://cdn.d" + n + ".example/a/track.js", "www.site.test");
    requests.emplace_back("http://cdn.d" + n + ".example/a/track.js", "other.test");
  }
  std::vector<outcome> expected;
  {
    filter_ptr alone = make_filter(lines);
    for (const request_input &r : requests) expected.push_back(decide(alone.get(), r));
  }
  int blocked = 0;
  for (const outcome &o : expected) blocked += o.request == FILTER_BLOCK;
  ASSERT_GT(blocked, RULES) << "the requests reach the wildcard rules";

  filter_ptr shared = make_filter(lines);
  int lazy = 0, lazy_rare = 0;
  for (const adblock_rule *rule : shared->rules) {
    const bool left = rule->regex && !rule->regex.compiled();
    lazy += left;
    lazy_rare += left && rule->domains() != nullptr;
  }
  ASSERT_GT(lazy, RULES) << "the expressions are left to be compiled on first use";
  ASSERT_EQ(lazy_rare, RULES / 4) << "those of rules with rare parts too";
  std::vector<std::vector<outcome>> seen(THREADS);
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; t++) {
    workers.emplace_back([&, t] {
      // Each worker starts elsewhere in the list, so that first uses overlap.
      for (size_t k = 0; k < requests.size(); k++) {
        const size_t i = (k + static_cast<size_t>(t) * 7) % requests.size();
        seen[t].push_back(decide(shared.get(), requests[i]));
      }
    });
  }
  for (std::thread &w : workers) w.join();
  int compiled = 0, compiled_rare = 0;
  for (const adblock_rule *rule : shared->rules) {
    compiled += rule->regex.compiled() != nullptr;
    compiled_rare += rule->regex.compiled() != nullptr && rule->domains() != nullptr;
  }
  EXPECT_GT(compiled, RULES) << "the workers compiled them";
  EXPECT_EQ(compiled_rare, RULES / 4) << "through the rare parts too";
  for (int t = 0; t < THREADS; t++) {
    for (size_t k = 0; k < requests.size(); k++) {
      const size_t i = (k + static_cast<size_t>(t) * 7) % requests.size();
      SCOPED_TRACE(requests[i].url + " in worker " + std::to_string(t));
      EXPECT_EQ(seen[t][k].request, expected[i].request);
      EXPECT_EQ(seen[t][k].line, expected[i].line);
      EXPECT_EQ(seen[t][k].match_flags, expected[i].match_flags);
    }
  }
}

// Text block slots: a pattern's own text and a filter's blocks give their
// slots back when they go (a reload frees a filter every time), and with
// every slot taken a pattern goes without its pre-check, which leaves the
// decision to the expression, while the filter's texts stay readable.
TEST_F(AdblockTest, TextBlockSlotsComeBack) {
  const uint32_t before = text_block_slots_in_use();
  for (int round = 0; round < 3; round++) {
    filter_ptr f = make_filter({"/banner/*/ad^", "example.com##.ad", "||ads.example^"});
    EXPECT_GT(text_block_slots_in_use(), before);
  }
  EXPECT_EQ(text_block_slots_in_use(), before);

  const url_translation tr = translate_url_pattern("/banner/*/ad^");
  {
    quick_pattern a;
    quick_pattern_build(&a, "/banner/*/ad^", tr);
    ASSERT_EQ(a.kind, QUICK_WILDCARD);
    EXPECT_EQ(text_block_slots_in_use(), before + 1);
    quick_pattern b(std::move(a));
    EXPECT_EQ(b.view(), "/banner/*/ad^");
    EXPECT_EQ(a.view().size(), 0u);
    quick_pattern_build(&b, "/banner/*/ad^", tr);  // built again in place
    EXPECT_EQ(text_block_slots_in_use(), before + 1);
  }
  EXPECT_EQ(text_block_slots_in_use(), before);

  filter_ptr kept = make_filter({"/banner/*/ad^"});
  std::vector<uint32_t> taken;
  for (uint32_t slot; (slot = text_block_take("x")) != 0;) taken.push_back(slot);
  EXPECT_EQ(text_block_slots_in_use(), TEXT_BLOCK_SLOTS - 1);
  quick_pattern full;
  quick_pattern_build(&full, "/banner/*/ad^", tr);
  EXPECT_EQ(full.kind, QUICK_ALWAYS);
  EXPECT_EQ(kept->rules[0]->quick.view(), "/banner/*/ad^");
  for (const uint32_t slot : taken) text_block_give_back(slot);
  EXPECT_EQ(text_block_slots_in_use(), before + 1);
}

// The filter's text store: texts of every size come back intact and stay put
// while others are added.
TEST_F(AdblockTest, TextStoreKeepsTexts) {
  text_store store;
  std::vector<std::pair<uint32_t, std::string>> kept;
  for (int i = 0; i < 3000; i++) {
    // Mostly short texts, a few longer than a quarter block.
    const size_t n = i % 500 == 7 ? text_store::BLOCK_SIZE / 2 + i : 1 + i % 90;
    std::string text(n, static_cast<char>('a' + i % 26));
    text[0] = static_cast<char>('0' + i % 10);
    kept.emplace_back(store.keep(text), text);
  }
  for (const auto &[at, text] : kept) {
    ASSERT_NE(text_at(at), nullptr);
    EXPECT_EQ(std::string_view(text_at(at), text.size()), text);
  }
  EXPECT_EQ(store.keep(""), 0u);
  // A filed rule's pre-check text lies in its filter's store.
  filter_ptr f = make_filter({"/banner/*/ad^"});
  ASSERT_EQ(adblock_filter_rule_count(f.get()), 1);
  EXPECT_EQ(f->rules[0]->quick.borrowed, 1);
  EXPECT_EQ(f->rules[0]->quick.view(), "/banner/*/ad^");
}
