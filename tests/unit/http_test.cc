// HTTP message handling: header walker and parser, filter request, canned
// replies, chunked and compressed bodies, rebuilt headers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adblock/adblock.h"
#include "adblock/rule.h"
#include "common/settings.h"
#include "http/body.h"
#include "http/content_type.h"
#include "http/filter_request.h"
#include "http/header.h"
#include "http/replies.h"

// Failures name the results.
void PrintTo(http_walk_result result, std::ostream *os) { *os << http_walk_result_name(result); }
// GoogleTest finds these by argument-dependent lookup, which searches the enum's own namespace.
// Moved into the unnamed namespace below, they would be passed over and a failure would show bare
// numbers.
void PrintTo(dechunk_result result, std::ostream *os) { *os << dechunk_result_name(result); }
void PrintTo(service_kind kind, std::ostream *os) { *os << service_kind_name(kind); }

namespace {

using namespace std::string_literals;

// Makes a null pointer comparable and printable: building a std::string from null is undefined,
// and "(null)" keeps a field that was absent apart from one that was empty.
std::string text_or_null(const char *text) { return text ? std::string(text) : "(null)"; }
std::string text_or_null(const owned_text &text) { return text_or_null(text.get()); }

// ---- message start, header length, NUL search ----

TEST(HttpMessageStart, MethodsAndVersions) {
  struct row {
    const char *bytes;  // at least 9 readable bytes
    bool start;
  };
  // A known method or HTTP/1.0 or HTTP/1.1 must be followed directly by a space, in any letter
  // case. "HTTP/1.10 200" fails because its ninth byte is '0' where the space should be, and a tab
  // after GET does not count as one.
  const row rows[] = {
      {"GET / HTTP/1.1", true},
      {"get / HTTP/1.1", true},
      {"POST /f HTTP/1.0", true},
      {"HTTP/1.0 200 OK", true},
      {"http/1.1 404 x", true},
      {"HEAD / HTTP/1.1", true},
      {"OPTIONS * HTTP/1.1", true},
      {"options /x HTTP/1.1", true},
      {"PUT /x HTTP/1.1", true},
      {"DELETE /x HTTP/1.1", true},
      {"TRACE / HTTP/1.1", true},
      {"PATCH /x HTTP/1.1", true},
      {"CONNECT a:443 HTTP/1.1", true},
      {"BREW /pot HTTP/1.1", false},
      {"OPTIONSX / HTTP/1.1", false},
      {"HTTP/2.0 200 OK", false},
      {"GETX / HTTP/1.1", false},
      {" GET / HTTP/1.1", false},
      {"GET\t/ HTTP/1.1", false},
      {"HTTP/1.10 200", false},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(http_is_message_start(r.bytes), r.start);
  }
  // The space must lie within the first 9 bytes, and a zero byte ends the look.
  EXPECT_FALSE(http_is_message_start("HTTP/1.1\0 200 OK"));
  // The zero byte stands after "GE", before any space, so no token is complete when the look ends.
  EXPECT_FALSE(http_is_message_start("GE\0 / HTTP/1.1"));
}

// The length includes the empty line itself: 16 bytes of start line, 9 of Host and 2 more make 27.
// Further empty lines belong to the body, and 0 means that the header has not ended yet.
TEST(HttpHeaderLength, FindsFirstEmptyLine) {
  struct row {
    const char *data;
    int length;
  };
  const row rows[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n\r\n\r\n", 27},
      {"\r\n\r\n", 4},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\n\n", 0},
      {"", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.data);
    EXPECT_EQ(http_header_length(r.data), r.length);
  }
}

// 0 stands for "none found", so a zero at index 0 cannot be reported and the search begins at the
// second byte. A zero past the given length is not seen, and a length of 0 or less finds nothing.
TEST(HttpFindNul, FirstZeroAfterTheFirstByte) {
  struct row {
    std::string data;
    int length;
    int index;
  };
  const row rows[] = {
      {"ab\0c"s, 4, 2}, {"abc"s, 3, 0},   {"\0abc"s, 4, 0},  {"a\0\0"s, 3, 1},
      {"ab\0c"s, 2, 0}, {"ab\0c"s, 0, 0}, {"ab\0c"s, -1, 0}, {"a"s, 1, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "length " << r.length << " index " << r.index);
    EXPECT_EQ(http_find_nul(r.data.data(), r.length), r.index);
  }
}

// ---- header walker ----

TEST(HttpWalkHeader, ResultCodes) {
  struct row {
    std::string data;
    http_walk_result result;
  };
  // The codes tell how far the walk came. Without a first CRLF the start line is incomplete; with
  // it, what is missing is the rest. A start line needs a space and a field line a colon, which is
  // why a folded line fails unless it happens to hold a colon itself.
  const row rows[] = {
      {"", HTTP_WALK_START_INCOMPLETE},
      {"G", HTTP_WALK_START_INCOMPLETE},
      {"GET / HTTP/1.1", HTTP_WALK_START_INCOMPLETE},
      {"GET / HTTP/1.1\r", HTTP_WALK_START_INCOMPLETE},
      {"GET / HTTP/1.1\n\n", HTTP_WALK_START_INCOMPLETE},  // bare line feeds are no line ends
      {"\r\nHost: a\r\n\r\n", HTTP_WALK_BAD_START},
      {"GET\r\n\r\n", HTTP_WALK_BAD_START},
      {"GET / HTTP/1.1\r\n", HTTP_WALK_INCOMPLETE},
      {"GET / HTTP/1.1\r\nHost: a", HTTP_WALK_INCOMPLETE},
      {"GET / HTTP/1.1\r\nHost: a\r\n", HTTP_WALK_INCOMPLETE},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", HTTP_WALK_INCOMPLETE},
      {"GET / HTTP/1.1\r\nHost: a\n\n", HTTP_WALK_INCOMPLETE},
      {"GET / HTTP/1.1\r\nX-Foo bar\r\n\r\n", HTTP_WALK_BAD_FIELD},
      {"GET / HTTP/1.1\r\nX-Foo: a\r\n folded\r\n\r\n", HTTP_WALK_BAD_FIELD},
      {"GET / HTTP/1.1\r\nX-Foo: a\r\n\tx: folded\r\n\r\n", HTTP_WALK_OK},
      {"GET / HTTP/1.1\r\n: v\r\n\r\n", HTTP_WALK_OK},
      {"GET / HTTP/1.1\r\n\r\n", HTTP_WALK_OK},
      {"GET / HTTP/1.1\r\n\r\nnot examined\r\nat all", HTTP_WALK_OK},
      {"X \r\n\r\n", HTTP_WALK_OK},
      {" \r\n\r\n", HTTP_WALK_OK},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.data);
    // Both callbacks may be null. The walk then checks the form of the header and reports nothing.
    EXPECT_EQ(
        http_walk_header(nullptr, r.data.data(), static_cast<int>(r.data.size()), nullptr, nullptr),
        r.result);
  }
}

// The context handed to http_walk_header. It collects the spans as text and holds the answers the
// callbacks give: stop_start is returned as it is, and any value but 0 refuses.
struct walk_record {
  std::vector<std::string> calls;
  int stop_start = 0;
  int stop_field_at = -1;  // index of the field whose callback refuses
  int fields = 0;
};

// The spans are pointer and length into the header's bytes with no terminator, so they are copied
// by length.
int record_start(void *context, const char *token, int token_length, const char *rest,
                 int rest_length) {
  auto *record = static_cast<walk_record *>(context);
  record->calls.push_back("start[" + std::string(token, token_length) + "][" +
                          std::string(rest, rest_length) + "]");
  return record->stop_start;
}

int record_field(void *context, const char *name, int name_length, const char *value,
                 int value_length) {
  auto *record = static_cast<walk_record *>(context);
  record->calls.push_back("field[" + std::string(name, name_length) + "][" +
                          std::string(value, value_length) + "]");
  // The index is compared before it is counted up: with stop_field_at at 1, the second field
  // refuses. The default of -1 matches no index, so the walk runs to its end.
  return record->fields++ == record->stop_field_at ? 1 : 0;
}

// The token ends at the first space and the spaces after it are skipped, but inner and trailing
// spaces of the rest stay. A value loses leading spaces and not a leading tab, and a name ends at
// its first colon, so "Colon::x: y" splits into "Colon" and ":x: y".
TEST(HttpWalkHeader, CallbackSpansAndOrder) {
  const std::string data =
      "GET   /x  HTTP/1.0 \r\n"
      "Host:   a.b \t\r\n"
      "X-Tab:\tv\r\n"
      ":empty name\r\n"
      "Colon::x: y\r\n"
      "\r\n"
      "Ignored: after\r\n";
  walk_record record;
  ASSERT_EQ(http_walk_header(&record, data.data(), static_cast<int>(data.size()), record_start,
                             record_field),
            HTTP_WALK_OK);
  const std::vector<std::string> expected = {
      "start[GET][/x  HTTP/1.0 ]", "field[Host][a.b \t]", "field[X-Tab][\tv]",
      "field[][empty name]",       "field[Colon][:x: y]",
  };
  EXPECT_EQ(record.calls, expected);

  walk_record leading_space;
  // A start line that begins with a space has an empty token, which the walker passes on. Judging
  // it is left to the callback.
  const std::string odd = " /p HTTP/1.1\r\n\r\n";
  ASSERT_EQ(http_walk_header(&leading_space, odd.data(), static_cast<int>(odd.size()), record_start,
                             record_field),
            HTTP_WALK_OK);
  EXPECT_EQ(leading_space.calls, std::vector<std::string>{"start[][/p HTTP/1.1]"});
}

// A refusal comes back as the same code a malformed line gives, whatever the callback returned: 7
// from the start callback becomes HTTP_WALK_BAD_START.
TEST(HttpWalkHeader, RefusingCallbacksStopTheWalk) {
  const std::string data = "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n";
  const int length = static_cast<int>(data.size());

  walk_record start;
  start.stop_start = 7;
  EXPECT_EQ(http_walk_header(&start, data.data(), length, record_start, record_field),
            HTTP_WALK_BAD_START);
  EXPECT_EQ(start.calls.size(), 1u);

  // Refusing at index 1 leaves three calls on record: the start line, A and B. C is not reached.
  walk_record field;
  field.stop_field_at = 1;
  EXPECT_EQ(http_walk_header(&field, data.data(), length, record_start, record_field),
            HTTP_WALK_BAD_FIELD);
  EXPECT_EQ(field.calls.size(), 3u) << "the walk ends at the refusing field";

  walk_record fields_only;
  EXPECT_EQ(http_walk_header(&fields_only, data.data(), length, nullptr, record_field),
            HTTP_WALK_OK);
  EXPECT_EQ(fields_only.calls.size(), 3u);
}

// ---- header parser ----

struct parsed_fields {
  // The defaults describe a header in which nothing was recognised, so a row names just what
  // differs. Designated initialisers must follow the order of these members.
  http_walk_result result = HTTP_WALK_OK;
  // The text between the method and the last " HTTP/" of the line, so "GET /a HTTP/1.1 HTTP/1.1"
  // gives "/a HTTP/1.1". It stays null for a response.
  const char *url = nullptr;
  const char *host = nullptr;
  const char *referer = nullptr;
  const char *content_type = nullptr;
  const char *content_encoding = nullptr;
  const char *user_agent = nullptr;
  int status = 0;
  // Expected for responses alone: the request rows leave it at 0 even where their line says
  // HTTP/1.1.
  int http11 = 0;
  // A 1.1 response starts at 1 and a 1.0 response at 0, and a Connection field changes that by how
  // its value begins: "keep-alive, Upgrade" keeps the connection, "Upgrade, keep-alive" does not.
  int keep_alive = 0;
  // Says that a Transfer-Encoding field was there, not which coding it named: the row with
  // "identity" expects 1.
  int chunked = 0;
  // Ready for zlib's inflate: 47 is 32 + 15, which detects a gzip or zlib wrapper, and -15 means
  // raw deflate. 0 stands for no compression, and -255 for a value that is not recognised as a
  // whole, such as "gzip " with its trailing space or a list.
  int window_bits = 0;
  // Leading digits count and the rest is ignored, so "12abc" gives 12 and "abc" gives 0. A sign is
  // accepted. Numbers too large for 32 bits stop at INT32_MAX or -INT32_MAX instead of wrapping.
  int content_length = 0;
  int host_fields = -1;  // -1: one when a host is expected, none otherwise
};

void expect_text(const owned_text &actual, const char *expected, const char *what) {
  EXPECT_EQ(text_or_null(actual), text_or_null(expected)) << what;
}

TEST(HttpParseHeader, RecognisedFields) {
  // The data is a std::string because one row has a zero byte inside a field name. Its explicit
  // length of 13 keeps the bytes after the zero, which a plain C string would lose.
  struct row {
    std::string data;
    parsed_fields want;
  };
  const std::string req = "GET / HTTP/1.1\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const row rows[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", {.url = "/", .host = "a"}},
      {ok + "Connection: close\r\n\r\n", {.status = 200, .http11 = 1, .keep_alive = 0}},
      {ok + "\r\n", {.status = 200, .http11 = 1, .keep_alive = 1}},
      {"HTTP/1.0 404 Not Found\r\n\r\n", {.status = 404}},
      {"HTTP/1.0 404 Not Found\r\nConnection: Keep-Alive\r\n\r\n",
       {.status = 404, .keep_alive = 1}},
      {ok + "Connection: keep-alive, Upgrade\r\n\r\n",
       {.status = 200, .http11 = 1, .keep_alive = 1}},
      {ok + "Connection: Upgrade, keep-alive\r\n\r\n",
       {.status = 200, .http11 = 1, .keep_alive = 0}},
      {"http/1.1 301 Moved\r\n\r\n", {.status = 301, .http11 = 1, .keep_alive = 1}},
      {"HTTPX 7 odd\r\n\r\n", {.status = 7}},  // four bytes "HTTP" make a response
      {"HTTP/1.1 abc\r\n\r\n", {.status = 0, .http11 = 1, .keep_alive = 1}},
      {"HTTP/1.1    204\r\n\r\n", {.status = 204, .http11 = 1, .keep_alive = 1}},
      {"HTTP/1.1 99999999999999 Big\r\n\r\n", {.status = INT32_MAX, .http11 = 1, .keep_alive = 1}},
      {req + "Content-Encoding: GZIP\r\n\r\n",
       {.url = "/", .content_encoding = "GZIP", .window_bits = 47}},
      {req + "Content-Encoding: gzip \r\n\r\n",
       {.url = "/", .content_encoding = "gzip ", .window_bits = -255}},
      {req + "Content-Encoding: deflate\r\n\r\n",
       {.url = "/", .content_encoding = "deflate", .window_bits = -15}},
      {req + "Content-Encoding: None\r\n\r\n",
       {.url = "/", .content_encoding = "None", .window_bits = 0}},
      {req + "Content-Encoding: gzip, deflate\r\n\r\n",
       {.url = "/", .content_encoding = "gzip, deflate", .window_bits = -255}},
      {req + "Content-Encoding: br\r\n\r\n",
       {.url = "/", .content_encoding = "br", .window_bits = -255}},
      {req + "Content-Encoding:\r\n\r\n",
       {.url = "/", .content_encoding = "", .window_bits = -255}},
      {req + "Transfer-Encoding: identity\r\n\r\n", {.url = "/", .chunked = 1}},
      {req + "host:   a.b  \r\n\r\n", {.url = "/", .host = "a.b  "}},
      {req + "Host:\ta\r\n\r\n", {.url = "/", .host = "\ta"}},
      {req + "Host: a\r\nHOST: b\r\n\r\n", {.url = "/", .host = "b", .host_fields = 2}},
      {req + "Referer: http://x/y\r\nUser-Agent: UA/1 (x)\r\nContent-Type: text/html; q\r\n\r\n",
       {.url = "/",
        .referer = "http://x/y",
        .content_type = "text/html; q",
        .user_agent = "UA/1 (x)"}},
      {req + "Content-Length: 42\r\n\r\n", {.url = "/", .content_length = 42}},
      {req + "Content-Length: -5\r\n\r\n", {.url = "/", .content_length = -5}},
      {req + "Content-Length: +7\r\n\r\n", {.url = "/", .content_length = 7}},
      {req + "Content-Length: 12abc\r\n\r\n", {.url = "/", .content_length = 12}},
      {req + "Content-Length: abc\r\n\r\n", {.url = "/", .content_length = 0}},
      {req + "Content-Length: 99999999999\r\n\r\n", {.url = "/", .content_length = INT32_MAX}},
      {req + "Content-Length: -99999999999\r\n\r\n", {.url = "/", .content_length = -INT32_MAX}},
      {req + "Content-Length-And-A-Much-Longer-Name: 5\r\n\r\n", {.url = "/"}},
      {req + "X-Host: a\r\nHostname: b\r\n\r\n", {.url = "/"}},
      // A name is read as a C string: it ends at a zero byte.
      {req + std::string("Host\0x: z\r\n\r\n", 13), {.url = "/", .host = "z"}},
      {req + ": v\r\n\r\n", {.url = "/"}},
      {req + "Connection: keep-alive\r\n\r\n", {.url = "/", .keep_alive = 1}},
      {req + "\r\nHost: after\r\n", {.url = "/"}},
      {"GET /a HTTP/1.1 HTTP/1.1\r\n\r\n", {.url = "/a HTTP/1.1"}},
      {"GET  /x HTTP/1.0\r\n\r\n", {.url = "/x"}},
      {"get /p http/1.0\r\n\r\n", {.url = "/p"}},
      {"POST http://h/p?q HTTP/1.1\r\n\r\n", {.url = "http://h/p?q"}},
      {"GET  HTTP/1.1\r\n\r\n", {.result = HTTP_WALK_BAD_START}},  // rest holds no " HTTP/"
      {"GET /a\r\n\r\n", {.result = HTTP_WALK_BAD_START}},
      {"GET /a HTTP\r\n\r\n", {.result = HTTP_WALK_BAD_START}},
      {req + "X-Foo bar\r\n\r\n", {.result = HTTP_WALK_BAD_FIELD, .url = "/"}},
      {req + "Host: kept\r\nbroken\r\n\r\n",
       {.result = HTTP_WALK_BAD_FIELD, .url = "/", .host = "kept"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.data);
    http_header header;
    // When a field line is bad, what was read before it stays in the header: the last row still
    // expects its url and the host "kept". So a caller must go by the result, not by whether
    // fields are set, and must clear the header after a failure too.
    EXPECT_EQ(http_parse_header(&header, r.data.data(), static_cast<int>(r.data.size())),
              r.want.result);
    expect_text(header.url, r.want.url, "url");
    expect_text(header.host, r.want.host, "host");
    expect_text(header.referer, r.want.referer, "referer");
    expect_text(header.content_type, r.want.content_type, "content_type");
    expect_text(header.content_encoding, r.want.content_encoding, "content_encoding");
    expect_text(header.user_agent, r.want.user_agent, "user_agent");
    EXPECT_EQ(header.status, r.want.status);
    EXPECT_EQ(header.http11, r.want.http11);
    EXPECT_EQ(header.keep_alive, r.want.keep_alive);
    EXPECT_EQ(header.chunked, r.want.chunked);
    EXPECT_EQ(header.window_bits, r.want.window_bits);
    EXPECT_EQ(header.content_length, r.want.content_length);
    // Counts the Host fields, because a repeated one would otherwise go unnoticed: the last value
    // wins, so "a" then "b" gives host "b" with a count of 2. Rows that leave the count at -1
    // expect 1 or 0, depending on their host.
    EXPECT_EQ(header.host_fields,
              r.want.host_fields >= 0 ? r.want.host_fields : (r.want.host ? 1 : 0));
    http_header_clear(&header);
    // Clearing has to leave null behind, not a pointer to freed text.
    EXPECT_EQ(header.url.get(), nullptr);
    EXPECT_EQ(header.host.get(), nullptr);
  }
}

TEST(HttpParseHeader, ValuesKeepEmbeddedBytesAndParseNeverReadsPastLength) {
  // The parser is given only the header's own bytes: a copy without any
  // terminator, so a sanitizer sees every read beyond it.
  const std::string data = "GET /x HTTP/1.1\r\nHost: a.b\r\nUser-Agent: u\r\n\r\n";
  // The upper end is included, so the last round passes the whole header. The first passes length
  // 0, where the vector's data pointer may be null.
  for (size_t cut = 0; cut <= data.size(); cut++) {
    SCOPED_TRACE(cut);
    std::vector<char> bytes(data.begin(), data.begin() + static_cast<long>(cut));
    http_header header;
    const int result = http_parse_header(&header, bytes.data(), static_cast<int>(cut));
    // The empty line is complete at the last byte and not before, so each shorter cut must give
    // some other result.
    EXPECT_EQ(result == HTTP_WALK_OK, cut == data.size());
    http_header_clear(&header);
  }
}

// ---- url host ----

TEST(UrlHostSpan, Table) {
  struct row {
    const char *url;
    int length;
    const char *host;  // expected bytes at the start for positive lengths
  };
  // 0 means that there is no host, and -1 that a port follows an empty one. The host ends at ':'
  // or '/' but not at '?', so "a.b?q=1" counts as 7 bytes. Without "://" the host starts at the
  // first byte.
  const row rows[] = {
      {"scheme://user@name:8080/p", 4, "name"},
      {"http://Example.COM/a/b", 11, "Example.COM"},
      {"http://a.b", 3, "a.b"},
      {"http://a.b?q=1", 7, "a.b?q=1"},
      {"/relative", 0, nullptr},
      {"http:///path", 0, nullptr},
      {"scheme://:80/", -1, nullptr},
      {"http://user@:80/", -1, nullptr},
      {"http://user@/x", 0, nullptr},
      {"name.tld", 8, "name.tld"},
      {"name.tld:81/x", 8, "name.tld"},
      {"http://", 0, nullptr},
      {"", 0, nullptr},
      {"a://b://c/", 1, "b"},         // only the first "://" opens the authority
      {"http://u:p@h@x/", 3, "h@x"},  // the host starts after the first '@'
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.url);
    const char *start = nullptr;
    const int n = static_cast<int>(strlen(r.url));
    const int length = url_host_span(r.url, n, &start);
    EXPECT_EQ(length, r.length);
    // The start pointer is read for positive lengths alone. In the other rows it may still be
    // null, and a negative length would become a huge size.
    if (r.length > 0) {
      EXPECT_EQ(std::string(start, r.length), r.host);
    }
    EXPECT_EQ(url_host_span(r.url, n, nullptr), r.length) << "the start pointer is optional";
  }
}

// ---- content types, service address, reply choice ----

TEST(HttpClassifyContentType, Table) {
  // Declared ahead of the rows because one of them keeps its c_str(). The mixed case makes the
  // search of an overlong value prove that it ignores case, and the two needles show that is_html
  // is set apart from the type bits.
  const std::string long_value = std::string(300, 'a') + "IMAGE/png; x=Text/Html";
  struct row {
    const char *content_type;
    uint32_t flags;
    int is_html;
  };
  // The first matching class decides, in a fixed order: "image/svg+xml" is an image although "xml"
  // alone means text, and "x/json+flv" an object. Script and stylesheet values carry TYPE_TEXT as
  // well. A null value counts as text, an empty one as nothing.
  const row rows[] = {
      {nullptr, TYPE_TEXT, 0},
      {"application/x-javascript", TYPE_SCRIPT | TYPE_TEXT, 0},
      {"text/JavaScript; charset=utf-8", TYPE_SCRIPT | TYPE_TEXT, 0},
      {"image/svg+xml", TYPE_IMAGE, 0},
      {"IMAGE/PNG", TYPE_IMAGE, 0},
      {"application/x-shockwave-flash", TYPE_OBJECT, 0},
      {"video/x-flv", TYPE_OBJECT, 0},
      {"text/css", TYPE_STYLESHEET | TYPE_TEXT, 0},
      {"text/html; charset=utf-8", TYPE_TEXT, 1},
      {"Text/HTML", TYPE_TEXT, 1},
      {"application/xhtml+xml", TYPE_TEXT, 0},
      {"text/plain", TYPE_TEXT, 0},
      {"application/json", TYPE_TEXT, 0},
      {"application/xml", TYPE_TEXT, 0},
      {"plain", TYPE_TEXT, 0},
      {"application/octet-stream", 0, 0},
      {"", 0, 0},
      // A needle that starts inside a false start of one, at the very end,
      // and the class order over the order in the value.
      {"tetext/htmlx", TYPE_TEXT, 1},
      {"a/jsojson", TYPE_TEXT, 0},
      {"x/json+flv", TYPE_OBJECT, 0},
      {"x/ima", 0, 0},
      // Longer than the lowered copy: searched in place.
      {long_value.c_str(), TYPE_IMAGE, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(text_or_null(r.content_type));
    adblock_request request;
    request.flags = TYPE_DOMAINS;
    http_classify_content_type(&request, r.content_type);
    EXPECT_EQ(request.flags, r.flags | TYPE_DOMAINS) << "bits are added to what was there";
    EXPECT_EQ(request.is_html, r.is_html);
  }
}

// The URL must begin with the scheme, the exact address and a slash. A port, one more digit, a
// missing slash or the address further along in another URL gives SERVICE_NONE. The root is "/"
// and nothing after it.
TEST(ServiceAddressKind, Table) {
  const std::string address = QM_SERVICE_ADDRESS;
  struct row {
    std::string url;
    service_kind kind;
  };
  const row rows[] = {
      {"http://" + address + "/", SERVICE_ROOT},
      {"https://" + address + "/", SERVICE_ROOT},
      {"http://" + address + "/x", SERVICE_PATH},
      {"https://" + address + "/ca.crt", SERVICE_PATH},
      {"http://" + address + ":80/", SERVICE_NONE},
      {"http://" + address + "0/", SERVICE_NONE},
      {"http://x" + address + "/", SERVICE_NONE},
      {"http://" + address, SERVICE_NONE},
      {"http://example.com/" + address + "/", SERVICE_NONE},
      {"http://example.com/?u=http://" + address + "/", SERVICE_NONE},
      {"", SERVICE_NONE},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.url);
    adblock_request request;
    ks_append(&request.url, r.url);
    EXPECT_EQ(service_address_kind(&request), r.kind);
  }
}

TEST(BlockReply, ChoiceAtRequestAndResponseTime) {
  const std::string_view blocked_image = canned_reply_bytes(REPLY_BLOCKED_IMAGE);
  const std::string_view script = canned_reply_bytes(REPLY_SCRIPT);
  const std::string_view image = canned_reply_bytes(REPLY_IMAGE);

  struct request_row {
    int file_type;
    std::string_view reply;
  };
  // Before the server is asked, the reply follows the file type guessed from the URL. A value that
  // names no type, such as 99, falls back to the plain image.
  for (const request_row &r :
       {request_row{FILE_TYPE_IMAGE, blocked_image}, request_row{FILE_TYPE_SCRIPT, script},
        request_row{FILE_TYPE_OTHER, image}, request_row{99, image}}) {
    SCOPED_TRACE(r.file_type);
    adblock_request request;
    request.file_type = r.file_type;
    EXPECT_EQ(block_reply_at_request(&request), r.reply);
  }

  struct response_row {
    const char *content_type;
    std::string_view reply;
  };
  for (const response_row &r :
       {response_row{"text/css", image}, response_row{"application/x-javascript", script},
        response_row{"image/svg+xml", blocked_image}, response_row{"text/html", image},
        response_row{nullptr, image}}) {
    SCOPED_TRACE(text_or_null(r.content_type));
    adblock_request request;
    request.flags = TYPE_DOMAINS;
    // Must come before the reply is chosen: block_reply_at_response goes by the type bits that
    // this call puts into the request. A stylesheet, a page and a missing type all end with the
    // plain image.
    http_classify_content_type(&request, r.content_type);
    EXPECT_EQ(block_reply_at_response(&request), r.reply);
  }
}

// ---- canned and formatted replies ----

// Splits a reply into header and body and checks that its Content-Length
// field (with or without the space after the colon) names the body's size.
void expect_declared_length(std::string_view reply) {
  const size_t end = reply.find("\r\n\r\n");
  // A failed ASSERT returns from this helper and not from the test that called it, which goes on
  // with its next check.
  ASSERT_NE(end, std::string_view::npos);
  // The 2 extra bytes keep the last field's CRLF, so that a number in the last line has an end for
  // strtol to stop at.
  const std::string header(reply.substr(0, end + 2));
  const std::string_view body = reply.substr(end + 4);
  const size_t field = header.find("Content-Length:");
  ASSERT_NE(field, std::string::npos);
  // strtol skips white space, which is how one check reads both "Content-Length:254" and
  // "Content-Length: 37".
  const long declared = strtol(header.c_str() + field + strlen("Content-Length:"), nullptr, 10);
  EXPECT_EQ(declared, static_cast<long>(body.size()));
}

TEST(CannedReply, BytesLengthsAndDeclaredLengths) {
  const std::string gif =
      "\x47\x49\x46\x38\x39\x61\x01\x00\x01\x00\x00\x00\x00\x21\xf9\x04\x01\x0a\x00\x01\x00\x2c"
      "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4c\x01\x00\x3b"s;
  // Guards the literal above. The s suffix keeps its zero bytes, and its size must match the
  // Content-Length of 37 written into the rows below.
  ASSERT_EQ(gif.size(), 37u);
  const std::string cross_body = "<!-- Policy file for xmlsocket://"s + QM_CROSS_DOMAIN_HOST +
                                 " -->\n<cross-domain-policy>\n"
                                 "<site-control permitted-cross-domain-policies=\"all\"/>\n"
                                 "<allow-access-from domain=\"*\" to-ports=\"*\"/>\n"
                                 "<allow-http-request-headers-from domain=\"*\" headers=\"*\"/>\n"
                                 "</cross-domain-policy>";
  struct row {
    canned_reply_kind kind;
    std::string bytes;
    int length;  // -1: depends on the configured host
  };
  const row rows[] = {
      {REPLY_BLOCKED_IMAGE,
       "HTTP/1.0 403 Blocked By Quillmere\r\nCache-Control: no-cache\r\nContent-Type: "
       "image/gif\r\nContent-Length: 37\r\n\r\n" +
           gif,
       144},
      {REPLY_CROSSDOMAIN,
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type:text/xml\r\nContent-Length:" +
           std::to_string(cross_body.size()) + "\r\n\r\n" + cross_body,
       -1},
      {REPLY_SCRIPT,
       "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/script\r\n"
       "Content-Length: 37\r\n\r\n;window.onerror=function(){return!0};",
       128},
      {REPLY_IMAGE,
       "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nContent-Type: image/gif\r\n"
       "Content-Length: 37\r\n\r\n" +
           gif,
       126},
      {REPLY_BAD_REQUEST,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\n"
       "Content-Length: 12\r\n\r\nBad Request\n",
       -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.kind);
    const std::string_view reply = canned_reply_bytes(r.kind);
    EXPECT_EQ(reply, r.bytes);
    if (r.length >= 0) {
      EXPECT_EQ(static_cast<int>(reply.size()), r.length);
    }
    expect_declared_length(reply);
  }
  EXPECT_EQ(static_cast<unsigned char>(canned_reply_bytes(REPLY_BLOCKED_IMAGE).back()), 0x3b);
  EXPECT_TRUE(
      canned_reply_bytes(REPLY_BLOCKED_IMAGE).starts_with("HTTP/1.0 403 Blocked By Quillmere"));
  EXPECT_TRUE(canned_reply_bytes(REPLY_SCRIPT).ends_with(";window.onerror=function(){return!0};"));

  // The host is a build setting, so these sizes hold for a name of 15 characters and are skipped
  // for another length. The row above checks the reply's bytes for any host.
  if (strlen(QM_CROSS_DOMAIN_HOST) == 15) {
    EXPECT_EQ(canned_reply_bytes(REPLY_CROSSDOMAIN).size(), 335u);
    EXPECT_EQ(cross_body.size(), 254u);
  }

  // Values that name no reply must give an empty view instead of reading outside the table of
  // replies.
  for (int value : {-1, 5, 100}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(canned_reply_bytes(static_cast<canned_reply_kind>(value)).empty());
  }
}

TEST(FormattedReply, WithCloseSaysItOnce) {
  ks_string out;
  const std::string_view blocked = canned_reply_bytes(REPLY_BLOCKED_IMAGE);
  // 19 is the length of "Connection: close" with its CRLF. The line goes in right after the status
  // line, which takes 35 bytes here, and the remainder of the reply follows unchanged.
  EXPECT_EQ(reply_with_close(&out, blocked), static_cast<int>(blocked.size()) + 19);
  EXPECT_EQ(out.view(), "HTTP/1.0 403 Blocked By Quillmere\r\nConnection: close\r\n" +
                            std::string(blocked.substr(35)));
  expect_declared_length(out.view());
  // A reply that says it already, and a body that happens to hold the words.
  for (canned_reply_kind kind : {REPLY_CROSSDOMAIN, REPLY_BAD_REQUEST}) {
    // These two replies already carry the field, so their length must not change. A second copy
    // would add 19 bytes.
    EXPECT_EQ(reply_with_close(&out, canned_reply_bytes(kind)),
              static_cast<int>(canned_reply_bytes(kind).size()));
  }
  // Here the words stand in the body, where they say nothing about the connection. The search has
  // to stop at the empty line, and the field is still added after the 17 bytes of the status line.
  const std::string odd = "HTTP/1.0 200 OK\r\nContent-Length: 19\r\n\r\nConnection: close\r\n";
  reply_with_close(&out, odd);
  EXPECT_EQ(out.view(), "HTTP/1.0 200 OK\r\nConnection: close\r\n" + odd.substr(17));
}

TEST(FormattedReply, CaCertificate) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The string starts with other text to show that a reply replaces what was there instead of
  // being appended to it.
  ks_string out("left over");
  const int length = ca_cert_reply(&out, pem);
  EXPECT_EQ(out.view(),
            "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nContent-Type: "
            "application/x-x509-ca-cert\r\nContent-Length: " +
                std::to_string(pem.size()) + "\r\n\r\n" + pem);
  EXPECT_EQ(length, static_cast<int>(out.l));
  expect_declared_length(out.view());

  // A text of the largest size the engine loads.
  const std::string big(4095, 'c');
  // The same string is used again for a longer text, so it has to grow, and the declared length
  // has to follow from 31 * 0 + 4095 bytes of body.
  const int big_length = ca_cert_reply(&out, big);
  EXPECT_EQ(big_length, static_cast<int>(out.l));
  expect_declared_length(out.view());
}

TEST(FormattedReply, CaCertificateWithoutHttpsEngine) {
  ks_string out("left over");
  // An empty text stands for "no CA". The answer is then a 503 with an explanation, because a 200
  // with an empty body would be saved as a broken certificate.
  const int length = ca_cert_reply(&out, {});
  const std::string_view reply = out.view();
  EXPECT_EQ(length, static_cast<int>(reply.size()));
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 503 Service Unavailable\r\n"));
  EXPECT_NE(reply.find("\r\nContent-Type: text/plain\r\n"), std::string_view::npos);
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string_view::npos);
  EXPECT_EQ(reply.find("x509"), std::string_view::npos) << "never a certificate reply";
  expect_declared_length(reply);
  const std::string_view body = reply.substr(reply.find("\r\n\r\n") + 4);
  EXPECT_FALSE(body.empty());
  EXPECT_NE(body.find("HTTPS filtering is off"), std::string_view::npos);
  // find gives the first line feed, so if that is also the last byte, the body is a single line.
  EXPECT_EQ(body.find('\n'), body.size() - 1) << "one line";
}

TEST(FormattedReply, ErrorScriptAndRedirect) {
  ks_string out("left over");
  // Returns 0 on success, unlike ca_cert_reply and redirect_reply, which return the reply's
  // length. The length has to be taken from the string.
  EXPECT_EQ(error_script_reply(&out), 0);
  EXPECT_EQ(out.view(),
            "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nContent-Type: "
            "application/javascript\r\nContent-Length: 9\r\n\r\n['error']");

  // A target of more than 5000 characters must come through whole, so the reply cannot be built in
  // a small fixed buffer.
  const std::string target = "http://elsewhere.example/landing?x=" + std::string(5000, 'q');
  const int length = redirect_reply(&out, target);
  EXPECT_EQ(out.view(),
            "HTTP/1.1 302 Moved Temporarily\r\nContent-Type: text/html\r\nContent-Length: "
            "0\r\nConnection: close\r\nLocation: " +
                target + "\r\n\r\n");
  EXPECT_EQ(length, static_cast<int>(out.l));
  expect_declared_length(out.view());
}

// ---- chunked bodies ----

constexpr std::string_view CHUNKED_HEADER =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunked response received piece by piece: its accumulated bytes and its
// body state.
struct receiving_half {
  // The whole message from its first byte, header included. It is passed again at each step, and
  // body.chunks.scan counts from the same start. Appending may move the bytes, so a position kept
  // between steps has to be an offset, not a pointer.
  std::string message;
  http_body body;

  receiving_half() = default;
  // Runs even when an ASSERT leaves the test early, so the body's memory is released on each way
  // out. With copying forbidden, one object alone clears it.
  ~receiving_half() { http_body_clear(&body); }
  receiving_half(const receiving_half &) = delete;
  receiving_half &operator=(const receiving_half &) = delete;

  void receive(std::string_view bytes) { message.append(bytes); }
  // Takes up the work where body left it. The header's size tells where the body starts, so
  // CHUNKED_HEADER must have been received first.
  dechunk_result step() {
    return http_dechunk_step(&body, message, static_cast<int>(CHUNKED_HEADER.size()));
  }
  std::string collected() const { return std::string(body.collected.view()); }
};

struct chunked_case {
  std::string body;       // after the header
  std::string collected;  // the de-chunked bytes
};

// Sizes are hexadecimal in either case: "a" is 10 and "1A" is 26. Extensions after ';' are
// ignored, also with a space before it, and "00" ends the body like "0". In "3\r\na\r\n\r\n" the
// three data bytes are "a\r\n", and the CRLF after them closes the chunk.
const chunked_case CHUNKED_CASES[] = {
    {"a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
    {"a\r\n0123456789\r\n5;ext=1\r\nabcde\r\n0\r\n\r\n", "0123456789abcde"},
    {"1A;name=v\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "abcdefghijklmnopqrstuvwxyz"},
    {"3\r\nabc\r\n2 ;x\r\nde\r\n00\r\nTrailer: x\r\nT2: y\r\n\r\n", "abcde"},
    {"3\r\na\r\n\r\n0\r\n\r\n", "a\r\n"},  // chunk data may hold CRLFs
    {"0\r\n\r\n", ""},
};

// Framing the proxy cannot read for certain: the response is relayed as it
// came instead of being cut or spliced.
TEST(HttpDechunkStep, MalformedFramingIsReported) {
  // A prefix, a sign and leading white space are things strtol would accept, so the size line has
  // to be read more strictly than that. 80000000 is 2147483648, one more than a signed 32-bit
  // number holds; 7fffffff still passes, as a later test shows.
  for (const char *body : {
           "2\r\nabXY1\r\nc\r\n0\r\n\r\n",  // no CRLF after the data
           "2\r\nab\r\nzz\r\nignored\r\n",  // an unreadable size line
           "2\r\nab\r\n-4\r\nabcd\r\n",     // a signed one
           "0x3\r\nabc\r\n0\r\n\r\n",       // a prefix
           "  3\r\nabc\r\n0\r\n\r\n",       // leading white space
           "3\nabc\r\n0\r\n\r\n",           // a bare LF
           "0\r\nno colon\r\n\r\n",         // a trailer that is no field
           "ffffffffffffffffffff\r\n",      // a size past 32 bits
           "80000000\r\n",
       }) {
    SCOPED_TRACE(body);
    receiving_half r;
    r.receive(CHUNKED_HEADER);
    r.receive(body);
    // The result must be DECHUNK_BAD and not DECHUNK_AGAIN, since no further byte could mend the
    // framing and waiting would hold the response back for good.
    EXPECT_EQ(r.step(), DECHUNK_BAD);
  }
}

TEST(HttpDechunkStep, LastChunkWaitsForItsTrailersAndEmptyLine) {
  const std::string body = "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n";
  // Just the length of each text counts; the part held back is cut from body. Lengths of 5, 4, 12,
  // 2 and 1 split inside the trailer's value, before its line end, before the whole trailer,
  // before the empty line and between its CR and LF.
  for (const char *later : {"0\r\n\r\n", "\r\n\r\n", "X-Sum: 1\r\n\r\n", "\r\n", "\n"}) {
    SCOPED_TRACE(later);
    const size_t split = body.size() - strlen(later);
    receiving_half r;
    r.receive(CHUNKED_HEADER);
    r.receive(std::string_view(body).substr(0, split));
    // The zero chunk is already there, or nearly the whole of its trailer, but the message is not
    // over until the empty line. Reporting it done here would leave the trailer to be read as the
    // next response.
    EXPECT_EQ(r.step(), DECHUNK_AGAIN);
    r.receive(std::string_view(body).substr(split));
    r.receive("HTTP/1.1 200 OK\r\n");  // the next response, in the same read
    EXPECT_EQ(r.step(), DECHUNK_DONE);
    EXPECT_EQ(r.collected(), "abc");
    // The bytes of the next response lie behind this offset. It must stop at 23 bytes past the
    // header, the length of body, or the following message would lose its beginning.
    EXPECT_EQ(r.body.chunks.scan, static_cast<int64_t>(CHUNKED_HEADER.size() + body.size()))
        << "the message ends after the empty line";
  }
}

TEST(HttpDechunkStep, WholeBodies) {
  for (const chunked_case &c : CHUNKED_CASES) {
    SCOPED_TRACE(c.body);
    receiving_half r;
    r.receive(CHUNKED_HEADER);
    r.receive(c.body);
    EXPECT_EQ(r.step(), DECHUNK_DONE);
    EXPECT_EQ(r.collected(), c.collected);
    // Once the body is done, data and length describe the same bytes as collected, so later stages
    // can read either.
    EXPECT_EQ(std::string(r.body.data, r.body.length), c.collected);
  }
}

TEST(HttpDechunkStep, SameResultForEverySplit) {
  for (const chunked_case &c : CHUNKED_CASES) {
    const std::string message = std::string(CHUNKED_HEADER) + c.body;
    // Covers each cut from an empty body up to one missing its last byte. The uncut message is the
    // test above.
    for (size_t split = CHUNKED_HEADER.size(); split < message.size(); split++) {
      SCOPED_TRACE(testing::Message() << c.body << " split at " << split);
      receiving_half r;
      r.receive(std::string_view(message).substr(0, split));
      const dechunk_result first = r.step();
      if (first == DECHUNK_DONE) {
        // Only possible when the last-chunk line was already there.
        EXPECT_EQ(r.collected(), c.collected);
        continue;
      }
      EXPECT_EQ(first, DECHUNK_AGAIN);
      r.receive(std::string_view(message).substr(split));
      // The second step must go on after the chunks already taken. Starting over would append the
      // first ones twice, which the comparison below would show.
      EXPECT_EQ(r.step(), DECHUNK_DONE);
      EXPECT_EQ(r.collected(), c.collected);
    }
  }
}

TEST(HttpDechunkStep, OneByteAtATimeAppendsOnlyCompleteChunks) {
  const std::string body = "a\r\n0123456789\r\n5;ext=1\r\nabcde\r\n0\r\n\r\n";
  // Offsets (from the body's start) at which each chunk's data and CRLF are
  // complete; the body is done with its final empty line.
  const size_t first_complete = body.find("0123456789\r\n") + 12;
  // 7 is "abcde" with its CRLF, as 12 is the ten digits with theirs. In numbers the chunks are
  // complete after 15 and 31 bytes, and the body after 36.
  const size_t second_complete = body.find("abcde\r\n") + 7;

  receiving_half r;
  r.receive(CHUNKED_HEADER);
  // With the header alone there is not even a size line, so the step has to ask for more.
  EXPECT_EQ(r.step(), DECHUNK_AGAIN);
  for (size_t i = 0; i < body.size(); i++) {
    SCOPED_TRACE(i);
    r.receive(body.substr(i, 1));
    const size_t have = i + 1;
    const dechunk_result result = r.step();
    EXPECT_EQ(result, have == body.size() ? DECHUNK_DONE : DECHUNK_AGAIN);
    // A chunk appears once its closing CRLF has arrived. After 14 bytes the ten digits and the CR
    // are there, but nothing is collected until the LF makes it 15.
    const std::string want = have >= second_complete  ? "0123456789abcde"
                             : have >= first_complete ? "0123456789"
                                                      : "";
    EXPECT_EQ(r.collected(), want);
    if (result == DECHUNK_DONE) break;
  }
}

TEST(HttpDechunkStep, TooLongOnceMoreThanTheLimitArrived) {
  // Data of exactly the limit. With the header, the size line and the closing bytes added, what
  // has arrived ends up above it.
  const int size = DECHUNK_MAX_TOTAL;  // this chunk alone passes the limit
  char size_line[32];
  snprintf(size_line, sizeof size_line, "%x\r\n", size);
  const std::string data(static_cast<size_t>(size), 'd');

  receiving_half r;
  r.receive(CHUNKED_HEADER);
  r.receive(size_line);
  r.receive(std::string_view(data).substr(0, 1000));
  // The size line already announces more than will be accepted, yet the step just waits: the limit
  // is applied to bytes received, not to bytes announced.
  EXPECT_EQ(r.step(), DECHUNK_AGAIN);
  // The rest would complete the body, but the bytes now exceed the limit.
  r.receive(std::string_view(data).substr(1000));
  r.receive("\r\n0\r\n\r\n");
  // Confirms the setup. If the limit were not passed, the next check would be testing a complete
  // body.
  ASSERT_GT(r.message.size(), static_cast<size_t>(DECHUNK_MAX_TOTAL));
  EXPECT_EQ(r.step(), DECHUNK_TOO_LONG);
  EXPECT_EQ(r.body.collected.l, 0u);
}

// 7fffffff is 2147483647, the largest size a signed 32-bit number holds. Adding it to a position
// past the header would overflow there, so the sum needs a wider type, such as the int64_t that
// scan is compared as.
TEST(HttpDechunkStep, HugeSizeLineWaitsWithoutOverflow) {
  for (const char *line : {"7fffffff\r\n", "7FFFFFFF;x\r\n"}) {
    SCOPED_TRACE(line);
    receiving_half r;
    r.receive(CHUNKED_HEADER);
    r.receive(line);
    // What looks like a final chunk is data of the huge chunk and must not end the body.
    r.receive("only a few bytes\r\n0\r\n\r\n");
    EXPECT_EQ(r.step(), DECHUNK_AGAIN);
    // A second call with nothing new must give the same answer, so waiting may not move the
    // position or change the state.
    EXPECT_EQ(r.step(), DECHUNK_AGAIN);
    EXPECT_EQ(r.body.collected.l, 0u);
  }
}

// ---- inflation ----

// Compresses with zlib: window bits 31 gzip, 15 zlib wrapper, -15 raw deflate.
std::string compress_with(std::string_view data, int window_bits, int level = 6) {
  // The zeroed stream also leaves zlib's allocator hooks null, which makes it use its own
  // defaults.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives a size that is enough for the whole result, so a single deflate call with
  // Z_FINISH must end the stream. The surplus is cut off by total_out further down.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  // Without ZLIB_CONST, next_in points to bytes that are not const. deflate reads its input and
  // does not write to it, so the cast is harmless.
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text that compresses like a page: repeated, but not trivially.
std::string page_text(size_t size) {
  std::string text;
  text.reserve(size);
  // The counter makes each line differ while the class repeats after 97 lines. The final resize
  // cuts the last line, so that the text has exactly the size asked for.
  for (unsigned i = 0; text.size() < size; i++) {
    text += "<div class=\"item-" + std::to_string(i % 97) + "\">entry " + std::to_string(i) +
            "</div>\n";
  }
  text.resize(size);
  return text;
}

TEST(HttpInflate, GzipZlibAndRawBodies) {
  const std::string page = page_text(100000);
  struct row {
    const char *name;
    int compress_bits;
    int window_bits;
  };
  // 47 handles both wrappers because zlib tells them apart by their first bytes. Raw deflate has
  // no wrapper to recognise and needs its own value.
  for (const row &r :
       {row{"gzip", 31, 47}, row{"zlib wrapper", 15, 47}, row{"raw deflate", -15, -15}}) {
    SCOPED_TRACE(r.name);
    const std::string packed = compress_with(page, r.compress_bits);
    ks_string out;
    ASSERT_EQ(http_inflate(r.window_bits, packed.data(), static_cast<int>(packed.size()), &out), 0);
    EXPECT_EQ(out.l, 100000u);
    // Compared as a truth value on purpose: EXPECT_EQ would print both texts of 100000 bytes when
    // they differ.
    EXPECT_TRUE(out.view() == page);
    // One zero byte follows the output and is not counted in l, so the result can also be read as
    // a C string.
    EXPECT_EQ(out.s[out.l], 0);
  }
}

TEST(HttpInflate, EveryOutputSizeAroundBufferGrowth) {
  // Highly compressible bodies fill the output buffer exactly at many points;
  // nothing may be lost when the input runs out with output still pending.
  for (int bits : {31, -15}) {
    for (size_t size = 1; size < 5000; size += 7) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << " size " << size);
      // The run of one letter packs tightly and the page text loosely, which varies how much
      // output each piece of input yields. The halves add up to size even when it is odd: for 1
      // they are 0 and 1.
      const std::string body = std::string(size / 2, 'a') + page_text(size - size / 2);
      const std::string packed = compress_with(body, bits, 9);
      ks_string out;
      // A gzip body is inflated with 47 and a raw one with -15, matching the bits it was packed
      // with.
      ASSERT_EQ(
          http_inflate(bits == 31 ? 47 : -15, packed.data(), static_cast<int>(packed.size()), &out),
          0);
      ASSERT_EQ(out.l, body.size());
      ASSERT_TRUE(out.view() == body);
    }
  }
}

TEST(HttpInflate, TruncatedGarbageAndEmpty) {
  const std::string page = page_text(100000);
  const std::string packed = compress_with(page, 31);

  ks_string cut;
  // Running out of input is not an error here, so the result is 0 and the output a true prefix of
  // the page. A caller that needs the whole stream has to ask through the optional last argument.
  ASSERT_EQ(http_inflate(47, packed.data(), static_cast<int>(packed.size() / 2), &cut), 0)
      << "a stream cut short gives what could be inflated";
  EXPECT_GT(cut.l, 0u);
  EXPECT_LT(cut.l, page.size());
  EXPECT_TRUE(cut.view() == std::string_view(page).substr(0, cut.l));

  for (const std::string &garbage :
       {"this is not a compressed body at all"s, std::string(100, '\xff'), "\x1f\x8b\x08\xff"s}) {
    SCOPED_TRACE(garbage);
    ks_string out;
    EXPECT_EQ(http_inflate(47, garbage.data(), static_cast<int>(garbage.size()), &out), -1);
    // A failure must leave nothing in the output, so that no half-inflated bytes are taken for a
    // body.
    EXPECT_EQ(out.l, 0u);
  }
  // Raw deflate has no header that could be checked first, so this input has to be refused by its
  // block data.
  ks_string raw_garbage;
  const std::string bad = "\xff\xff\xff\xff garbage";
  EXPECT_EQ(http_inflate(-15, bad.data(), static_cast<int>(bad.size()), &raw_garbage), -1);

  ks_string empty;
  // No input is a valid empty body, not a failure: the result is 0 and so is the length.
  EXPECT_EQ(http_inflate(47, "", 0, &empty), 0);
  EXPECT_EQ(empty.l, 0u);

  ks_string wrong_mode;
  // -255 is what the header parser stores for an encoding it does not recognise. Such a body must
  // be refused even though the bytes themselves are good gzip.
  EXPECT_EQ(http_inflate(-255, packed.data(), static_cast<int>(packed.size()), &wrong_mode), -1);

  // Bytes after the end of the stream are not inflated.
  const std::string trailing = packed + "tail";
  ks_string with_tail;
  // The stream carries its own end, so the result has the page's size and the four bytes after it
  // do not turn success into failure.
  ASSERT_EQ(http_inflate(47, trailing.data(), static_cast<int>(trailing.size()), &with_tail), 0);
  EXPECT_EQ(with_tail.l, page.size());
}

// A body whose framing and compressed stream disagree (a Content-Length that
// lies either way) is told apart from one that matches.
TEST(HttpInflate, TellsWhetherTheStreamEndsWithTheBody) {
  const std::string packed = compress_with(page_text(20000), 31);
  const struct {
    const char *name;
    std::string body;
    bool whole;
  } cases[] = {
      {"exact", packed, true},
      {"100 bytes short", packed.substr(0, packed.size() - 100), false},
      {"bytes after the stream", packed + "GET", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ks_string out;
    // Starts as the opposite of what is expected, so a call that forgets to write the flag fails
    // the test.
    bool whole = !c.whole;
    // A mismatch in either direction still returns 0, because the bytes that could be inflated are
    // usable. The flag alone reports it.
    ASSERT_EQ(http_inflate(47, c.body.data(), static_cast<int>(c.body.size()), &out, &whole), 0);
    EXPECT_EQ(whole, c.whole);
  }
}

TEST(HttpInflate, OutputBoundStopsDecompressionBombs) {
  struct row {
    size_t inflated;
    int result;
  };
  // The limit itself is already too much. The output's memory may grow to INFLATE_OUTPUT_LIMIT
  // bytes and a closing zero must fit in as well, so one byte less is the most a body can have.
  const row rows[] = {
      {static_cast<size_t>(INFLATE_OUTPUT_LIMIT) - 1, 0},
      {static_cast<size_t>(INFLATE_OUTPUT_LIMIT), -1},
      {static_cast<size_t>(INFLATE_OUTPUT_LIMIT) * 8, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.inflated);
    // Zeros shrink about a thousandfold, so even the largest row is a small input. That is the
    // case where the input's size says nothing about the output's.
    const std::string packed = compress_with(std::string(r.inflated, '\0'), 31, 9);
    ks_string out;
    EXPECT_EQ(http_inflate(47, packed.data(), static_cast<int>(packed.size()), &out), r.result);
    EXPECT_EQ(out.l, r.result == 0 ? r.inflated : 0u);
    // Checks the memory reserved and not the length: growing by doubling could otherwise pass the
    // limit while the text stays below it.
    EXPECT_LE(out.m, static_cast<uint32_t>(INFLATE_OUTPUT_LIMIT));
  }
}

// ---- header rewrite ----

std::string rewrite(std::string_view source, int content_length, bool drop_encoding,
                    bool drop_transfer, int *result = nullptr) {
  // Exactly the room the contract asks for, so a sanitizer catches overruns.
  std::vector<char> destination(source.size() + REWRITE_HEADER_SLACK);
  // The bounds rest on the caller, as the function is given no size for the destination. It
  // returns the bytes written, or a negative number for a header it cannot walk.
  const int n =
      http_rewrite_header(source.data(), static_cast<int>(source.size()), destination.data(),
                          content_length, drop_encoding, drop_transfer);
  if (result != nullptr) *result = n;
  // A failure gives an empty string, so a test that must tell the two apart passes result and
  // looks at the number.
  return n < 0 ? std::string() : std::string(destination.data(), static_cast<size_t>(n));
}

TEST(HttpRewriteHeader, Table) {
  struct row {
    std::string source;
    int content_length;
    bool drop_encoding;
    bool drop_transfer;
    std::string result;
  };
  // Any Content-Length fields are dropped and one new line is written last, so two old ones become
  // one. Kept fields lose the spaces after their colon, while the new line has one. Spaces between
  // the version and the status shrink to one, and bytes behind the empty line are not copied.
  const row rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nContent-Encoding: "
       "gzip\r\n\r\n",
       42, true, true, "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length: 42\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n", 7, true, true,
       "HTTP/1.1 200 OK\r\nX:y\r\nContent-Length: 7\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 7, true, false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\nContent-Length: 7\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\ncontent-encoding: deflate\r\nCONTENT-LENGTH: 1\r\n\r\n", 0, false, true,
       "HTTP/1.1 200 OK\r\ncontent-encoding:deflate\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1    200   OK\r\nA:  b \t\r\n: empty\r\n\r\nbody bytes", 3, true, true,
       "HTTP/1.1 200   OK\r\nA:b \t\r\n:empty\r\nContent-Length: 3\r\n\r\n"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 123456789, true, true,
       "HTTP/1.0 200 OK\r\nContent-Length: 123456789\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\n\r\n", -1, true, true, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.source);
    int n = 0;
    EXPECT_EQ(rewrite(r.source, r.content_length, r.drop_encoding, r.drop_transfer, &n), r.result);
    // The returned length is exact, and the text is not expected to carry a terminator of its own.
    EXPECT_EQ(n, static_cast<int>(r.result.size()));
  }
}

// In turn: a field without a colon, a missing empty line, an empty start line, a start line
// without a space, and no data. A header that cannot be walked to its end must not be passed on
// half rewritten.
TEST(HttpRewriteHeader, MalformedHeadersFail) {
  for (const std::string source :
       {"HTTP/1.1 200 OK\r\nbroken line\r\n\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n", "\r\n\r\n",
        "NOSPACE\r\n\r\n", ""}) {
    SCOPED_TRACE(source);
    int n = 0;
    rewrite(source, 1, true, true, &n);
    EXPECT_EQ(n, -1);
  }
}

TEST(HttpRewriteHeader, SmallestHeadersStayInsideTheirRoom) {
  // The added Content-Length line is the largest growth; the slack covers it
  // for the smallest walkable header and the widest number.
  for (const std::string &source : {"A \r\n\r\n"s, " \r\n\r\n"s, "A \r\n:\r\n\r\n"s}) {
    SCOPED_TRACE(source);
    // INT_MIN takes 11 characters with its sign, so the added line is 16 + 11 + 2 = 29 bytes. A
    // source of 6 bytes such as "A \r\n\r\n" thus grows to 35.
    const std::string out = rewrite(source, INT_MIN, true, true);
    EXPECT_TRUE(out.ends_with("Content-Length: -2147483648\r\n\r\n")) << out;
  }
}

// ---- filter request ----

TEST(FilterRequest, FillFromParts) {
  struct row {
    bool https;
    std::string host, target, agent, referer;
    std::string url, want_agent, want_refer;
    uint32_t flags;
  };
  // The URL is scheme, host and target joined as they are. The refer is the Referer's host without
  // its port, in the case it was sent. The party compares without regard to case but with the
  // request's port: a.b:8080 asked for from a.b counts as third party. A Referer without a host
  // leaves the party unset.
  const row rows[] = {
      {false, "a.b", "/x?y", "UA/1", "", "http://a.b/x?y", "UA/1", "", TYPE_DOMAINS},
      {true, "a.b", "/", "", "https://A.B/page", "https://a.b/", "", "A.B", TYPE_DOMAINS},
      {false, "a.b:8080", "/", "", "http://a.b/", "http://a.b:8080/", "", "a.b",
       TYPE_DOMAINS | TYPE_THIRD_PARTY},
      {false, "a.b", "/", "", "http://other.example:81/p", "http://a.b/", "", "other.example",
       TYPE_DOMAINS | TYPE_THIRD_PARTY},
      {false, "a.b", "/", "", "/relative", "http://a.b/", "", "", TYPE_DOMAINS},
      {false, "a.b", "/", "", "http://:80/", "http://a.b/", "", "", TYPE_DOMAINS},
      {false, "a.b", "http://a.b/abs", "", "", "http://a.bhttp://a.b/abs", "", "", TYPE_DOMAINS},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.url + " referer " + r.referer);
    adblock_request request;
    http_fill_filter_request(&request, r.https, r.host, r.target, r.agent, r.referer);
    EXPECT_EQ(request.url.view(), r.url);
    EXPECT_EQ(request.agent.view(), r.want_agent);
    EXPECT_EQ(request.refer.view(), r.want_refer);
    // The mask leaves out any other bits, so the rows state just what this test is about.
    EXPECT_EQ(request.flags & (TYPE_DOMAINS | TYPE_THIRD_PARTY), r.flags);
  }
}

// A parsed request header and the destination of its connection.
struct request_half {
  std::string bytes;
  http_header header;
  std::string addr;
  uint16_t port;
  bool tls;

  request_half(std::string header_bytes, const char *dst_addr, uint16_t dst_port, bool https)
      : bytes(std::move(header_bytes)), addr(dst_addr), port(dst_port), tls(https) {
    // Reads the member and not the parameter, which has been moved from by now. The length found
    // here is what the parser is given, so bytes behind the header are not parsed.
    header.length = http_header_length(bytes.c_str());
    EXPECT_EQ(http_parse_header(&header, bytes.data(), header.length), HTTP_WALK_OK);
    // The builder takes a header as the proxy holds it after parsing, so the mark is set by hand
    // here.
    header.parsed = 1;
  }
  ~request_half() { http_header_clear(&header); }
  request_half(const request_half &) = delete;
  request_half &operator=(const request_half &) = delete;

  // The caller owns the result and has to hold it in a filter_request_ptr or pass it to
  // http_free_filter_request. The call may write to header: a missing Host is filled in.
  adblock_request *build() { return http_build_filter_request(&header, addr, port, tls); }
};

TEST(FilterRequest, BuildFromRequestHalf) {
  struct row {
    std::string header;
    const char *addr;
    uint16_t port;
    bool tls;
    std::string url;
    std::string host_after;
    uint32_t third_party;
    std::string agent = "";
  };
  // For a target in absolute form the URL is tidied: the scheme is lowered, user and password and
  // the trailing dot are dropped, and the port stays. A bare host gets a "/", but a query straight
  // after the port is left as it is. The brackets of an IPv6 host are kept.
  const row rows[] = {
      {"GET /p HTTP/1.1\r\nHost: site.example\r\nUser-Agent: UA\r\n\r\n", "192.0.2.1", 80, false,
       "http://site.example/p", "site.example", 0, "UA"},
      {"GET /p HTTP/1.1\r\nHost: site.example\r\n\r\n", "192.0.2.1", 443, true,
       "https://site.example/p", "site.example", 0},
      {"GET /p HTTP/1.1\r\n\r\n", "192.0.2.1", 80, false, "http://192.0.2.1/p", "192.0.2.1", 0},
      {"GET /p HTTP/1.1\r\nHost:\r\n\r\n", "192.0.2.1", 443, true, "https://192.0.2.1/p",
       "192.0.2.1", 0},
      {"GET /p HTTP/1.0\r\n\r\n", "192.0.2.1", 8080, false, "http://192.0.2.1:8080/p",
       "192.0.2.1:8080", 0},
      {"GET /p HTTP/1.0\r\nReferer: http://192.0.2.1/\r\n\r\n", "192.0.2.1", 8080, false,
       "http://192.0.2.1:8080/p", "192.0.2.1:8080", TYPE_THIRD_PARTY},
      {"GET /p HTTP/1.1\r\nHost: Site.Example\r\nReferer: http://site.EXAMPLE/x\r\n\r\n",
       "192.0.2.1", 80, false, "http://Site.Example/p", "Site.Example", 0},
      // A fully qualified name's trailing dot is no part of the host.
      {"GET /x.gif HTTP/1.1\r\nHost: ads.example.net.\r\n\r\n", "192.0.2.1", 80, false,
       "http://ads.example.net/x.gif", "ads.example.net.", 0},
      {"GET /x.gif HTTP/1.1\r\nHost: ads.example.net \r\n\r\n", "192.0.2.1", 80, false,
       "http://ads.example.net/x.gif", "ads.example.net ", 0},
      {"GET /x HTTP/1.1\r\nHost: ads.example.net..:8080\r\n\r\n", "192.0.2.1", 8080, false,
       "http://ads.example.net:8080/x", "ads.example.net..:8080", 0},
      {"GET /x HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "192.0.2.1", 80, false,
       "http://[2001:db8::1]:80/x", "[2001:db8::1]:80", 0},
      // An absolute-form target is the URL, whatever Host says.
      {"GET http://ads.example.net/x.gif HTTP/1.1\r\nHost: www.example.com\r\n\r\n", "192.0.2.1",
       80, false, "http://ads.example.net/x.gif", "www.example.com", 0},
      {"GET HTTP://user:pw@Ads.Example.Net.:81?q=1 HTTP/1.1\r\n\r\n", "192.0.2.1", 80, false,
       "http://Ads.Example.Net:81?q=1", "192.0.2.1", 0},
      {"OPTIONS https://ads.example.net HTTP/1.1\r\nHost: a\r\n\r\n", "192.0.2.1", 443, true,
       "https://ads.example.net/", "a", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.header);
    request_half half(r.header, r.addr, r.port, r.tls);
    filter_request_ptr request(half.build());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->url.view(), r.url);
    EXPECT_EQ(text_or_null(half.header.host), r.host_after);
    EXPECT_EQ(request->flags & TYPE_THIRD_PARTY, r.third_party);
    EXPECT_NE(request->flags & TYPE_DOMAINS, 0u);
    EXPECT_EQ(request->agent.view(), r.agent);
  }

  // The session keeps the request in an atomic pointer and frees it later.
  request_half half("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "192.0.2.1", 80, false);
  // exchange takes the pointer out and leaves null in one step, so whoever comes next finds
  // nothing to free.
  std::atomic<adblock_request *> slot{half.build()};
  http_free_filter_request(slot.exchange(nullptr));
  // Null is accepted, so a slot that has been emptied already can be freed without a check.
  http_free_filter_request(nullptr);
}

TEST(FilterRequest, ServiceAddressRequests) {
  struct row {
    std::string header;
    service_kind kind;
  };
  const std::string address = QM_SERVICE_ADDRESS;
  const row rows[] = {
      {"GET / HTTP/1.1\r\nHost: " + address + "\r\n\r\n", SERVICE_ROOT},
      {"GET /x HTTP/1.1\r\nHost: " + address + "\r\n\r\n", SERVICE_PATH},
      {"GET / HTTP/1.1\r\nHost: " + address + ":80\r\n\r\n", SERVICE_NONE},
      // No Host: the destination is the service address.
      {"GET / HTTP/1.1\r\n\r\n", SERVICE_ROOT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.header);
    // The destination is the service address in each row. The last one therefore counts as the
    // root without any Host, while ":80" written out in the Host field stays in the URL and makes
    // it SERVICE_NONE.
    request_half half(r.header, QM_SERVICE_ADDRESS, 80, false);
    filter_request_ptr request(half.build());
    EXPECT_EQ(service_address_kind(request.get()), r.kind);
  }
}

// ---- decisions with a real filter ----

struct filter_deleter {
  // The filter comes from adblock_filter_create, so it has to go back through adblock_filter_free
  // and not through delete.
  void operator()(adblock_filter *filter) const { adblock_filter_free(filter); }
};
using filter_ptr = std::unique_ptr<adblock_filter, filter_deleter>;

// Installs a finished filter made of `lines` as the process filter.
class FilterDecision : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, ahead of any filter being created.
  static void SetUpTestSuite() { adblock_global_init(); }

  // Frees the former filter, adds the lines with numbers counted from 1 and finishes the filter,
  // which has to happen before it is asked for decisions. The ASSERT leaves this function alone,
  // so a test would go on after a failure here.
  void use_rules(const std::vector<std::string> &lines) {
    filter_.reset(adblock_filter_create());
    int line_no = 0;
    for (const std::string &text : lines) {
      ks_string line(text);
      (void)adblock_filter_add_line(filter_.get(), &line, ++line_no);
    }
    ASSERT_EQ(adblock_filter_finish(filter_.get()), 0);
  }

  filter_ptr filter_;
};

// Splits "scheme://host/target" for http_fill_filter_request.
filter_request_ptr request_for(std::string_view url) {
  // The URL must start with one of the two schemes, whose lengths are 8 and 7, and must hold a
  // slash after the host. Without that slash the second substr would throw.
  const bool https = url.starts_with("https://");
  url.remove_prefix(https ? 8 : 7);
  const size_t slash = url.find('/');
  // A unique_ptr with another deleter cannot be moved into this type, so the raw pointer is
  // released and taken over.
  filter_request_ptr request(std::make_unique<adblock_request>().release());
  // Agent and Referer are empty, so requests made here are not third party.
  http_fill_filter_request(request.get(), https, url.substr(0, slash), url.substr(slash), "", "");
  return request;
}

TEST_F(FilterDecision, RequestTimeBlockReplies) {
  use_rules({"||ads.example^"});
  struct row {
    const char *url;
    int decision;
    int reply_length;  // 0: no reply
  };
  // The rule names no type, so a match can block before the server is asked, and the extension
  // just picks the reply: .gif, .js, or the plain image when there is none. A URL that no rule
  // matches is deferred, not passed, as the response may still decide.
  const row rows[] = {
      {"http://ads.example/banner.gif", FILTER_BLOCK, REPLY_BLOCKED_IMAGE_LENGTH},
      {"http://ads.example/track.js", FILTER_BLOCK, REPLY_SCRIPT_LENGTH},
      {"http://ads.example/pixel", FILTER_BLOCK, REPLY_IMAGE_LENGTH},
      {"http://site.example/banner.gif", FILTER_DEFER, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.url);
    filter_request_ptr request = request_for(r.url);
    EXPECT_EQ(http_filter_request(filter_.get(), request.get()), r.decision);
    // A reply is chosen for blocked requests alone; the deferred row has none to compare.
    if (r.decision == FILTER_BLOCK) {
      const std::string_view reply = block_reply_at_request(request.get());
      EXPECT_EQ(static_cast<int>(reply.size()), r.reply_length);
    }
  }
  filter_request_ptr image = request_for("http://ads.example/banner.gif");
  ASSERT_EQ(http_filter_request(filter_.get(), image.get()), FILTER_BLOCK);
  const std::string_view reply = block_reply_at_request(image.get());
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 403 Blocked By Quillmere"));
  EXPECT_EQ(static_cast<unsigned char>(reply.back()), 0x3b);
}

TEST_F(FilterDecision, ResponseTimeBlockRepliesFollowTheContentType) {
  // The rule depends on the type, which "/resource" does not reveal for want of an extension. So
  // each request is deferred first, and the Content-Type decides.
  use_rules({"||media.example^$image,script,stylesheet"});
  struct row {
    const char *content_type;
    int decision;
    int reply_length;
  };
  const row rows[] = {
      {"text/css", FILTER_BLOCK, REPLY_IMAGE_LENGTH},
      {"application/x-javascript", FILTER_BLOCK, REPLY_SCRIPT_LENGTH},
      {"image/svg+xml", FILTER_BLOCK, REPLY_BLOCKED_IMAGE_LENGTH},
      {"application/octet-stream", FILTER_PASS, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.content_type);
    filter_request_ptr request = request_for("http://media.example/resource");
    // The request stage has to run first on the same request, and the response stage then adds the
    // type to it. An ASSERT, because the next check means nothing if the decision had already been
    // made.
    ASSERT_EQ(http_filter_request(filter_.get(), request.get()), FILTER_DEFER);
    // application/octet-stream is none of the three types in the rule, so the resource passes.
    EXPECT_EQ(http_filter_response(filter_.get(), request.get(), r.content_type), r.decision);
    if (r.decision == FILTER_BLOCK) {
      EXPECT_EQ(static_cast<int>(block_reply_at_response(request.get()).size()), r.reply_length);
    }
  }
}

// The browser's fetch metadata: Sec-Fetch-Dest (with Sec-Fetch-Mode for
// "empty") gives the type, Sec-Fetch-Site the party when there is no Referer,
// the Origin's host the page.
TEST(FilterRequest, FetchMetadataGivesTypeAndParty) {
  // A keyword's place in OPTION_KEYWORDS is its bit: the one at index 3 gives 1 << 3, or 8.
  // Looking it up by name keeps the rows right when the table's order changes. An unknown name
  // fails the test and gives 0.
  const auto keyword_bit = [](const char *name) {
    for (size_t i = 0; i < std::size(OPTION_KEYWORDS); i++)
      if (OPTION_KEYWORDS[i] == name) return 1u << i;
    ADD_FAILURE() << name;
    return 0u;
  };
  struct row {
    std::string fields;
    const char *type;  // option keyword, "" for known without a type, nullptr for untold
    bool third_party;
    const char *refer = "";
  };
  // The order of the two fields does not matter, and "empty" means xmlhttprequest with cors but
  // other with no-cors. The party comes from a Referer first, then from Sec-Fetch-Site, then from
  // the Origin's host: same-origin beside a foreign Origin is not third party. "Origin: null"
  // names no page.
  const row rows[] = {
      {"Sec-Fetch-Dest: document\r\n", "document", false},
      {"Sec-Fetch-Dest: iframe\r\n", "subdocument", false},
      {"sec-fetch-dest: FRAME\r\n", "subdocument", false},
      {"Sec-Fetch-Dest: script\r\n", "script", false},
      {"Sec-Fetch-Dest: image\r\n", "image", false},
      {"Sec-Fetch-Dest: style\r\n", "stylesheet", false},
      {"Sec-Fetch-Dest: font\r\n", "font", false},
      {"Sec-Fetch-Dest: audio\r\n", "media", false},
      {"Sec-Fetch-Dest: video\r\n", "media", false},
      {"Sec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\n", "xmlhttprequest", false},
      {"Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", "xmlhttprequest", false},
      {"Sec-Fetch-Dest: empty\r\nSec-Fetch-Mode: no-cors\r\n", "other", false},
      {"Sec-Fetch-Dest: websocket\r\n", "", false},
      {"Sec-Fetch-Dest: manifest\r\n", "other", false},
      {"", nullptr, false},
      {"Sec-Fetch-Site: cross-site\r\n", nullptr, true},
      {"Sec-Fetch-Site: same-site\r\n", nullptr, false},
      {"Sec-Fetch-Site: same-origin\r\nOrigin: https://other.example\r\n", nullptr, false,
       "other.example"},
      // A Referer decides the party as before, whatever Sec-Fetch-Site says.
      {"Sec-Fetch-Site: cross-site\r\nReferer: https://site.example/\r\n", nullptr, false,
       "site.example"},
      {"Sec-Fetch-Site: same-site\r\nReferer: https://news.example/\r\n", nullptr, true,
       "news.example"},
      {"Origin: https://news.example\r\n", nullptr, true, "news.example"},
      {"Origin: null\r\n", nullptr, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.fields);
    request_half half("GET /x HTTP/1.1\r\nHost: site.example\r\n" + r.fields + "\r\n", "192.0.2.1",
                      443, true);
    filter_request_ptr request(half.build());
    ASSERT_NE(request, nullptr);
    // 0 means that the browser said nothing and guesses are allowed. FETCH_TYPE_KNOWN without a
    // type bit means that it named something no keyword is set for, as the websocket row expects.
    if (r.type == nullptr) {
      EXPECT_EQ(request->fetch_type, 0u);
    } else {
      EXPECT_EQ(request->fetch_type,
                FETCH_TYPE_KNOWN | (r.type[0] != '\0' ? keyword_bit(r.type) : 0u));
    }
    EXPECT_EQ((request->flags & TYPE_THIRD_PARTY) != 0, r.third_party);
    EXPECT_EQ(request->refer.view(), r.refer);
  }
}

TEST_F(FilterDecision, FetchMetadataOverTheGuesses) {
  // The rules cover a type that must match, an exception bound to a type, and a party. /lib is
  // blocked at once when its type is unknown, because the exception needs a script. Told that it
  // is one, the request is deferred; told that lib.js is an image, it is blocked in spite of its
  // extension.
  use_rules({"||cdn.example/x$image", "||ads.example^", "@@||ads.example/lib$script",
             "||t.example^$third-party"});
  struct row {
    const char *url;
    std::string fields;
    int at_request;
    const char *content_type;
    int at_response;  // -100: none
  };
  const row rows[] = {
      // The type the browser tells wins over the server's Content-Type...
      {"https://cdn.example/x", "Sec-Fetch-Dest: image\r\n", FILTER_DEFER, "text/plain",
       FILTER_BLOCK},
      {"https://cdn.example/x", "", FILTER_DEFER, "text/plain", FILTER_PASS},
      {"https://cdn.example/x", "Sec-Fetch-Dest: script\r\n", FILTER_DEFER, "image/png",
       FILTER_PASS},
      // ...and over the URL's extension for an exception known at request time.
      {"https://ads.example/lib", "Sec-Fetch-Dest: script\r\n", FILTER_DEFER,
       "application/octet-stream", FILTER_PASS},
      {"https://ads.example/lib", "", FILTER_BLOCK, nullptr, -100},
      {"https://ads.example/lib.js", "Sec-Fetch-Dest: image\r\n", FILTER_BLOCK, nullptr, -100},
      // The party without a Referer.
      {"https://t.example/p", "Sec-Fetch-Site: cross-site\r\n", FILTER_DEFER, "image/gif",
       FILTER_BLOCK},
      {"https://t.example/p", "Sec-Fetch-Site: same-origin\r\n", FILTER_DEFER, "image/gif",
       FILTER_PASS},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.url) + " " + r.fields);
    const std::string_view url(r.url);
    const std::string host(url.substr(8, url.find('/', 8) - 8));
    request_half half("GET " + std::string(url.substr(8 + host.size())) +
                          " HTTP/1.1\r\nHost: " + host + "\r\n" + r.fields + "\r\n",
                      "192.0.2.1", 443, true);
    // Built from header bytes and not by request_for, since the fetch fields reach the request
    // through the parsed header.
    filter_request_ptr request(half.build());
    EXPECT_EQ(http_filter_request(filter_.get(), request.get()), r.at_request);
    // -100 marks rows that were decided at request time. Their content type is null and there is
    // no response to judge.
    if (r.at_response != -100) {
      EXPECT_EQ(http_filter_response(filter_.get(), request.get(), r.content_type), r.at_response);
    }
  }
}

}  // namespace
