// The interception policy without sockets of its own: hello fingerprints
// (over hellos of real clients captured here by a local listener, and over
// hellos built by the test), the trust state machine, expiry and bounds with
// a test clock, the kept table and the no-intercept list.
#include "https/intercept_policy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "https/hello_fingerprint.h"

extern char **environ;

namespace {

// --- hellos built here ---------------------------------------------------

struct hello_shape {
  std::vector<unsigned> versions;  // supported_versions; empty: none
  std::vector<unsigned> suites;
  std::vector<unsigned> extensions;  // types, in order, besides versions and ALPN
  std::vector<std::string> alpn;     // empty: no ALPN extension
  unsigned legacy_version = 0x0303;
};

void put16(std::string *out, unsigned v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

std::string build_hello(const hello_shape &h) {
  std::string ext;
  for (unsigned type : h.extensions) {
    put16(&ext, type);
    put16(&ext, 1);
    ext.push_back('\0');
  }
  if (!h.versions.empty()) {
    put16(&ext, 43);
    put16(&ext, static_cast<unsigned>(1 + 2 * h.versions.size()));
    ext.push_back(static_cast<char>(2 * h.versions.size()));
    for (unsigned v : h.versions) put16(&ext, v);
  }
  if (!h.alpn.empty()) {
    std::string list;
    for (const std::string &p : h.alpn) {
      list.push_back(static_cast<char>(p.size()));
      list += p;
    }
    put16(&ext, 16);
    put16(&ext, static_cast<unsigned>(list.size() + 2));
    put16(&ext, static_cast<unsigned>(list.size()));
    ext += list;
  }
  std::string body;
  put16(&body, h.legacy_version);
  body.append(32, 'r');
  body.push_back(0);  // session id
  put16(&body, static_cast<unsigned>(2 * h.suites.size()));
  for (unsigned s : h.suites) put16(&body, s);
  body.push_back(1);
  body.push_back(0);
  put16(&body, static_cast<unsigned>(ext.size()));
  body += ext;
  std::string hs;
  hs.push_back(1);
  hs.push_back(0);
  put16(&hs, static_cast<unsigned>(body.size()));
  hs += body;
  std::string rec = "\x16\x03\x01";
  put16(&rec, static_cast<unsigned>(hs.size()));
  return rec + hs;
}

const hello_shape BASE{
    {0x0304, 0x0303}, {0x1301, 0x1302, 0xc02b}, {0, 10, 13, 51}, {"h2", "http/1.1"}};

uint64_t id_of(const std::string &hello) {
  hello_fingerprint fp;
  EXPECT_EQ(hello_fingerprint_compute(hello.data(), hello.size(), &fp), FINGERPRINT_OK);
  return fp.id;
}

TEST(HelloFingerprint, BuiltHellos) {
  const std::string base = build_hello(BASE);
  hello_fingerprint fp;
  ASSERT_EQ(hello_fingerprint_compute(base.data(), base.size(), &fp), FINGERPRINT_OK);
  EXPECT_EQ(fp.text, "772-771|4865-4866-49195|0-10-13-16-43-51|h2,http/1.1");
  EXPECT_FALSE(fp.ech);

  struct variant {
    const char *what;
    hello_shape shape;
    bool same;
  };
  const auto with = [](auto change) {
    hello_shape h = BASE;
    change(h);
    return h;
  };
  const variant cases[] = {
      {"extensions shuffled", with([](hello_shape &h) {
         h.extensions = {51, 13, 0, 10};
       }),
       true},
      {"GREASE everywhere", with([](hello_shape &h) {
         h.versions.insert(h.versions.begin(), 0x3a3a);
         h.suites.insert(h.suites.begin(), 0xdada);
         h.extensions.insert(h.extensions.begin(), 0x0a0a);
         h.extensions.push_back(0xfafa);
         h.alpn.insert(h.alpn.begin(), "\x2a\x2a");
       }),
       true},
      {"suites in another order", with([](hello_shape &h) {
         h.suites = {0xc02b, 0x1302, 0x1301};
       }),
       true},
      {"padding, pre_shared_key, early_data, cookie", with([](hello_shape &h) {
         h.extensions.insert(h.extensions.end(), {21, 42, 44, 41});
       }),
       true},
      {"versions in another order", with([](hello_shape &h) {
         h.versions = {0x0303, 0x0304};
       }),
       false},
      {"one suite fewer", with([](hello_shape &h) { h.suites.pop_back(); }), false},
      {"one extension more", with([](hello_shape &h) { h.extensions.push_back(23); }), false},
      {"ALPN reordered", with([](hello_shape &h) {
         h.alpn = {"http/1.1", "h2"};
       }),
       false},
      {"no ALPN", with([](hello_shape &h) { h.alpn.clear(); }), false},
      {"no supported_versions, TLS 1.2", with([](hello_shape &h) { h.versions.clear(); }), false},
  };
  for (const variant &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(id_of(build_hello(c.shape)) == fp.id, c.same);
  }
}

TEST(HelloFingerprint, EchAndBadInput) {
  hello_shape ech = BASE;
  ech.extensions.push_back(0xfe0d);
  hello_fingerprint fp;
  const std::string e = build_hello(ech);
  ASSERT_EQ(hello_fingerprint_compute(e.data(), e.size(), &fp), FINGERPRINT_OK);
  EXPECT_TRUE(fp.ech);

  const std::string base = build_hello(BASE);
  // Every cut of the first record asks for more; nothing reads past it.
  for (size_t n = 0; n < base.size(); n++) {
    SCOPED_TRACE(n);
    const std::vector<char> cut(base.begin(), base.begin() + static_cast<long>(n));
    EXPECT_EQ(hello_fingerprint_compute(cut.data(), cut.size(), &fp), FINGERPRINT_MORE);
  }
  struct bad {
    const char *what;
    std::string bytes;
  };
  std::string wrong_suites = base;
  wrong_suites[5 + 4 + 2 + 32 + 1 + 1] = '\x7f';  // suite list longer than the record
  std::string odd_suites = base;
  odd_suites[5 + 4 + 2 + 32 + 1 + 1] = '\x05';
  std::string not_hello = base;
  not_hello[5] = 2;
  const bad cases[] = {
      {"an HTTP request", std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")},
      {"a server hello", not_hello},
      {"suites past the end", wrong_suites},
      {"an odd suite list", odd_suites},
      {"a record too short for a hello", std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9)},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hello_fingerprint_compute(c.bytes.data(), c.bytes.size(), &fp),
              FINGERPRINT_MALFORMED);
  }
  uint64_t id = 0;
  EXPECT_TRUE(fingerprint_parse_hex(fingerprint_hex(0x0123456789abcdefULL), &id));
  EXPECT_EQ(id, 0x0123456789abcdefULL);
  for (const char *t : {"", "0123", "0123456789ABCDEF", "0123456789abcdeg", "0123456789abcdef0"})
    EXPECT_FALSE(fingerprint_parse_hex(t, &id)) << t;
}

// --- hellos of real clients, captured at test time ----------------------

std::string find_program(const char *name) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

bool is_complete_capture(const std::string &h) {
  if (h.size() < 5) return false;
  const size_t length =
      static_cast<size_t>(static_cast<unsigned char>(h[3])) << 8 | static_cast<unsigned char>(h[4]);
  return h.size() >= 5 + length;
}

void remove_tree(const std::string &dir) { EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0); }

// Runs the client (PORT in its arguments replaced by the listener's port)
// and returns the first record it sends, or "" when none came in 30 s.
std::string capture_hello(std::vector<std::string> args) {
  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 8) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
    if (ls >= 0) close(ls);
    return {};
  }
  const std::string port = std::to_string(ntohs(a.sin_port));
  for (std::string &arg : args)
    for (size_t at; (at = arg.find("PORT")) != std::string::npos;) arg.replace(at, 4, port);
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  std::string data;
  if (rc == 0) {
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, 30000) == 1) {
      const int c = accept(ls, nullptr, nullptr);
      for (int rounds = 0; c >= 0 && rounds < 200; rounds++) {
        if (is_complete_capture(data)) break;
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 10000) != 1) break;
        char buf[16384];
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      if (c >= 0) close(c);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(ls);
  return data;
}

std::vector<unsigned> extension_order(const std::string &hello) {
  std::vector<unsigned> out;
  size_t at = 43;
  const auto u8 = [&](size_t i) { return static_cast<unsigned char>(hello[i]); };
  const auto u16 = [&](size_t i) { return u8(i) << 8 | u8(i + 1); };
  at += 1 + u8(at);
  at += 2 + u16(at);
  at += 1 + u8(at);
  const size_t end = at + 2 + u16(at);
  for (at += 2; at + 4 <= end; at += 4 + u16(at + 2)) out.push_back(u16(at));
  return out;
}

TEST(HelloFingerprint, RealClients) {
  const std::string chromium = find_program("chromium");
  const std::string curl = find_program("curl");
  const std::string openssl = find_program("openssl");
  if (chromium.empty() || curl.empty() || openssl.empty())
    GTEST_SKIP() << "needs chromium, curl and openssl on PATH";
  char dir_template[] = "/tmp/qm-fp-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const auto browser = [&](const char *profile) {
    return capture_hello({chromium, "--headless=new", "--no-sandbox", "--no-first-run",
                          "--user-data-dir=" + dir + "/" + profile,
                          "--host-resolver-rules=MAP www.example.test 127.0.0.1",
                          "https://www.example.test:PORT/"});
  };
  const std::string chrome1 = browser("a");
  const std::string chrome2 = browser("b");
  const std::string curl_hello =
      capture_hello({curl, "-sk", "--max-time", "20", "--resolve",
                     "www.example.test:PORT:127.0.0.1", "https://www.example.test:PORT/"});
  const std::string openssl_hello = capture_hello(
      {openssl, "s_client", "-connect", "127.0.0.1:PORT", "-servername", "www.example.test"});
  remove_tree(dir);
  for (const std::string *h : {&chrome1, &chrome2, &curl_hello, &openssl_hello})
    ASSERT_TRUE(is_complete_capture(*h));

  // The browser shuffles its extensions: the two orders differ, the
  // fingerprint does not.
  EXPECT_NE(extension_order(chrome1), extension_order(chrome2));
  hello_fingerprint a, b, c, d;
  ASSERT_EQ(hello_fingerprint_compute(chrome1.data(), chrome1.size(), &a), FINGERPRINT_OK);
  ASSERT_EQ(hello_fingerprint_compute(chrome2.data(), chrome2.size(), &b), FINGERPRINT_OK);
  ASSERT_EQ(hello_fingerprint_compute(curl_hello.data(), curl_hello.size(), &c), FINGERPRINT_OK);
  ASSERT_EQ(hello_fingerprint_compute(openssl_hello.data(), openssl_hello.size(), &d),
            FINGERPRINT_OK);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, c.id) << a.text << "\n" << c.text;
  EXPECT_NE(a.id, d.id) << a.text << "\n" << d.text;
  EXPECT_NE(c.id, d.id) << c.text << "\n" << d.text;
  // Chromium sends an encrypted_client_hello extension (GREASE) even where
  // no ECH configuration was published, as here.
  EXPECT_TRUE(a.ech);
  EXPECT_FALSE(c.ech);
  // No GREASE value made it into any fingerprint text.
  for (const hello_fingerprint *fp : {&a, &c, &d}) {
    std::string numbers = fp->text.substr(0, fp->text.rfind('|'));
    std::replace(numbers.begin(), numbers.end(), '|', '-');
    std::stringstream in(numbers);
    for (std::string n; std::getline(in, n, '-');) {
      if (n.empty()) continue;
      const unsigned v = static_cast<unsigned>(std::stoul(n));
      EXPECT_FALSE((v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff)) << fp->text;
    }
  }
}

// --- the policy -----------------------------------------------------------

struct test_clock {
  int64_t t = 1'000'000;
  intercept_policy::clock fn() {
    return [this] { return t; };
  }
};

const std::string HELLO = build_hello(BASE);
const std::string OTHER_STACK = [] {
  hello_shape h = BASE;
  h.alpn = {"http/1.1"};
  return build_hello(h);
}();
constexpr host_facts REFUSED{true, false, false, {}};
constexpr host_facts NAMED{false, true, false, {}};
constexpr host_facts PLAIN{false, false, false, {}};

intercept_action ask(intercept_policy &p, const char *name, host_facts f,
                     const std::string &hello = HELLO, const char *address = "192.0.2.10") {
  return p.decide(address, hello.data(), hello.size(), name, f).action;
}

policy_key key_of(const char *address = "192.0.2.10", const std::string &hello = HELLO) {
  return {address, id_of(hello)};
}

// Each step is an event; after it, the key's state and the answers for a
// refused, an ordinary and a named host are as listed.
enum step_kind { ASK_REFUSED, REQUEST, REJECT_PROBE, REJECT, WAIT, CA_FETCH };
struct step {
  step_kind kind;
  int64_t seconds = 0;  // WAIT
};
struct expect_after {
  trust_state state;
  intercept_action plain;  // an ordinary host, scope all
};
struct sequence {
  const char *what;
  std::vector<std::pair<step, expect_after>> steps;
};

TEST(InterceptPolicy, TrustStateMachine) {
  const sequence cases[] = {
      {"probe, then a request: trusts",
       {{{ASK_REFUSED}, {TRUST_UNKNOWN, POLICY_RELAY}},
        {{REQUEST}, {TRUST_YES, POLICY_INTERCEPT}}}},
      {"probe rejected: does not trust, until a day has passed",
       {{{ASK_REFUSED}, {TRUST_UNKNOWN, POLICY_RELAY}},
        {{REJECT_PROBE}, {TRUST_NO, POLICY_RELAY}},
        {{WAIT, DISTRUST_EXPIRY - 1}, {TRUST_NO, POLICY_RELAY}},
        {{WAIT, 1}, {TRUST_UNKNOWN, POLICY_RELAY}},
        {{REQUEST}, {TRUST_YES, POLICY_INTERCEPT}}}},
      {"does not trust, then the CA is downloaded: unknown, probed again",
       {{{REJECT_PROBE}, {TRUST_NO, POLICY_RELAY}},
        {{CA_FETCH}, {TRUST_UNKNOWN, POLICY_RELAY}},
        {{REQUEST}, {TRUST_YES, POLICY_INTERCEPT}}}},
      {"a key that trusts rejecting one host pins it, and stays trusted",
       {{{REQUEST}, {TRUST_YES, POLICY_INTERCEPT}},
        {{REJECT}, {TRUST_YES, POLICY_INTERCEPT}},
        {{WAIT, DISTRUST_EXPIRY * 30}, {TRUST_YES, POLICY_INTERCEPT}}}},
      {"trusts survives a CA download as unknown, found again by the next probe",
       {{{REQUEST}, {TRUST_YES, POLICY_INTERCEPT}},
        {{CA_FETCH}, {TRUST_UNKNOWN, POLICY_RELAY}},
        {{ASK_REFUSED}, {TRUST_UNKNOWN, POLICY_RELAY}},
        {{REQUEST}, {TRUST_YES, POLICY_INTERCEPT}}}},
      {"does not trust ignores a late rejection and stays relayed",
       {{{REJECT_PROBE}, {TRUST_NO, POLICY_RELAY}},
        {{REJECT}, {TRUST_NO, POLICY_RELAY}},
        {{WAIT, 3600}, {TRUST_NO, POLICY_RELAY}}}},
  };
  for (const sequence &c : cases) {
    SCOPED_TRACE(c.what);
    test_clock clock;
    intercept_policy p(INTERCEPT_ALL, "", clock.fn());
    for (size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE(i);
      const auto &[s, want] = c.steps[i];
      switch (s.kind) {
        case ASK_REFUSED:
          EXPECT_EQ(ask(p, "ads.example", REFUSED), POLICY_PROBE);
          break;
        case REQUEST:
          p.request_seen(key_of());
          break;
        case REJECT_PROBE:
          p.rejected(key_of(), "ads.example", true);
          break;
        case REJECT:
          p.rejected(key_of(), "pinned.example", false);
          break;
        case WAIT:
          clock.t += s.seconds;
          break;
        case CA_FETCH:
          p.ca_fetched("192.0.2.10");
          break;
      }
      EXPECT_EQ(ask(p, "www.example", PLAIN), want.plain);
      EXPECT_EQ(p.key_state(key_of()), want.state);
      // Another stack on the same address, and the same stack elsewhere,
      // learn nothing from this key's evidence.
      EXPECT_EQ(p.key_state(key_of("192.0.2.10", OTHER_STACK)), TRUST_UNKNOWN);
      EXPECT_EQ(p.key_state(key_of("192.0.2.11")), TRUST_UNKNOWN);
    }
  }
}

TEST(InterceptPolicy, DecisionTable) {
  test_clock clock;
  intercept_policy all(INTERCEPT_ALL, "", clock.fn());
  intercept_policy named(INTERCEPT_NAMED, "", clock.fn());
  ASSERT_EQ(all.load_no_intercept_text("bank.example\n"), 0);
  ASSERT_EQ(named.load_no_intercept_text("bank.example\n"), 0);
  for (intercept_policy *p : {&all, &named}) p->request_seen(key_of());
  struct row {
    const char *name;
    host_facts facts;
    intercept_action all, named;
  };
  const row trusted[] = {
      {"www.example", PLAIN, POLICY_INTERCEPT, POLICY_RELAY},
      {"shop.example", NAMED, POLICY_INTERCEPT, POLICY_INTERCEPT},
      {"ads.example", REFUSED, POLICY_REFUSE, POLICY_REFUSE},
      {"https-rule.example", {true, true, true, {}}, POLICY_INTERCEPT, POLICY_INTERCEPT},
      {"ads.bank.example", {true, true, true, {}}, POLICY_REFUSE, POLICY_REFUSE},
      {"www.bank.example", NAMED, POLICY_RELAY, POLICY_RELAY},
      {"BANK.example.", PLAIN, POLICY_RELAY, POLICY_RELAY},
      {"notbank.example", PLAIN, POLICY_INTERCEPT, POLICY_RELAY},
      {"bad name", PLAIN, POLICY_RELAY, POLICY_RELAY},
      {"bad name", REFUSED, POLICY_REFUSE, POLICY_REFUSE},
  };
  for (const row &r : trusted) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ask(all, r.name, r.facts), r.all);
    EXPECT_EQ(ask(named, r.name, r.facts), r.named);
  }
  // An unknown key: nothing but the probe, a few a minute, never on a host
  // of the no-intercept list; garbage instead of a hello is never keyed.
  const char *other = "192.0.2.20";
  EXPECT_EQ(ask(all, "www.example", NAMED, HELLO, other), POLICY_RELAY);
  EXPECT_EQ(ask(all, "ads.bank.example", REFUSED, HELLO, other), POLICY_REFUSE);
  EXPECT_EQ(ask(all, "www.example", {false, true, true, {}}, HELLO, other), POLICY_RELAY);
  for (int i = 0; i < PROBE_BURST; i++)
    EXPECT_EQ(ask(all, "ads.example", REFUSED, HELLO, other), POLICY_PROBE) << i;
  EXPECT_EQ(ask(all, "ads.example", REFUSED, HELLO, other), POLICY_REFUSE);
  clock.t += PROBE_INTERVAL - 1;
  EXPECT_EQ(ask(all, "ads.example", REFUSED, HELLO, other), POLICY_REFUSE);
  clock.t += 1;
  EXPECT_EQ(ask(all, "ads2.example", REFUSED, HELLO, other), POLICY_PROBE);
  EXPECT_EQ(ask(all, "ads.example", REFUSED, HELLO, "192.0.2.21"), POLICY_PROBE);  // its own
  const std::string junk = "\x16\x03\x01\x00\x02xx";
  const policy_verdict v = all.decide(other, junk.data(), junk.size(), "ads.example", REFUSED);
  EXPECT_EQ(v.action, POLICY_REFUSE);
  EXPECT_FALSE(v.keyed);
}

TEST(InterceptPolicy, ExclusionsExpire) {
  test_clock clock;
  intercept_policy p(INTERCEPT_ALL, "", clock.fn());
  p.request_seen(key_of());
  p.request_seen(key_of("192.0.2.11"));
  p.rejected(key_of(), "pinned.example", false);
  p.host_failed("clientcert.example", "the origin asks for a client certificate");
  p.host_failed("badcert.example", "the origin's certificate did not verify", "198.51.100.9");
  struct row {
    const char *name;
    const char *address;
    int64_t after;
    intercept_action action;
  };
  const row rows[] = {
      {"pinned.example", "192.0.2.10", 0, POLICY_RELAY},
      {"pinned.example", "192.0.2.11", 0, POLICY_INTERCEPT},  // the pin is the key's
      {"www.pinned.example", "192.0.2.10", 0, POLICY_INTERCEPT},
      {"clientcert.example", "192.0.2.11", 0, POLICY_RELAY},  // for everyone
      {"clientcert.example", "192.0.2.10", HOST_EXCLUSION - 1, POLICY_RELAY},
      {"clientcert.example", "192.0.2.10", HOST_EXCLUSION, POLICY_INTERCEPT},
      {"badcert.example", "192.0.2.10", 0, POLICY_RELAY},  // at that address
      {"pinned.example", "192.0.2.10", PIN_EXCLUSION - 1, POLICY_RELAY},
      {"pinned.example", "192.0.2.10", PIN_EXCLUSION, POLICY_INTERCEPT},
  };
  const int64_t start = clock.t;
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.address + " +" + std::to_string(r.after));
    clock.t = start + r.after;
    host_facts at = PLAIN;
    at.destination = "198.51.100.9";
    EXPECT_EQ(ask(p, r.name, at, HELLO, r.address), r.action);
  }
  // Elsewhere the host is intercepted.
  EXPECT_EQ(ask(p, "badcert.example", PLAIN, HELLO, "192.0.2.10"), POLICY_INTERCEPT);
}

TEST(InterceptPolicy, TableIsBoundedLeastRecentlySeenFirst) {
  test_clock clock;
  intercept_policy p(INTERCEPT_ALL, "", clock.fn());
  p.request_seen(key_of("192.0.2.1"));
  p.request_seen(key_of("192.0.2.2"));
  clock.t++;
  EXPECT_EQ(ask(p, "www.example", PLAIN, HELLO, "192.0.2.1"), POLICY_INTERCEPT);  // seen again
  for (size_t i = 0; p.key_count() < POLICY_MAX_KEYS; i++) {
    clock.t++;
    const std::string a = "2001:db8::" + std::to_string(i);
    (void)ask(p, "www.example", PLAIN, HELLO, a.c_str());
  }
  clock.t++;
  (void)ask(p, "www.example", PLAIN, HELLO, "198.51.100.1");
  EXPECT_EQ(p.key_count(), POLICY_MAX_KEYS);
  EXPECT_EQ(p.key_state(key_of("192.0.2.2")), TRUST_UNKNOWN);  // the oldest went
  EXPECT_EQ(p.key_state(key_of("192.0.2.1")), TRUST_YES);
}

TEST(InterceptPolicy, ClientStateForTheSetupPage) {
  test_clock clock;
  intercept_policy p(INTERCEPT_ALL, "", clock.fn());
  p.request_seen(key_of());
  clock.t += 5;
  p.rejected(key_of("192.0.2.10", OTHER_STACK), "ads.example", true);
  p.request_seen(key_of("192.0.2.99"));
  intercept_policy_install(&p);
  const std::vector<client_key_state> s = intercept_policy_client_state("192.0.2.10");
  intercept_policy_install(nullptr);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].fingerprint, id_of(OTHER_STACK));
  EXPECT_EQ(s[0].state, TRUST_NO);
  EXPECT_EQ(s[0].last_seen, clock.t);
  EXPECT_EQ(s[1].state, TRUST_YES);
  EXPECT_EQ(s[1].last_seen, clock.t - 5);
  EXPECT_TRUE(intercept_policy_client_state("192.0.2.10").empty());  // none installed
  EXPECT_STREQ(trust_state_name(TRUST_NO), "does not trust");
}

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InterceptPolicy, KeptAcrossRestarts) {
  char dir_template[] = "/tmp/qm-policy-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/" + POLICY_FILE;
  test_clock clock;
  {
    intercept_policy p(INTERCEPT_ALL, path, clock.fn());
    ASSERT_EQ(p.load(), 0);  // no file yet
    p.request_seen(key_of());
    p.rejected(key_of("192.0.2.10", OTHER_STACK), "ads.example", true);
    p.rejected(key_of(), "pinned.example", false);
    p.host_failed("clientcert.example", "test");
    p.host_failed("badcert.example", "test", "198.51.100.9");
    (void)ask(p, "www.example", PLAIN, HELLO, "192.0.2.77");  // unknown: not kept
  }
  const std::string text = read_all(path);
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
  EXPECT_EQ(text.find('/'), std::string::npos) << text;  // no URLs, no paths
  EXPECT_EQ(text.find("192.0.2.77"), std::string::npos) << text;
  {
    std::ofstream out(path, std::ios::app);
    out << "key 192.0.2.5 nothex trusts 1 2\nhost bad/host 99999999999\nwhat is this\n";
  }
  clock.t += 10;
  intercept_policy q(INTERCEPT_ALL, path, clock.fn());
  EXPECT_EQ(q.load(), 3);
  EXPECT_EQ(q.key_state(key_of()), TRUST_YES);
  EXPECT_EQ(q.key_state(key_of("192.0.2.10", OTHER_STACK)), TRUST_NO);
  EXPECT_EQ(ask(q, "pinned.example", PLAIN), POLICY_RELAY);
  EXPECT_EQ(ask(q, "clientcert.example", PLAIN), POLICY_RELAY);
  host_facts at = PLAIN;
  at.destination = "198.51.100.9";
  EXPECT_EQ(ask(q, "badcert.example", at), POLICY_RELAY);
  EXPECT_EQ(ask(q, "badcert.example", PLAIN), POLICY_INTERCEPT);
  EXPECT_EQ(ask(q, "www.example", PLAIN), POLICY_INTERCEPT);
  // The does-not-trust key keeps its age: it expires a day after it was learnt.
  clock.t += DISTRUST_EXPIRY - 10;
  EXPECT_EQ(ask(q, "ads.example", REFUSED, OTHER_STACK), POLICY_PROBE);
  // A directory that cannot be written leaves the table as it is.
  intercept_policy r(INTERCEPT_ALL, std::string(dir_template) + "/missing/x", clock.fn());
  r.request_seen(key_of());
  EXPECT_EQ(r.save(), POLICY_FILE_UNWRITABLE);
  EXPECT_EQ(r.key_state(key_of()), TRUST_YES);
  remove_tree(dir_template);
}

TEST(InterceptPolicy, NoInterceptList) {
  char dir_template[] = "/tmp/qm-noint-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/no-intercept.txt";
  test_clock clock;
  intercept_policy p(INTERCEPT_ALL, "", clock.fn());
  ASSERT_EQ(p.load_no_intercept(path), 0);
  EXPECT_EQ(read_all(path), NO_INTERCEPT_HEADER);  // written with its header only
  {
    std::ofstream out(path, std::ios::app);
    out << "Bank.Example\r\n  health.example  \n# comment\n\nnot a host\nhttps://x.example/\n";
  }
  EXPECT_EQ(p.load_no_intercept(path), 2);
  struct row {
    const char *host;
    bool never;
  };
  const row rows[] = {{"bank.example", true},       {"www.bank.example", true},
                      {"a.b.health.example", true}, {"notbank.example", false},
                      {"bank.example.com", false},  {"example", false},
                      {"x.example", false}};
  for (const row &r : rows) EXPECT_EQ(p.never_intercepted(r.host), r.never) << r.host;
  remove_tree(dir_template);
}

}  // namespace
