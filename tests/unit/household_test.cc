// The household's counts and the setup page at the service address: what is
// counted and for whom, the bounds, and what each path answers.
#include "http/household.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "http/setup_page.h"

// Checks the block and refusal counts kept per device and for the household, and the replies,
// profile and setup page at the service address. The counting tests feed hand-made timestamps into
// a fresh household_counts, under a fixture that pins the time zone, and compare the
// household_view it returns. The reply tests pass fake certificate bytes through PEM and split
// each reply with small string helpers. The page and chart tests fill a household_view by hand, so
// they do not depend on the counting. The printer here must stay outside the unnamed namespace for
// GoogleTest to find it.
void PrintTo(device_trust trust, std::ostream *os) { *os << device_trust_name(trust); }

namespace {

// Days and hours in UTC, whatever the machine's zone.
class Household : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    // Copied at once, because the setenv below may change the text getenv points to. An unset
    // variable is stored as "" too, so had_ is what tells it from a TZ that was set but empty.
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // The C library keeps its own copy of the zone. Changing the variable alone may leave a later
    // localtime_r with the old one.
    tzset();
  }
  void TearDown() override {
    // Unset and empty are different settings: an unset TZ means the system's default zone, while
    // glibc reads an empty one as UTC. So a variable that was not there is removed again instead
    // of being set to "".
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // 2027-01-03 10:30 UTC
  static constexpr int64_t NOON_ISH = 1798972200;
  // The TZ text from before the test, meaningful while had_ is true.
  std::string saved_;
  bool had_ = false;
};

// Turns the ranking into "host=count" texts in the order given, such as "ads.example=2", so that
// one comparison checks names, counts and order together.
std::vector<std::string> hosts_of(const block_counts &c) {
  std::vector<std::string> out;
  for (const host_count &h : c.top_hosts) out.push_back(h.host + "=" + std::to_string(h.count));
  return out;
}

// Refused hosts share one ranking with blocked ones: refused.example has 1 on each device and so 2
// for the household. Equal counts are expected in name order, which is why ads.example comes
// before refused.example there.
TEST_F(Household, DeviceSeesItsOwnCountsAndTheHouseholdsTotals) {
  household_counts counts;
  const int64_t t = NOON_ISH;
  counts.note_block("192.0.2.10", "ads.example", t);
  // Case does not make a new host: this adds to the entry of the line above, giving ads.example=2.
  counts.note_block("192.0.2.10", "ADS.example", t + 1);
  counts.note_block("192.0.2.10", "track.example", t + 2);
  // Noted for .20 alone. It must show up in the household's list but not in that of .10, whose
  // user would otherwise see what another device asked for.
  counts.note_block("192.0.2.20", "other-device-only.example", t + 3);
  counts.note_refusal("192.0.2.20", "refused.example", t + 4);
  counts.note_refusal("192.0.2.10", "refused.example", t + 5);

  struct row {
    const char *address;
    uint64_t blocked, refused;
    std::vector<std::string> hosts;
  } rows[] = {
      {"192.0.2.10", 3, 1, {"ads.example=2", "refused.example=1", "track.example=1"}},
      {"192.0.2.20", 1, 1, {"other-device-only.example=1", "refused.example=1"}},
      {"192.0.2.99", 0, 0, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.address);
    // Taken after the last event at t + 5 and on the same day, so nothing has aged out. The
    // address .99 was never noted and still gets a view: zeros of its own beside the full
    // household totals.
    const household_view v = counts.view(r.address, t + 10);
    EXPECT_EQ(v.address, r.address);
    EXPECT_EQ(v.device.blocked_today, r.blocked);
    EXPECT_EQ(v.device.refused_today, r.refused);
    EXPECT_EQ(hosts_of(v.device), r.hosts);
    EXPECT_EQ(v.household.blocked_today, 4u);
    EXPECT_EQ(v.household.refused_today, 2u);
    EXPECT_EQ(hosts_of(v.household),
              (std::vector<std::string>{"ads.example=2", "refused.example=2",
                                        "other-device-only.example=1", "track.example=1"}));
  }
  // Looking does not make a device known.
  EXPECT_EQ(counts.device_count(), 2u);
}

// Two windows are checked at once. Today begins at 00:00, while the chart covers the current hour
// and the 23 before it, so at 10:30 a block at 23:59 yesterday is outside the first and inside the
// second.
TEST_F(Household, TodayStartsAtMidnightAndTheChartKeepsTwentyFourHours) {
  household_counts counts;
  const int64_t midnight = NOON_ISH - 10 * 3600 - 1800;                  // 2027-01-03 00:00 UTC
  // The chart's oldest hour starts at 11:00 yesterday, 13 hours before midnight. This block lies
  // 12 hours further back.
  counts.note_block("192.0.2.10", "old.example", midnight - 25 * 3600);  // out of the chart
  counts.note_block("192.0.2.10", "yesterday.example", midnight - 60);   // 23:59 the day before
  // A refusal one second before midnight does two jobs: it must not count for today, and it must
  // not raise the 23:00 bar, which counts blocks and stays at 1.
  counts.note_refusal("192.0.2.10", "late.example", midnight - 1);
  counts.note_block("192.0.2.10", "today.example", midnight);
  counts.note_block("192.0.2.10", "today.example", NOON_ISH);

  const household_view v = counts.view("192.0.2.10", NOON_ISH);
  EXPECT_EQ(v.device.blocked_today, 2u);
  EXPECT_EQ(v.device.refused_today, 0u);
  EXPECT_EQ(hosts_of(v.device), (std::vector<std::string>{"today.example=2"}));
  EXPECT_EQ(v.hour_start, NOON_ISH - 1800);
  // Bars run from oldest to newest. With 10:00 at index 23, hour H of today sits at 23 - (10 - H),
  // so 00:00 is at 13 and the hour before it at 12.
  std::array<uint64_t, HOUSEHOLD_HOURS> want{};
  want[23] = 1;       // 10:00, the current hour
  want[23 - 10] = 1;  // 00:00
  want[23 - 11] = 1;  // 23:00 the day before
  EXPECT_EQ(v.device.blocked_per_hour, want);
  EXPECT_EQ(v.household.blocked_per_hour, want);

  // A day later with nothing new: everything has aged out.
  const household_view later = counts.view("192.0.2.10", NOON_ISH + 86400);
  // At 10:30 the next day the chart starts at 11:00, so the block noted at 10:30 has just dropped
  // out. A chart one hour too long would still show it.
  EXPECT_EQ(later.device.blocked_today, 0u);
  EXPECT_TRUE(later.device.top_hosts.empty());
  EXPECT_EQ(later.household.blocked_per_hour, (std::array<uint64_t, HOUSEHOLD_HOURS>{}));
}

TEST_F(Household, TablesStayWithinTheirBounds) {
  household_counts counts;
  const int64_t t = NOON_ISH;
  // One device more than the table holds: the one seen longest ago goes.
  for (size_t i = 0; i <= HOUSEHOLD_DEVICES_MAX; ++i)
    counts.note_block("198.51.100." + std::to_string(i), "x.example", t + static_cast<int64_t>(i));
  // The loop noted one device more than fits, each a second after the last, so .0 is the oldest
  // and .1 the oldest that stays.
  EXPECT_EQ(counts.device_count(), HOUSEHOLD_DEVICES_MAX);
  EXPECT_EQ(counts.view("198.51.100.0", t + 100).device.blocked_today, 0u);
  EXPECT_EQ(counts.view("198.51.100.1", t + 100).device.blocked_today, 1u);
  // Dropping a device loses its own counts but not its share of the household's, hence a total one
  // above the table's size.
  EXPECT_EQ(counts.view("198.51.100.0", t + 100).household.blocked_today,
            HOUSEHOLD_DEVICES_MAX + 1);

  // Many one-off hosts cannot push out a host blocked again and again.
  household_counts hosts;
  // The one-off hosts carry the same timestamp as these blocks, so a later time cannot be what
  // keeps heavy.example in the table. Its count of 50 has to.
  for (int i = 0; i < 50; ++i) hosts.note_block("192.0.2.10", "heavy.example", t);
  for (size_t i = 0; i < 4 * HOUSEHOLD_HOSTS_MAX; ++i)
    hosts.note_block("192.0.2.10", "one-off-" + std::to_string(i) + ".example", t);
  const household_view v = hosts.view("192.0.2.10", t);
  // Stops the test here if the list is short, since the index below would otherwise read past its
  // end.
  ASSERT_EQ(v.device.top_hosts.size(), HOUSEHOLD_TOP_HOSTS);
  EXPECT_EQ(v.device.top_hosts[0].host, "heavy.example");
  EXPECT_EQ(v.household.top_hosts[0].host, "heavy.example");
  // A host that loses its place in the table still counts in the total, so the 50 repeats and the
  // one-offs are all in it.
  EXPECT_EQ(v.device.blocked_today, 50 + 4 * HOUSEHOLD_HOSTS_MAX);

  // Names are cut at a DNS name's length, addresses at an IPv6 text's.
  household_counts names;
  names.note_block(std::string(100, '1'), std::string(400, 'A'), t);
  // The overlong address is passed again as it was. Finding the entry shows that noting and
  // viewing cut an address the same way; if they did not, the lookup would miss.
  const household_view n = names.view(std::string(100, '1'), t);
  ASSERT_EQ(n.device.top_hosts.size(), 1u);
  EXPECT_EQ(n.device.top_hosts[0].host, std::string(HOUSEHOLD_HOST_NAME_MAX, 'a'));
  EXPECT_EQ(n.address.size(), HOUSEHOLD_ADDRESS_MAX);
}

// The steps build on each other on one object, so their order matters. The last one shows that a
// completed handshake is not remembered for good: a later one that fails takes the trust back.
TEST_F(Household, TrustFollowsTheLastInterceptedHandshake) {
  household_counts counts;
  struct step {
    bool has_step, completed;
    device_trust want;
  } steps[] = {{false, false, DEVICE_TRUST_UNKNOWN},
               {true, false, DEVICE_TRUST_NO},
               {true, true, DEVICE_TRUST_YES},
               {true, false, DEVICE_TRUST_NO}};
  for (const step &s : steps) {
    if (s.has_step) counts.note_handshake("192.0.2.10", s.completed, NOON_ISH);
    EXPECT_EQ(counts.view("192.0.2.10", NOON_ISH).trust, s.want);
    // The neighbouring address has no handshake at any step, so one device's result must not leak
    // to another.
    EXPECT_EQ(counts.view("192.0.2.11", NOON_ISH).trust, DEVICE_TRUST_UNKNOWN);
  }
}

// ---- the service address ----

// Arbitrary bytes in a PEM frame: the endpoints never parse the certificate.
std::string fake_der() {
  std::string der;
  // 37 and 256 have no common factor, so the bytes pass through all 256 values, zero included,
  // before they repeat. 700 is 3 * 233 + 1, which makes the base64 text end in padding.
  for (int i = 0; i < 700; ++i) der.push_back(static_cast<char>((i * 37 + 11) & 0xff));
  return der;
}

std::string pem_of(const std::string &der) {
  const std::string b64 = base64_encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // The 700 bytes of fake_der give 936 characters: 14 lines of 64 and a last one of 40, which
  // substr cuts short by itself.
  for (size_t at = 0; at < b64.size(); at += 64) pem += b64.substr(at, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// Gives a field's value, or "(none)" when it is missing, which an empty value would not tell. The
// CRLF in the search text keeps the status line and the tail of a longer name from matching. Names
// must match in case.
std::string header_field(const std::string &reply, const std::string &name) {
  const size_t end = reply.find("\r\n\r\n");
  const std::string head = reply.substr(0, end);
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  const size_t from = at + 4 + name.size();
  // The header was cut before its final CRLF, so the last field has no line end to find. The
  // length is then npos - from, still more than what is left, and substr runs to the end.
  return head.substr(from, head.find("\r\n", from) - from);
}

std::string body_of(const std::string &reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

TEST(Base64, PemFrameRoundTripAndBadInput) {
  for (const std::string &der :
       {std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"), fake_der()}) {
    SCOPED_TRACE(der.size());
    std::string back;
    ASSERT_EQ(pem_certificate_der(pem_of(der), &back), 0);
    EXPECT_EQ(back, der);
  }
  EXPECT_EQ(base64_encode("Man"), "TWFu");
  EXPECT_EQ(base64_encode("Ma"), "TWE=");
  EXPECT_EQ(base64_encode("M"), "TQ==");
  // Shared by the rows below and expected to be empty after each, so a decoder that stops midway
  // must not leave the part it had decoded.
  std::string out;
  for (const char *bad : {"", "no frame at all", "-----BEGIN CERTIFICATE-----\nQUJD\n",
                          "-----BEGIN CERTIFICATE-----\nQU*D\n-----END CERTIFICATE-----\n",
                          "-----BEGIN CERTIFICATE-----\nQQ==QUJD\n-----END CERTIFICATE-----\n",
                          "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(pem_certificate_der(bad, &out), -1);
    EXPECT_TRUE(out.empty());
  }
}

TEST(AcceptsHtml, AcceptFieldOnly) {
  struct row {
    const char *header;
    bool html;
  } rows[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nAccept: text/html,application/xhtml+xml\r\n\r\n", true},
      {"GET / HTTP/1.1\r\naccept:  TEXT/HTML;q=0.9\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUser-Agent: text/html\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.header);
    EXPECT_EQ(http_accepts_html(r.header), r.html);
  }
}

TEST(ServiceAddressReply, EachPathWithAndWithoutTheCa) {
  const std::string der = fake_der();
  const std::string pem = pem_of(der);
  const std::string root = "http://" QM_SERVICE_ADDRESS;
  // The request line says "GET /" even for rows with another path, so the path has to come from
  // the url argument. This text supplies the Accept field alone.
  const std::string browser = "GET / HTTP/1.1\r\nAccept: text/html,*/*\r\n\r\n";
  const std::string plain = "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n";
  struct row {
    std::string url, header;
    bool ca;
    const char *status, *type, *disposition;
    std::string body;  // exact, or "" to skip
  } rows[] = {
      {root + "/", plain, true, "HTTP/1.0 200 OK", "application/x-x509-ca-cert", "(none)", pem},
      {root + "/", browser, true, "HTTP/1.0 200 OK", "text/html; charset=utf-8", "(none)", ""},
      {root + "/", browser, false, "HTTP/1.0 200 OK", "text/html; charset=utf-8", "(none)", ""},
      {root + "/", plain, false, "HTTP/1.0 503 Service Unavailable", "text/plain", "(none)", ""},
      {root + "/ca.crt", plain, true, "HTTP/1.0 200 OK", "application/x-x509-ca-cert",
       "attachment; filename=\"quillmere-ca.crt\"", pem},
      {root + "/ca.crt?x=1", browser, true, "HTTP/1.0 200 OK", "application/x-x509-ca-cert",
       "attachment; filename=\"quillmere-ca.crt\"", pem},
      {root + "/ca.der", plain, true, "HTTP/1.0 200 OK", "application/pkix-cert",
       "attachment; filename=\"quillmere-ca.cer\"", der},
      {"https://" QM_SERVICE_ADDRESS "/quillmere.mobileconfig", plain, true, "HTTP/1.0 200 OK",
       "application/x-apple-aspen-config", "attachment; filename=\"quillmere.mobileconfig\"",
       apple_ca_profile(der)},
      {root + "/ca.der", plain, false, "HTTP/1.0 503 Service Unavailable", "text/plain", "(none)",
       ""},
      {root + "/quillmere.mobileconfig", plain, false, "HTTP/1.0 503 Service Unavailable",
       "text/plain", "(none)", ""},
      {root + "/x", browser, true, "HTTP/1.0 200 OK", "application/javascript", "(none)",
       "['error']"},
      {root + "/ca.crt/x", plain, true, "HTTP/1.0 200 OK", "application/javascript", "(none)",
       "['error']"},
  };
  // The root depends on both inputs: a browser gets the page with or without a CA, other clients
  // get the PEM or a 503. A query after /ca.crt is ignored, while a further path segment makes it
  // an unknown path.
  for (const row &r : rows) {
    SCOPED_TRACE(r.url + (r.ca ? " with CA" : " without CA") +
                 (r.header == browser ? " browser" : ""));
    ks_string out;
    const int length =
        service_address_reply(&out, {r.url, r.header, "192.0.2.10", r.ca ? pem : ""});
    // Built from pointer and length, because the DER body holds zero bytes that would end a C
    // string early.
    const std::string reply(out.s, out.l);
    EXPECT_EQ(length, static_cast<int>(reply.size()));
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), r.status);
    EXPECT_EQ(header_field(reply, "Content-Type"), r.type);
    EXPECT_EQ(header_field(reply, "Content-Disposition"), r.disposition);
    EXPECT_EQ(header_field(reply, "Content-Length"), std::to_string(body_of(reply).size()));
    if (!r.body.empty()) {
      EXPECT_EQ(body_of(reply), r.body);
    }
    // A CA served is a CA download; the page and the error script are not.
    const std::string type = r.type;
    // The predicate must agree with the reply built from the same arguments. For /x with a CA the
    // type is the script's, so false is expected; for /ca.der with a CA, true.
    EXPECT_EQ(service_serves_ca({r.url, r.header, "192.0.2.10", r.ca ? pem : ""}),
              r.ca && type != "text/html; charset=utf-8" && type != "application/javascript");
  }
}

// A text that is not empty but does not decode must be answered like a missing CA on the paths
// that need DER.
TEST(ServiceAddressReply, PemThatDoesNotDecodeGivesNoDerOrProfile) {
  for (const char *path : {"/ca.der", "/quillmere.mobileconfig"}) {
    SCOPED_TRACE(path);
    ks_string out;
    service_address_reply(
        &out, {std::string("http://" QM_SERVICE_ADDRESS) + path, "", "a", "not a certificate"});
    EXPECT_TRUE(std::string_view(out.s, out.l).starts_with("HTTP/1.0 503"));
  }
}

TEST(DerCommonName, FirstCommonNameOrNothing) {
  using namespace std::string_literals;
  // The s suffix matters in the rows below, where literals hold zero bytes. Literals such as
  // "\x13\x02" and "ab" are kept apart because a hex escape takes in every hex digit after it.
  const std::string oid = "\x06\x03\x55\x04\x03"s;
  struct row {
    const char *name;
    std::string der;
    std::string want;
  } rows[] = {
      {"utf8", "\x30\x10"s + oid + "\x0c\x05" + "hello" + oid + "\x0c\x03" + "two", "hello"},
      {"printable", "\x31"s + oid + "\x13\x02" + "ab", "ab"},
      {"empty name", oid + "\x0c\x00"s, ""},
      {"no common name", "\x30\x03\x06\x01\x00"s, ""},
      {"length past the end", oid + "\x0c\x09" + "abc", ""},
      {"long-form length", oid + "\x0c\x81\x03" + "abc", ""},
      {"not a string", oid + "\x02\x01\x05", ""},
      {"cut after the oid", oid, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(der_common_name(r.der), r.want);
  }
  // The profile shows the name, escaped for XML.
  const std::string profile = apple_ca_profile("\x30"s + oid + "\x0c\x07" + "a&b<c>d");
  EXPECT_NE(profile.find("<string>a&amp;b&lt;c&gt;d</string>"), std::string::npos);
}

TEST(AppleProfile, RootPayloadAndStableIdentifiers) {
  const std::string der = fake_der();
  const std::string profile = apple_ca_profile(der);
  std::string joined;
  const std::string b64 = base64_encode(der);
  for (size_t at = 0; at < b64.size(); at += 64) joined += b64.substr(at, 64) + "\n";
  EXPECT_NE(profile.find("<data>\n" + joined + "      </data>"), std::string::npos);
  EXPECT_NE(profile.find("<string>com.apple.security.root</string>"), std::string::npos);
  EXPECT_NE(profile.find("<string>Configuration</string>"), std::string::npos);
  EXPECT_EQ(profile, apple_ca_profile(der));  // installing again replaces, not adds
  EXPECT_NE(profile, apple_ca_profile(der + "x"));
  // The profile and its payload carry distinct identifiers.
  std::vector<std::string> uuids;
  const std::string key = "<key>PayloadUUID</key>\n";
  // Stepping over the key just found keeps find from returning the same place for ever.
  for (size_t at = 0; (at = profile.find(key, at)) != std::string::npos; at += key.size()) {
    // 8 is the length of "<string>", so the value starts right after the tag.
    const size_t from = profile.find("<string>", at) + 8;
    uuids.push_back(profile.substr(from, profile.find("</string>", from) - from));
  }
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_NE(uuids[0], uuids[1]);
  for (const std::string &u : uuids) {
    // 36 is the length of a UUID as text: 32 hex digits and 4 hyphens.
    EXPECT_EQ(u.size(), 36u) << u;
  }
}

TEST(SetupPage, StepsCountsChartAndNothingFromOutsideUnescaped) {
  household_view v;
  v.address = "192.0.2.10";
  v.trust = DEVICE_TRUST_NO;
  v.device.blocked_today = 7;
  v.device.refused_today = 3;
  // Host names come from the network, so one here carries markup. It must appear escaped in the
  // page, and the search for "<script" below must find nothing.
  v.device.top_hosts = {{"<script>alert(1)</script>.example", 5}, {"ads.example", 2}};
  v.household.blocked_today = 40;
  v.household.refused_today = 9;
  v.household.top_hosts = {{"ads.example", 30}};
  v.device.blocked_per_hour[23] = 5;
  v.household.blocked_per_hour[23] = 10;
  v.household.blocked_per_hour[0] = 4;
  v.hour_start = 1798970400;

  const std::string page = setup_page_html(v, true, "router.lan <2027-01-03>");
  for (const char *want : {"<meta name=\"viewport\"",
                           ">Android<",
                           ">iPhone and iPad<",
                           "Certificate Trust Settings",
                           ">macOS<",
                           ">Windows<",
                           ">Linux<",
                           ">Firefox",
                           "href=\"/ca.crt\"",
                           "href=\"/ca.der\"",
                           "href=\"/quillmere.mobileconfig\"",
                           "<code>192.0.2.10</code>",
                           "did not accept",
                           ">7<",
                           ">3<",
                           ">40<",
                           ">9<",
                           "&lt;script&gt;alert(1)&lt;/script&gt;.example",
                           "<svg",
                           "Devices that cannot install it",
                           "full trust for <b>router.lan &lt;2027-01-03&gt;</b>"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(page.find(want), std::string::npos);
  }
  // No script, no outside resource: the page stands alone.
  for (const char *never : {"<script", "src=", "http://", "https://", "@import", "url("}) {
    SCOPED_TRACE(never);
    // The SVG's namespace is a name, never fetched.
    std::string p = page;
    const std::string ns = "xmlns=\"http://www.w3.org/2000/svg\"";
    // Each round removes one copy and searches again from the start, until none is left. It works
    // on a copy of the page, so the other checks see the original.
    for (size_t at; (at = p.find(ns)) != std::string::npos;) p.erase(at, ns.size());
    EXPECT_EQ(p.find(never), std::string::npos);
  }
  // Without a CA there is nothing to download.
  const std::string off = setup_page_html(v, false, "");
  EXPECT_EQ(off.find("href=\"/ca.crt\""), std::string::npos);
  EXPECT_NE(off.find("HTTPS filtering is off"), std::string::npos);
}

TEST(SetupPage, ChartBarsFollowTheCountsOnARoundScale) {
  // Hour 12 gets a bar for the household and one for the device, hour 0 one for the household:
  // three in all. The heights follow from 140 / 10 units per block.
  household_view v;
  v.hour_start = 0;
  v.household.blocked_per_hour[0] = 10;
  v.household.blocked_per_hour[12] = 5;
  v.device.blocked_per_hour[12] = 1;
  const std::string svg = blocked_chart_svg(v);
  // The scale tops out at 10: heights of 140, 70 and 14 units.
  for (const char *want : {"height=\"140\" fill=\"#9fbfe0\"", "height=\"70\" fill=\"#9fbfe0\"",
                           "height=\"14\" fill=\"#1f5fa8\"", ">10</text>", ">5</text>"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(svg.find(want), std::string::npos);
  }
  size_t bars = 0;
  for (size_t at = 0; (at = svg.find("<rect", at)) != std::string::npos; ++at) ++bars;
  EXPECT_EQ(bars, 3u + 2u);  // three bars and the legend's two swatches
  // An empty day draws no bar and a scale of 1.
  const std::string empty = blocked_chart_svg(household_view{});
  size_t rects = 0;
  for (size_t at = 0; (at = empty.find("<rect", at)) != std::string::npos; ++at) ++rects;
  EXPECT_EQ(rects, 2u);
}

}  // namespace
