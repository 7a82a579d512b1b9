// The update client: trusted roots, the HTTP(S) client, identity and the
// update steps.
#include "update/update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adblock/list_check.h"
#include "common/c_ptr.h"
#include "common/log.h"
#include "http/framing.h"
#include "https/trusted_roots.h"
#include "update/http_client.h"
#include "update/identity.h"
#include "update/subscriptions.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory under the build tree, removed at the end of the test.
class temp_dir {
 public:
  // mkdtemp replaces the six X's inside the buffer it is given, so the template has to be a
  // mutable string. The name is unique for each object, so a table test that makes one temp_dir
  // per case starts every case with an empty directory.
  temp_dir() {
    std::string pattern = std::string(QM_BINARY_DIR) + "/update_test.XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  // Runs on an early return from a failed ASSERT as well, because the object is a local of the
  // test.
  ~temp_dir() { fs::remove_all(path_); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Creates missing parent directories and truncates an existing file. The ofstream is a temporary
// that dies at the end of its statement, so the text is flushed and closed before the function
// returns and the code under test can open the path at once.
void write_file(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Owns one X509_STORE for the length of a test. Copying is deleted because two owners would each
// give up the same single reference in their destructors.
struct crt_chain {
  crt_chain() : chain(X509_STORE_new()) {}
  ~crt_chain() { X509_STORE_free(chain); }
  crt_chain(const crt_chain &) = delete;
  crt_chain &operator=(const crt_chain &) = delete;
  // Counts the objects held by the store. get0 returns a borrowed pointer, so nothing is freed
  // here.
  int count() const { return sk_X509_OBJECT_num(X509_STORE_get0_objects(chain)); }
  X509_STORE *chain;
};

// The first certificate of a PEM bundle, with its armour.
std::string first_pem(const std::string &bundle) {
  // The bundle must hold at least one complete certificate. The end mark is searched from the
  // begin mark onward, and its own length is added so that the cut includes it. The newline is put
  // back because the cut stops at the last dash.
  size_t begin = bundle.find("-----BEGIN CERTIFICATE-----");
  const std::string end_mark = "-----END CERTIFICATE-----";
  size_t end = bundle.find(end_mark, begin);
  return bundle.substr(begin, end + end_mark.size() - begin) + "\n";
}

TEST(TrustedRoots, BuiltInBundleParsesWithManyRoots) {
  temp_dir dir;
  crt_chain roots;
  ASSERT_EQ(trusted_roots_load(dir.path().c_str(), roots.chain), 0);
  // A loose lower bound, so that a change of a few roots in the bundle does not break the test.
  EXPECT_GT(roots.count(), 100);
}

TEST(TrustedRoots, OverrideFileReplacesTheBuiltInBundle) {
  temp_dir dir;
  // The override is a certificate that the built-in bundle holds too. If the loader added the file
  // to the bundle, the count would stay above 100; exactly 1 shows that the file took its place.
  write_file(dir.path() + "/" + TRUSTED_ROOTS_FILE, first_pem(trusted_roots_builtin()));
  crt_chain roots;
  ASSERT_EQ(trusted_roots_load(dir.path().c_str(), roots.chain), 0);
  EXPECT_EQ(roots.count(), 1);
}

// The built-in bundle would load in each of these cases, so the error code shows that a present
// but unusable file ends the load. In the last row one good certificate does not make up for a
// broken one beside it.
TEST(TrustedRoots, BadOverrideFailsWithoutFallingBack) {
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not pem", "hello\n"},
      {"broken body", "-----BEGIN CERTIFICATE-----\nMIIBnotbase64!!\n-----END CERTIFICATE-----\n"},
      {"one good, one broken",
       first_pem(trusted_roots_builtin()) +
           "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path() + "/" + TRUSTED_ROOTS_FILE, c.text);
    crt_chain roots;
    EXPECT_EQ(trusted_roots_load(dir.path().c_str(), roots.chain), TRUSTED_ROOTS_FILE_BAD);
  }
  if (geteuid() != 0) {
    // An override that exists but cannot be read is an error too (root reads anything).
    temp_dir dir;
    std::string path = dir.path() + "/" + TRUSTED_ROOTS_FILE;
    write_file(path, first_pem(trusted_roots_builtin()));
    // The mode is cleared after the text is written, so the content is good and the lack of read
    // permission is the sole reason to fail. Removing the directory afterwards still works, since
    // deleting needs rights on the directory and not on the file.
    chmod(path.c_str(), 0);
    crt_chain roots;
    EXPECT_EQ(trusted_roots_load(dir.path().c_str(), roots.chain), TRUSTED_ROOTS_FILE_BAD);
  }
}

// ---- URL split ----

TEST(UrlSplit, Table) {
  // Expected parts for each URL. The port comes from the scheme when the URL names none: 443 for
  // https and 80 for the other schemes here, ftp included. A missing path becomes "/", a colon
  // after the first slash belongs to the path, and the host keeps its letter case.
  const struct {
    const char *url;
    bool ok;
    bool tls;
    const char *host, *port, *path;
  } cases[] = {
      {"https://h/p/q", true, true, "h", "443", "/p/q"},
      {"https://h:8080", true, true, "h", "8080", "/"},
      {"https://h/a:b", true, true, "h", "443", "/a:b"},
      {"HTTPS://Rules.Example/x", true, true, "Rules.Example", "443", "/x"},
      {"http://h", true, false, "h", "80", "/"},
      {"http://h:81/p%20q?x=1", true, false, "h", "81", "/p%20q?x=1"},
      {"ftp://h/f", true, false, "h", "80", "/f"},
      {"", false, false, "", "", ""},
      {"rules.example/x", false, false, "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    url_parts parts;
    ASSERT_EQ(url_split(c.url, &parts), c.ok);
    // For a refused URL the test makes no claim about what parts holds.
    if (!c.ok) continue;
    EXPECT_EQ(parts.tls, c.tls);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
  }
}

// ---- response parser ----

struct parsed {
  int state = RESPONSE_HEADER;
  // Stays -1 when on_status was not called, which tells a head that was refused or cut short from
  // one that was accepted.
  int status = -1;
  http_frame_fault fault = HTTP_FAULT_NONE;
  std::string body;
  std::vector<std::string> headers;  // "name=value"
};

// The context must point to a parsed. It appends because one body can arrive over several calls,
// and returns 0 to let the parser go on; BodyRefusalStopsTheParser covers a non-zero return.
int collect_body(void *context, const char *bytes, size_t count) {
  static_cast<parsed *>(context)->body.append(bytes, count);
  return 0;
}

// Feeds `input` in pieces of `step` bytes (0: whole), as long as the parser
// takes bytes.
parsed parse(const std::string &input, size_t step) {
  parsed out;
  response_callbacks cb;
  // The callbacks capture nothing and reach the record through this pointer, so `out` has to
  // outlive the parser.
  cb.context = &out;
  cb.on_status = [](void *context, int code) { static_cast<parsed *>(context)->status = code; };
  cb.on_header = [](void *context, std::string_view name, std::string_view value) {
    // Both views are copied into strings of the record's own, so it does not depend on how long
    // the parser keeps the bytes they point to.
    static_cast<parsed *>(context)->headers.push_back(std::string(name) + "=" + std::string(value));
  };
  cb.on_body = collect_body;
  http_response_parser parser(cb);
  // One more than the size makes the loop run once: for an input of 5 bytes the step is 6, the
  // piece is min(6, 5) = 5, and the next index of 6 ends the loop.
  if (step == 0) step = input.size() + 1;
  for (size_t i = 0; i < input.size(); i += step) {
    const size_t n = std::min(step, input.size() - i);
    // feed returns how many bytes it took. Fewer than offered means that the response is complete
    // or has failed, and the rest of the input is not the parser's.
    if (parser.feed(input.data() + i, n) < n) break;
  }
  out.state = parser.state();
  out.fault = parser.fault();
  return out;
}

// A std::string and not a literal, so that the tables can append chunk text to it with +.
const std::string CHUNKED_HEAD = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(ResponseParser, CasesWholeAndOneByteAtATime) {
  // The value alone is as long as the whole allowed head, so the status line and the field name
  // push the head past the bound whatever that bound is.
  const std::string long_field = "X-Long: " + std::string(HTTP_FRAME_HEADER_MAX, 'v') + "\r\n";
  // Each row gives the raw bytes and what the parser should have reported when the input ends. The
  // NUL row passes its length of 27 explicitly, because a string built from a plain literal would
  // stop at the NUL.
  const struct {
    const char *name;
    std::string input;
    int state;
    // The status is delivered once the whole head has been accepted. A good status line followed
    // by a bad Content-Length therefore still expects -1, while a fault in the chunks that follow
    // a good head expects 200.
    int status;
    // The bytes handed over before the parser stopped. A fault does not take back earlier data:
    // with "2\r\nabXY0" the two bytes "ab" arrive before the missing CRLF is noticed.
    std::string body;
    // Rows for complete and truncated responses leave this out. A truncation is no fault to the
    // parser, which just stays in a waiting state.
    http_frame_fault fault = HTTP_FAULT_NONE;
  } cases[] = {
      // Good responses.
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", RESPONSE_COMPLETE, 200,
       "hello"},
      {"length, seven bytes sent", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello!!",
       RESPONSE_COMPLETE, 200, "hello"},
      {"the same length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", RESPONSE_COMPLETE,
       200, "ab"},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", RESPONSE_COMPLETE, 200, ""},
      {"until close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nall of it", RESPONSE_UNTIL_CLOSE, 200,
       "all of it"},
      {"no reason text", "HTTP/1.0 404 \r\n\r\nno", RESPONSE_UNTIL_CLOSE, 404, "no"},
      {"an empty value", "HTTP/1.1 200 OK\r\nX-A:\r\nContent-Length: 1\r\n\r\nz", RESPONSE_COMPLETE,
       200, "z"},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", RESPONSE_COMPLETE,
       304, ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", RESPONSE_COMPLETE,
       204, ""},
      {"chunked", CHUNKED_HEAD + "5\r\nhello\r\n0\r\n\r\n", RESPONSE_COMPLETE, 200, "hello"},
      {"chunked, hex sizes", CHUNKED_HEAD + "A\r\n0123456789\r\n1\r\nx\r\n0\r\n\r\nextra",
       RESPONSE_COMPLETE, 200, "0123456789x"},
      {"Chunked in any case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nq\r\n0\r\n\r\n",
       RESPONSE_COMPLETE, 200, "q"},
      {"chunk extensions",
       CHUNKED_HEAD + "5;ext\r\nhello\r\n2 ; a = \"x;\\\"y\" ;b\r\nhi\r\n0\r\n\r\n",
       RESPONSE_COMPLETE, 200, "hellohi"},
      {"trailer fields", CHUNKED_HEAD + "1\r\na\r\n0\r\nX: y\r\nZ: w\r\n\r\n", RESPONSE_COMPLETE,
       200, "a"},
      // Truncated: the input ends inside the body (the caller sees the close).
      {"truncated length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", RESPONSE_LENGTH, 200,
       "half"},
      {"truncated chunk data", CHUNKED_HEAD + "a\r\n01234", RESPONSE_CHUNKED, 200, "01234"},
      {"truncated before the last chunk's empty line", CHUNKED_HEAD + "1\r\nx\r\n0\r\n",
       RESPONSE_CHUNKED, 200, "x"},
      {"truncated head", "HTTP/1.1 200 OK\r\nContent-Le", RESPONSE_HEADER, -1, ""},
      // Malformed chunks.
      {"chunk size not hex", CHUNKED_HEAD + "zz\r\n", RESPONSE_ERROR, 200, "",
       HTTP_FAULT_BAD_CHUNK},
      {"negative chunk size", CHUNKED_HEAD + "-5\r\nhello\r\n0\r\n\r\n", RESPONSE_ERROR, 200, "",
       HTTP_FAULT_BAD_CHUNK},
      {"chunk size with a bare line feed", CHUNKED_HEAD + "5\nhello", RESPONSE_ERROR, 200, "",
       HTTP_FAULT_BAD_CHUNK},
      {"extension without a name", CHUNKED_HEAD + "5;\r\nhello\r\n0\r\n\r\n", RESPONSE_ERROR, 200,
       "", HTTP_FAULT_BAD_CHUNK},
      {"extension value not a token", CHUNKED_HEAD + "5;a=b c\r\nhello\r\n0\r\n\r\n",
       RESPONSE_ERROR, 200, "", HTTP_FAULT_BAD_CHUNK},
      {"unclosed quoted extension", CHUNKED_HEAD + "5;a=\"b\r\nhello\r\n0\r\n\r\n", RESPONSE_ERROR,
       200, "", HTTP_FAULT_BAD_CHUNK},
      {"chunk data without its CRLF", CHUNKED_HEAD + "2\r\nabXY0\r\n\r\n", RESPONSE_ERROR, 200,
       "ab", HTTP_FAULT_BAD_CHUNK},
      {"trailer without a colon", CHUNKED_HEAD + "0\r\nnocolon\r\n\r\n", RESPONSE_ERROR, 200, "",
       HTTP_FAULT_BAD_CHUNK},
      // Heads that break the grammar.
      {"oversized head", "HTTP/1.1 200 OK\r\n" + long_field + "\r\n", RESPONSE_ERROR, -1, "",
       HTTP_FAULT_HEADER_TOO_BIG},
      {"bare line feeds", "HTTP/1.0 404 Not Found\nContent-Length: 2\n\nno", RESPONSE_ERROR, -1, "",
       HTTP_FAULT_BAD_LINE},
      {"a NUL in the head", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), RESPONSE_ERROR,
       -1, "", HTTP_FAULT_BAD_LINE},
      {"status without a blank after it", "HTTP/1.1 200\r\n\r\n", RESPONSE_ERROR, -1, "",
       HTTP_FAULT_BAD_START},
      {"line break in the protocol", "HTTP/1.1\r\n\r\n", RESPONSE_ERROR, -1, "",
       HTTP_FAULT_BAD_START},
      {"non-digit status", "HTTP/1.1 2x0 OK\r\n\r\n", RESPONSE_ERROR, -1, "", HTTP_FAULT_BAD_START},
      {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", RESPONSE_ERROR, -1, "",
       HTTP_FAULT_BAD_START},
      {"commas in the status", "HTTP/1.1 2,0 OK\r\nContent-Length: 0\r\n\r\n", RESPONSE_ERROR, -1,
       "", HTTP_FAULT_BAD_START},
      {"not HTTP/1", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", RESPONSE_ERROR, -1, "",
       HTTP_FAULT_BAD_START},
      {"lower-case protocol", "http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", RESPONSE_ERROR, -1,
       "", HTTP_FAULT_BAD_START},
      {"space in a name", "HTTP/1.1 200 OK\r\nX A: 1\r\n\r\n", RESPONSE_ERROR, -1, "",
       HTTP_FAULT_BAD_FIELD},
      {"folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\tmore\r\n\r\n", RESPONSE_ERROR, -1, "",
       HTTP_FAULT_BAD_FIELD},
      {"a line without a colon", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\nbody", RESPONSE_ERROR, -1, "",
       HTTP_FAULT_BAD_FIELD},
      {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabc", RESPONSE_ERROR, -1,
       "", HTTP_FAULT_BAD_LENGTH},
      {"negative content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc",
       RESPONSE_ERROR, -1, "", HTTP_FAULT_BAD_LENGTH},
      {"content length past the framing's bound",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", RESPONSE_ERROR, -1, "",
       HTTP_FAULT_BAD_LENGTH},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       RESPONSE_ERROR, -1, "", HTTP_FAULT_CONFLICTING_LENGTH},
      {"length and chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
       RESPONSE_ERROR, -1, "", HTTP_FAULT_LENGTH_AND_CODING},
      {"a coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       RESPONSE_ERROR, -1, "", HTTP_FAULT_BAD_CODING},
  };
  for (const auto &c : cases) {
    // Whole input tests parsing within one buffer, and single bytes put a boundary between every
    // two characters, CR and LF included. Both must give the same result.
    for (size_t step : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step == 0 ? ", whole" : ", one byte at a time"));
      parsed p = parse(c.input, step);
      // States and faults are compared by name so that a failure prints words and not numbers.
      EXPECT_STREQ(response_state_name(p.state), response_state_name(c.state));
      EXPECT_EQ(p.status, c.status);
      EXPECT_EQ(p.body, c.body);
      EXPECT_STREQ(http_frame_fault_name(p.fault), http_frame_fault_name(c.fault));
    }
  }
}

TEST(ResponseParser, HeaderValuesTrimmedForEverySplit) {
  const std::string input =
      "HTTP/1.1 301 Moved\r\nLOCATION:   https://b/x  \r\nETag:\t\"v1\"\r\n"
      "Content-Length: 10  \r\n\r\n0123";
  // Each step size moves the piece boundaries, and the last one delivers the input whole. A value,
  // its trailing blanks and its CRLF are thus cut at many different places.
  for (size_t step = 1; step <= input.size(); ++step) {
    SCOPED_TRACE(step);
    parsed p = parse(input, step);
    // Ten bytes are announced and four arrive, so the parser must still be waiting.
    EXPECT_EQ(p.state, RESPONSE_LENGTH);
    EXPECT_EQ(p.status, 301);
    EXPECT_EQ(p.body, "0123");
    ASSERT_EQ(p.headers.size(), 3u);
    // Blanks and tabs around the value are gone, but the name keeps the case in which it was sent.
    // A consumer has to compare names without regard to case.
    EXPECT_EQ(p.headers[0], "LOCATION=https://b/x");
    EXPECT_EQ(p.headers[1], "ETag=\"v1\"");
    EXPECT_EQ(p.headers[2], "Content-Length=10");
  }
}

TEST(ResponseParser, ChunkedBodyTheSameForEverySplit) {
  const std::string input =
      CHUNKED_HEAD + "3;n=v\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: x\r\n\r\nnext";
  // The input ends with "next", four bytes that come after the response.
  const size_t end = input.size() - 4;
  for (size_t step = 1; step <= input.size(); ++step) {
    SCOPED_TRACE(step);
    parsed p = parse(input, step);
    EXPECT_EQ(p.state, RESPONSE_COMPLETE);
    // The second size, "10", is hexadecimal and covers the sixteen characters up to f. Read as
    // decimal it would end after "9" and leave the parser looking for a CRLF inside the data.
    EXPECT_EQ(p.body, "abc0123456789abcdef");
  }
  // What follows the last chunk's empty line is not the response's.
  response_callbacks cb;
  // No callback is set here: the parser must work without them, and the test looks at nothing but
  // the count of bytes taken.
  http_response_parser parser(cb);
  EXPECT_EQ(parser.feed(input.data(), input.size()), end);
}

TEST(ResponseParser, LargeChunkStreamsWithoutWaitingForItsEnd) {
  parsed out;
  response_callbacks cb;
  cb.context = &out;
  cb.on_body = collect_body;
  http_response_parser parser(cb);
  const std::string head = CHUNKED_HEAD + "186a0\r\n";  // one chunk of 100,000 bytes
  ASSERT_EQ(parser.feed(head.data(), head.size()), head.size());
  const std::string piece(HTTP_RECEIVE_BUFFER, 'p');
  // The three pieces together have to stay below the chunk's 100,000 bytes. A receive buffer above
  // 33,333 bytes would finish the chunk, and the checks below would no longer describe a chunk in
  // progress.
  for (int i = 0; i < 3; ++i) parser.feed(piece.data(), piece.size());
  // Every byte fed so far reached the body: nothing waits for the chunk's end.
  EXPECT_EQ(out.body.size(), 3 * HTTP_RECEIVE_BUFFER);
  EXPECT_EQ(parser.state(), RESPONSE_CHUNKED);
}

TEST(ResponseParser, SizesPastTheBoundAreRefused) {
  // Twenty hex digits need 80 bits, more than a 64-bit integer holds. The size has to be refused
  // while its digits are read, as a wrapped value could look like a small valid one.
  parsed p = parse(CHUNKED_HEAD + "FFFFFFFFFFFFFFFFFFFF\r\nab", 0);
  EXPECT_EQ(p.state, RESPONSE_ERROR);
  EXPECT_EQ(p.fault, HTTP_FAULT_BAD_CHUNK);
  // The other side of the bound: the largest 32-bit signed value is still a valid length.
  p = parse("HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nabc", 0);
  EXPECT_EQ(p.state, RESPONSE_LENGTH);  // still waiting for INT32_MAX bytes
  EXPECT_EQ(p.body, "abc");
}

TEST(ResponseParser, BodyRefusalStopsTheParser) {
  // One input for each way to end a body: by length, by chunks and by close. The sink's refusal
  // has to stop all three.
  for (const std::string &input :
       {std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
        CHUNKED_HEAD + "5\r\nhello\r\n0\r\n\r\n", std::string("HTTP/1.1 200 OK\r\n\r\nhello")}) {
    SCOPED_TRACE(input);
    response_callbacks cb;
    // The value returned by the sink comes back through body_error, so a caller can tell a refusal
    // by its own code from a fault in the framing.
    cb.on_body = [](void *, const char *, size_t) -> int { return HTTP_BODY_TOO_LARGE; };
    http_response_parser parser(cb);
    parser.feed(input.data(), input.size());
    EXPECT_EQ(parser.state(), RESPONSE_ERROR);
    EXPECT_EQ(parser.body_error(), HTTP_BODY_TOO_LARGE);
  }
}

// ---- identity ----

TEST(Identity, HeaderLineFromFixedValues) {
  // The first byte is zero to show that each byte gives two lower-case digits. Dropping leading
  // zeros would shorten the identifier from twelve characters.
  const unsigned char mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
  EXPECT_EQ(format_user_id(mac), "001122aabbcc");
  EXPECT_EQ(identity_line("3.5.9.1", "mipsel", "Linux", "mips", format_user_id(mac).c_str()),
            "User-Agent: Quillmere v3.5.9.1(mipsel;Linux;mips)\r\nUser-Id: 001122aabbcc\r\n");
  // Empty fields keep their semicolons, so the number and order of the fields do not depend on
  // what the system reports.
  EXPECT_EQ(identity_line("3.5.9.1", "x86_64", "", "", ""),
            "User-Agent: Quillmere v3.5.9.1(x86_64;;)\r\nUser-Id: \r\n");
  // Eighty characters have to be at least IDENTITY_FIELD_MAX for the cut to show. A longer field
  // is shortened and not refused.
  const std::string long_field(80, 'x');
  EXPECT_EQ(identity_line("1", "a", long_field.c_str(), "m", "id"),
            "User-Agent: Quillmere v1(a;" + std::string(IDENTITY_FIELD_MAX, 'x') +
                ";m)\r\nUser-Id: id\r\n");
}

// ---- digests and files ----

TEST(Md5, KnownVectors) {
  // RFC 1321, appendix A.5.
  const struct {
    const char *input, *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  temp_dir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(md5_hex(c.input), c.digest);
    // The same path is used for every vector. write_file truncates it, so no bytes of a longer
    // earlier text remain to change the digest.
    const std::string path = dir.path() + "/f";
    write_file(path, c.input);
    EXPECT_EQ(md5_of_file(path.c_str()), c.digest);
  }
  // Larger than one read.
  const std::string big(100000, 'q');
  write_file(dir.path() + "/big", big);
  EXPECT_EQ(md5_of_file((dir.path() + "/big").c_str()), md5_hex(big));
  // A file that cannot be opened gives an empty string, which differs from the digest of an empty
  // file, the first vector above.
  EXPECT_EQ(md5_of_file((dir.path() + "/missing").c_str()), "");
}

TEST(DigestText, Table) {
  EXPECT_TRUE(is_digest_text("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_TRUE(is_digest_text("D41D8CD98F00B204E9800998ECF8427E"));
  // One character short: 31 hex digits.
  EXPECT_FALSE(is_digest_text("d41d8cd98f00b204e9800998ecf8427"));
  // This text is exactly 32 characters long, so the length alone does not refuse it; the check has
  // to look at each character.
  EXPECT_FALSE(is_digest_text("<html><head><title>404 Not Found"));
  EXPECT_FALSE(is_digest_text(""));
  // The accepted form is groups of digits separated by single dots and closed by one newline. The
  // rows below each break one part of it: no newline, an empty group at the start, middle or end,
  // other text, or a second line.
  EXPECT_TRUE(is_version_line("3.5.9.1\n"));
  EXPECT_TRUE(is_version_line("4\n"));
  EXPECT_FALSE(is_version_line("3.5.9.1"));
  EXPECT_FALSE(is_version_line("3..5\n"));
  EXPECT_FALSE(is_version_line(".3\n"));
  EXPECT_FALSE(is_version_line("3.\n"));
  EXPECT_FALSE(is_version_line("Segmentation fault\n"));
  EXPECT_FALSE(is_version_line("3.5\n4\n"));
}

TEST(TempBeside, ExclusiveFileInTheDestinationsDirectory) {
  temp_dir dir;
  const std::string dest = dir.path() + "/rules/daily.txt";
  // create_temp_beside does not make the directory itself, as the last check of this test shows.
  fs::create_directories(dir.path() + "/rules");
  std::string temp1, temp2;
  // Both descriptors stay open together, so the second call meets the first one's file and has to
  // choose another name.
  unique_fd a(create_temp_beside(dest.c_str(), &temp1));
  unique_fd b(create_temp_beside(dest.c_str(), &temp2));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(temp1, temp2);
  // The same directory means the same file system, which a later rename onto the destination needs
  // in order to replace it in one step.
  EXPECT_EQ(fs::path(temp1).parent_path(), fs::path(dest).parent_path());
  struct stat st;
  ASSERT_EQ(fstat(a.get(), &st), 0);
  // The mask drops the file type bits and keeps the permission and set-id bits. The file is
  // private to its owner until the caller gives it its final mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_LT(create_temp_beside((dir.path() + "/absent/x").c_str(), &temp1), 0);
}

TEST(VersionCheck, RunsTheImageWithoutAShell) {
  temp_dir dir;
  // Exits 0 with the wrong output, exits 1 with nothing, is not a program,
  // and is the first 64 KiB of the real image.
  const std::string echo = dir.path() + "/echo";
  // The printed line has the form that is_version_line accepts, and the answer is still expected
  // to be false: a script that prints a well-formed version does not pass.
  write_file(echo, "#!/bin/sh\necho 3.5.9.1\nexit 0\n");
  // ofstream creates files without execute permission. Setting it here means that a refusal is not
  // merely due to the mode.
  chmod(echo.c_str(), 0755);
  EXPECT_FALSE(program_answers_version(echo.c_str()));
  const std::string silent = dir.path() + "/silent";
  write_file(silent, "#!/bin/sh\nexit 1\n");
  chmod(silent.c_str(), 0755);
  EXPECT_FALSE(program_answers_version(silent.c_str()));
  const std::string text = dir.path() + "/text";
  write_file(text, "not a program\n");
  // The kernel refuses to execute a file with neither an interpreter line nor a binary format it
  // knows. A shell would try to run such a file as a script, which is what the test's name rules
  // out.
  chmod(text.c_str(), 0755);
  EXPECT_FALSE(program_answers_version(text.c_str()));
  std::ifstream in(QM_BINARY_DIR "/quillmere", std::ios::binary);
  // The extra parentheses around the first iterator keep the compiler from reading the definition
  // as a function declaration.
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string truncated = dir.path() + "/truncated";
  write_file(truncated, image.substr(0, 65536));
  chmod(truncated.c_str(), 0755);
  EXPECT_FALSE(program_answers_version(truncated.c_str()));
  // Placed after the refusal cases, so that those still run under the emulator and the skip covers
  // just the check that needs a real start of the target program.
  if (QM_UNDER_EMULATOR) {
    GTEST_SKIP() << "under qemu-user a spawned program of the target runs only with binfmt_misc, "
                    "which this machine may lack";
  }
  EXPECT_TRUE(program_answers_version(QM_BINARY_DIR "/quillmere"));
}

// ---- the client and check_update against a local plain-HTTP server ----

// Answers each connection with the response the handler gives for the
// request's path; counts the connections.
class http_server {
 public:
  using handler = std::function<std::string(const std::string &path)>;
  // Binds to the loopback address with port 0, so the kernel picks a free port and getsockname
  // reads it back. listen comes before the thread starts, so a client may connect as soon as the
  // constructor returns: the connection waits in the backlog until serve accepts it.
  explicit http_server(handler h) : handler_(std::move(h)) {
    listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(bind(listen_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(listen_.get(), reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(listen(listen_.get(), 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread normally sits blocked in accept4, where it cannot see stop_; shutting down the
  // listening socket makes that call fail and wakes it. The join comes before the members are
  // destroyed, since serve uses them.
  ~http_server() {
    stop_ = true;
    shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  // Handles one connection at a time on the server's thread. The descriptor closes at the end of
  // each turn, and that close is what ends a body sent without a length, or cuts off one that is
  // too short.
  void serve() {
    while (!stop_) {
      unique_fd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) return;
      ++connections_;
      std::string request;
      char buffer[1024];
      // Reads up to the blank line that ends the head, or until the client closes or an error
      // occurs. A request body is not awaited.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      // Splitting on blanks turns "GET /f HTTP/1.1" into the method "GET" and the path "/f". The
      // path stays empty if the request is.
      std::istringstream line(request);
      std::string method, path;
      line >> method >> path;
      // Stored before the response goes out, so it already holds the current request when the
      // client's call returns in the test.
      last_request_ = request;
      // Runs on the server's thread. The tests change the variables their handlers capture between
      // requests, not during one.
      const std::string response = handler_(path);
      (void)!send(fd.get(), response.data(), response.size(), MSG_NOSIGNAL);
    }
  }

 public:
  std::string last_request_;

 private:
  handler handler_;
  unique_fd listen_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

// Builds a 200 response whose length always fits its body; rows that need a wrong length write the
// head out themselves.
std::string ok(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpClient, RedirectsAtMostTen) {
  // /r/N redirects to /r/N+1 up to /r/<last>, which answers 200.
  for (int chain : {3, 11}) {
    SCOPED_TRACE(chain);
    // The handler needs the server's port for its Location, but it is passed to the constructor
    // before the port is known. The pointer is filled in before the first request, so the handler
    // does not see it as null.
    http_server *self = nullptr;
    http_server server([&](const std::string &path) {
      // Drops the three characters "/r/", so "/r/7" gives 7.
      const int n = std::stoi(path.substr(3));
      if (n == chain) return ok("end");
      return "HTTP/1.1 302 Found\r\nLocation: " + self->url("/r/" + std::to_string(n + 1)) +
             "\r\nContent-Length: 4\r\n\r\nmove";
    });
    self = &server;
    http_client_options options;
    options.headers = "User-Id: 001122aabbcc\r\n";
    std::string body;
    const int status = http_get(options, server.url("/r/0").c_str(), &body, 1024);
    if (chain == 3) {
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, "end");
      // /r/0, /r/1, /r/2 and /r/3: three redirects and the final page, each on a connection of its
      // own.
      EXPECT_EQ(server.connections(), 4);
    } else {
      EXPECT_EQ(status, 302);
      // The redirect's own four bytes, "move", do not reach the caller's body.
      EXPECT_EQ(body, "");
      EXPECT_EQ(server.connections(), 11);  // the first request and ten redirects
    }
    // Checked on the last request of the chain, so the extra header has to be sent again after
    // each redirect.
    EXPECT_NE(server.last_request_.find("\r\nUser-Id: 001122aabbcc\r\nConnection: close\r\n\r\n"),
              std::string::npos);
  }
}

TEST(HttpClient, BodiesBoundedAndTlsNeverUnverified) {
  http_server server([](const std::string &path) {
    if (path == "/big") return ok(std::string(2000, 'b'));
    return std::string("HTTP/1.1 200 OK\r\n\r\nuntil close");
  });
  http_client_options options;
  std::string body;
  EXPECT_EQ(http_get(options, server.url("/big").c_str(), &body, 1000), HTTP_BODY_TOO_LARGE);
  EXPECT_EQ(http_get(options, server.url("/close").c_str(), &body, 1000), 200);
  // The same string was handed to the refused call before, so equality also shows that nothing of
  // that body is left in it.
  EXPECT_EQ(body, "until close");
  EXPECT_EQ(http_get(options, "no-scheme", &body, 1000), HTTP_NO_URL);
  // No roots: a TLS URL cannot be verified and fails without a request.
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(server.port()) + "/close";
  EXPECT_EQ(http_get(options, tls_url.c_str(), &body, 1000), HTTP_CONNECT_FAILED);
}

TEST(HttpClient, DownloadsThroughTheSharedReader) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char *name;
    std::string response;
    // An HTTP status when the transfer is complete, or one of the client's error codes.
    int result;
    // What the descriptor holds afterwards. A truncated transfer leaves the part that arrived,
    // "rul" here, so a caller must look at the result before it uses the file.
    std::string written;
  } cases[] = {
      {"good, by length", ok("rules\n"), 200, "rules\n"},
      {"good, chunked with an extension and a trailer",
       chunked + "3;v=1\r\nrul\r\n3\r\nes\n\r\n0\r\nX-Sum: 1\r\n\r\n", 200, "rules\n"},
      {"good, until close", "HTTP/1.1 200 OK\r\n\r\nrules\n", 200, "rules\n"},
      {"truncated, by length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nrul", HTTP_TRUNCATED,
       "rul"},
      {"truncated, chunked", chunked + "6\r\nrul", HTTP_TRUNCATED, "rul"},
      {"truncated, no last chunk", chunked + "3\r\nrul\r\n", HTTP_TRUNCATED, "rul"},
      {"malformed chunk size", chunked + "3x\r\nrul\r\n0\r\n\r\n", HTTP_MALFORMED, ""},
      {"oversized head",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(HTTP_FRAME_HEADER_MAX, 'p') +
           "\r\nContent-Length: 1\r\n\r\nr",
       HTTP_MALFORMED, ""},
      {"bad status line", "HTTP/1.1 OK 200\r\nContent-Length: 1\r\n\r\nr", HTTP_MALFORMED, ""},
      {"nothing but a close", "", HTTP_MALFORMED, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    http_server server([&](const std::string &) { return c.response; });
    temp_dir dir;
    const std::string path = dir.path() + "/list";
    // The download writes to a descriptor that the caller opened and still owns; it knows nothing
    // of the path.
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    http_client_options options;
    http_fetch_info info;
    EXPECT_EQ(http_download_with(options, server.url("/list").c_str(), fd.get(), 1 << 20, &info),
              c.result);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.written);
  }
}

TEST(CheckUpdate, InstallsOnlyAMatchingDownload) {
  const std::string good = "||ads.example^\n";
  std::string published = md5_hex(good);
  std::string content = good;
  http_server server([&](const std::string &path) {
    // The digest is followed by blanks and a file name, as md5sum prints it; the client has to
    // take the digest and ignore the rest.
    if (path == "/f.md5") return ok(published + "  f\n");
    if (path == "/f") return ok(content);
    if (path == "/html.md5") return ok("<html><body>404 Not Found</body></html>");
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  temp_dir dir;
  const std::string local = dir.path() + "/daily.txt";
  http_client_options options;
  auto check = [&](const char *digest_path, int64_t limit) {
    return check_update(options, server.url("/f").c_str(), server.url(digest_path).c_str(),
                        local.c_str(), 0644, limit, UPDATE_RULES);
  };
  // Counts every entry of the directory, so a temporary file left behind shows up as an extra one.
  auto entries = [&] {
    int n = 0;
    for ([[maybe_unused]] auto &e : fs::directory_iterator(dir.path())) ++n;
    return n;
  };

  // Not a digest, and no digest file: nothing downloaded, nothing created.
  EXPECT_EQ(check("/html.md5", 1 << 20), 0);
  EXPECT_EQ(check("/none.md5", 1 << 20), 0);
  EXPECT_EQ(entries(), 0);
  const int fetched_digests_only = server.connections();

  // A body that does not match its digest, and one past the bound: refused,
  // and no temporary file is left.
  content = "||other.example^\n";
  // The digest published is still that of the good text, so the download runs to its end and fails
  // on the comparison.
  EXPECT_EQ(check("/f.md5", 1 << 20), 0);
  EXPECT_EQ(entries(), 0);
  content = good;
  // The body is 15 bytes and matches its digest, which leaves the bound of 4 as the reason to
  // refuse. The bound covers the file and not the longer digest response, since the file is still
  // requested.
  EXPECT_EQ(check("/f.md5", 4), 0);
  EXPECT_EQ(entries(), 0);
  // Two checks, each with one request for the digest and one for the file.
  EXPECT_EQ(server.connections(), fetched_digests_only + 4);

  // The missing file is installed with its final mode; an upper-case digest
  // then matches it and nothing more is downloaded.
  EXPECT_EQ(check("/f.md5", 1 << 20), 1);
  EXPECT_EQ(entries(), 1);
  std::ifstream in(local);
  std::string installed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(installed, good);
  struct stat st;
  ASSERT_EQ(stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Hex digits count the same in both cases. A comparison that minded the case would download the
  // file again on every check.
  for (char &c : published) c = static_cast<char>(toupper(c));
  const int before = server.connections();
  EXPECT_EQ(check("/f.md5", 1 << 20), 0);
  // One request, for the digest alone.
  EXPECT_EQ(server.connections(), before + 1);
}

TEST(UpdateInit, RulesDirectoryTimerAndSignalMask) {
  temp_dir dir;
  update_settings settings;
  // Neither "deeper" nor "data" exists yet, so update_init has to create the whole path and not
  // just the last directory.
  settings.data_path = dir.path() + "/deeper/data";
  update_init(10, 1200, settings);
  EXPECT_TRUE(fs::is_directory(settings.data_path + "/rules"));
  itimerval timer{};
  ASSERT_EQ(getitimer(ITIMER_REAL, &timer), 0);
  // Without a rule server nothing is scheduled: a zero it_value means that the timer is off.
  EXPECT_EQ(timer.it_value.tv_sec, 0);
  EXPECT_EQ(timer.it_value.tv_usec, 0);

  // With a server: the first tick after 10 s, then every 20 minutes.
  settings.rule_server = "rules.example.invalid";
  update_init(10, 1200, settings);
  ASSERT_EQ(getitimer(ITIMER_REAL, &timer), 0);
  itimerval off{};
  // Turned off before the checks, so that no alarm fires later in the process, whatever their
  // outcome.
  setitimer(ITIMER_REAL, &off, nullptr);
  // getitimer gives the time that remains, which is already a little below 10 s. Accepting 9 or 10
  // whole seconds leaves room for about a second between setting and reading.
  EXPECT_GT(timer.it_value.tv_sec, 8);
  EXPECT_LE(timer.it_value.tv_sec, 10);
  EXPECT_EQ(timer.it_interval.tv_sec, 1200);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  // The default action of SIGALRM ends the process, so it must be blocked while the timer runs.
  EXPECT_TRUE(sigismember(&mask, SIGALRM)) << "the timer's signal is blocked";
}

// ---- subscriptions ----

constexpr int64_t HOUR = 3600;
constexpr int64_t DAY = 24 * HOUR;

TEST(Subscriptions, ExpiresForms) {
  const subscription_clock clock;
  // The header's value is held between one hour and 14 days, so "0 hours" gives an hour and "30
  // days" gives 14 days. A unit that is not understood gives the default of 4 days, not the number
  // read as days: "30 minutes" is 4 days, while a bare "5" is 5 days.
  const struct {
    const char *list;
    int64_t seconds;
  } cases[] = {
      {"[Adblock Plus 2.0]\n! Title: x\n! Expires: 4 days\n||a.example^\n", 4 * DAY},
      {"! Expires: 12 hours\n", 12 * HOUR},
      {"! Expires: 1 day (update frequency)\r\n||a^\n", DAY},
      {"! expires:2d\n", 2 * DAY},
      {"! Expires: 6h\n", 6 * HOUR},
      {"! Expires: 5\n", 5 * DAY},  // a number alone is days
      {"! Expires: 30 days\n", 14 * DAY},
      {"! Expires: 0 hours\n", HOUR},
      {"! Expires: 30 minutes\n", 4 * DAY},
      {"! Expires: soon\n", 4 * DAY},
      {"! Expires: 3 da\n", 4 * DAY},
      {"! Expires:\n", 4 * DAY},
      {"||a.example^\n! Expires: 1 hours\n", 4 * DAY},  // past the header
      {"", 4 * DAY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(list_expires_seconds(c.list, clock), c.seconds);
  }
  // The field sets how many seconds count as an hour, which lets a schedule run faster. The upper
  // limit shrinks along with it: 14 days become 14 * 24 * 60 = 20160 seconds.
  const subscription_clock fast{60};
  EXPECT_EQ(list_expires_seconds("! Expires: 12 hours\n", fast), 12 * 60);
  EXPECT_EQ(list_expires_seconds("! Expires: 30 days\n", fast), 14 * 24 * 60);
}

TEST(Subscriptions, BackoffFromTenMinutesDoublingToTheInterval) {
  const subscription_clock clock;
  // The delay is 600 * 2^(failures - 1), capped at the interval. Ten failures give 600 * 512 =
  // 307200, still below 4 days (345600); the eleventh would give 614400 and is capped. The row
  // with 40 failures checks that the doubling does not overflow.
  const struct {
    int failures;
    int64_t interval;
    int64_t delay;
  } cases[] = {
      {1, 4 * DAY, 600},      {2, 4 * DAY, 1200},     {3, 4 * DAY, 2400}, {10, 4 * DAY, 307200},
      {11, 4 * DAY, 4 * DAY}, {40, 4 * DAY, 4 * DAY}, {1, HOUR, 600},     {3, HOUR, 2400},
      {4, HOUR, HOUR},        {7, HOUR, HOUR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(retry_delay(c.failures, c.interval, clock), c.delay);
  }
}

TEST(Subscriptions, FileLines) {
  // Twelve input lines, two of them good. Refused in turn are a plain http URL, a missing file
  // name, a name that leaves the directory, two reserved names, a wrong extension, a URL without a
  // host and a file name already taken.
  const subscription_list list = parse_subscriptions(
      "# lists\n"
      "https://easylist.to/easylist/easylist.txt quillmere.txt\n"
      "  HTTPS://lists.example/regional.txt\tregional-de.txt   # comment\n"
      "\n"
      "http://plain.example/list.txt plain.txt\n"
      "https://x.example/l.txt\n"
      "https://x.example/l.txt ../escape.txt\n"
      "https://x.example/l.txt user.txt\n"
      "https://x.example/l.txt no-intercept.txt\n"
      "https://x.example/l.txt list.dat\n"
      "https:///nohost.txt nohost.txt\n"
      "https://x.example/again.txt quillmere.txt\n");
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].url, "https://easylist.to/easylist/easylist.txt");
  EXPECT_EQ(list.items[0].file, "quillmere.txt");
  EXPECT_EQ(list.items[1].url, "HTTPS://lists.example/regional.txt");
  EXPECT_EQ(list.items[1].file, "regional-de.txt");
  // Lines are counted from 1, comments and blank lines included, so that a message points to the
  // place in the file.
  EXPECT_EQ(list.items[1].line, 3);
  const std::vector<std::string> refused_lines = {"line 5", "line 6",  "line 7",  "line 8",
                                                  "line 9", "line 10", "line 11", "line 12"};
  ASSERT_EQ(list.errors.size(), refused_lines.size());
  // rfind with position 0 matches at the start of the message and nowhere else. The colon closes
  // the number, so a shorter number does not match the beginning of a longer one.
  for (size_t i = 0; i < refused_lines.size(); ++i)
    EXPECT_EQ(list.errors[i].rfind(refused_lines[i] + ":", 0), 0u) << list.errors[i];
  // The first entry keeps the file name and the later one is refused; otherwise two lists would
  // take turns in overwriting one file.
  EXPECT_NE(list.errors.back().find("named twice"), std::string::npos);
}

TEST(Subscriptions, StateRoundTripDropsWhatItCannotRead) {
  subscription_state a;
  a.file = "quillmere.txt";
  a.url = "https://easylist.to/easylist/easylist.txt";
  a.next_due = 1767225600;
  a.interval = 4 * DAY;
  a.failures = 2;
  a.etag = "W/\"5f-abc\"";
  a.last_modified = "Thu, 01 Jan 2026 00:00:00 GMT";
  a.refused = "an HTML page";
  subscription_state b;
  b.file = "daily.txt";
  b.url = "https://easylist.to/easylist/easyprivacy.txt";
  // Records are separated by tabs, so a tab inside a value would shift the fields after it. This
  // value is dropped and the rest of the record is kept.
  b.etag = "bad\tvalue";  // not kept
  const std::string text = format_subscription_state({a, b});
  // Two bad records follow the good ones: one without the fields, and one with all its fields but
  // a file name that points outside the directory. Each is skipped without loss of the records
  // before it.
  const std::vector<subscription_state> back =
      parse_subscription_state(text + "junk line\n../x.txt\t1\t1\t1\t\t\t\thttps://h/x\n");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].file, a.file);
  EXPECT_EQ(back[0].url, a.url);
  EXPECT_EQ(back[0].next_due, a.next_due);
  EXPECT_EQ(back[0].interval, a.interval);
  EXPECT_EQ(back[0].failures, 2);
  EXPECT_EQ(back[0].etag, a.etag);
  EXPECT_EQ(back[0].last_modified, a.last_modified);
  EXPECT_EQ(back[0].refused, a.refused);
  EXPECT_EQ(back[1].etag, "");
  // Swaps the first line for another and leaves the records as they were. Nothing is read from a
  // text that does not start with the expected line, even if its records would parse.
  EXPECT_TRUE(parse_subscription_state("no magic\n" + text.substr(text.find('\n') + 1)).empty());
}

TEST(Subscriptions, AcceptanceRule) {
  temp_dir dir;
  const struct {
    const char *name;
    std::string body;
    // The kinds of refusal are kept apart: blank text is LIST_EMPTY, while text with comments
    // alone is LIST_NO_RULE. HTML is recognised even behind a byte order mark and blanks.
    int verdict;
  } cases[] = {
      {"list", "[Adblock Plus 2.0]\n! Expires: 4 days\n||ads.example^\n##.banner\n", LIST_OK},
      {"html", "<!DOCTYPE html>\n<html><head><title>Sign in</title></head></html>\n", LIST_HTML},
      {"html after a byte order mark and blanks", "\xEF\xBB\xBF \r\n<html><body>portal</body>",
       LIST_HTML},
      {"empty", "", LIST_EMPTY},
      {"blanks only", " \n\r\n\t\n", LIST_EMPTY},
      {"comments only", "[Adblock Plus 2.0]\n! Title: nothing\n! Expires: 1 day\n", LIST_NO_RULE},
      {"over the bound", std::string(2000, 'a'), LIST_TOO_LARGE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/list.txt";
    write_file(path, c.body);
    const list_report report = check_rule_list(path.c_str(), 1000, true);
    EXPECT_EQ(report.verdict, c.verdict) << list_verdict_text(report.verdict);
  }
  write_file(dir.path() + "/list.txt", "||a.example^\n! c\n||b.example^\n");
  EXPECT_EQ(check_rule_list((dir.path() + "/list.txt").c_str(), 1000, true).accepted, 2);
  // The file holds two rules and a comment. With true both rules are counted; with false the count
  // is 1, so it says that a rule exists and not how many there are.
  EXPECT_EQ(check_rule_list((dir.path() + "/list.txt").c_str(), 1000, false).accepted, 1);
  // A file that cannot be opened has a verdict of its own and is not taken for an empty list.
  EXPECT_EQ(check_rule_list((dir.path() + "/missing.txt").c_str(), 1000, true).verdict,
            LIST_UNREADABLE);
}

std::string gzip(const std::string &text) {
  z_stream z{};
  // 15 is the largest window, and adding 16 tells zlib to write a gzip header and trailer in place
  // of its own format.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives a size that is enough for the worst case, so a single call with Z_FINISH
  // completes the stream and needs no loop.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused zero bytes; left in place they would follow the gzip stream in the
  // response body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Returns an empty string for a missing file as well, so it is useful where the expected text is
// not empty.
std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One list served in turn as a fresh gzip body with validators, a 304 for
// them, a captive portal's page, an error, a list too large, and a new list;
// the clock is the test's.
TEST(Subscriptions, FetchScheduleValidatorsAndRefusals) {
  const std::string list = "[Adblock Plus 2.0]\n! Expires: 12 hours\n||ads.example^\n";
  std::string response;
  http_server server([&](const std::string &) { return response; });
  temp_dir dir;
  // fetch_subscription finds its target as rules/ plus the subscription's file name under
  // data_path.
  fs::create_directories(dir.path() + "/rules");
  const std::string local = dir.path() + "/rules/quillmere.txt";
  http_client_options options;
  subscription_env env;
  env.options = &options;
  env.data_path = dir.path();
  env.limit = 4096;
  // Built by hand because parse_subscriptions refuses http URLs, and the test server speaks
  // nothing else.
  const subscription sub{server.url("/easylist.txt"), "quillmere.txt", 1};
  // Carried through every step below: validators, the failure count and the last refusal build up
  // in it, so the steps depend on their order.
  subscription_state state;
  glog.level = LEVEL_ERROR;
  // Runs one fetch at the given time and returns what it printed. Capture and release have to come
  // in pairs, so nothing may return between them.
  auto fetch_logged = [&](int64_t now, std::string *log) {
    ::testing::internal::CaptureStdout();
    const subscription_outcome outcome = fetch_subscription(env, sub, now, &state);
    *log = ::testing::internal::GetCapturedStdout();
    return outcome;
  };
  auto entries = [&] {
    int n = 0;
    for ([[maybe_unused]] auto &e : fs::directory_iterator(dir.path() + "/rules")) ++n;
    return n;
  };
  std::string log;

  const std::string body = gzip(list);
  response =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nETag: \"v1\"\r\n"
      "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int64_t now = 1000000;
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_INSTALLED);
  EXPECT_EQ(read_all(local), list);
  // The digest is that of the unpacked list, not of the gzip bytes that were transferred.
  EXPECT_NE(log.find("update success: " + local + " from " + sub.url + ", md5: " + md5_hex(list)),
            std::string::npos)
      << log;
  EXPECT_NE(server.last_request_.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
  // The state is still empty, so there is no validator to send with the first request.
  EXPECT_EQ(server.last_request_.find("If-None-Match"), std::string::npos);
  EXPECT_EQ(state.etag, "\"v1\"");
  EXPECT_EQ(state.next_due, now + 12 * HOUR);
  struct stat before {};
  ASSERT_EQ(stat(local.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0644u);

  response = "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n";
  now += 12 * HOUR;
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_UNCHANGED);
  EXPECT_EQ(log, "");
  EXPECT_NE(server.last_request_.find("\r\nIf-None-Match: \"v1\"\r\n"
                                      "If-Modified-Since: Thu, 01 Jan 2026 00:00:00 GMT\r\n"),
            std::string::npos)
      << server.last_request_;
  struct stat after {};
  ASSERT_EQ(stat(local.c_str(), &after), 0);
  // The file must be left untouched: a new modification time would mean a rewrite, and a new inode
  // a replacement by rename.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A 304 carries no list, so the 12 hours learned from the earlier one apply again.
  EXPECT_EQ(state.next_due, now + 12 * HOUR);

  // A portal's page, twice: refused, logged once, retried after 10 then 20
  // minutes; the old list stays and no temporary file is left.
  const std::string page = "<html><body>Log in to the hotel network</body></html>";
  response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(page.size()) + "\r\n\r\n" + page;
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_REFUSED);
  EXPECT_EQ(log, "update refused: " + local + " from " + sub.url +
                     ": an HTML page; the old list stays\n");
  EXPECT_EQ(state.next_due, now + 600);
  // The same refusal for the same reason is not logged again, though it still counts as a failure
  // and doubles the delay.
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_REFUSED);
  EXPECT_EQ(log, "");
  EXPECT_EQ(state.next_due, now + 1200);
  // A rule text sent as an HTML page is one too.
  response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
             std::to_string(list.size()) + "\r\n\r\n" + list;
  // The body would pass as a list; the Content-Type alone is the reason to refuse it.
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_REFUSED);
  EXPECT_EQ(state.next_due, now + 2400);

  response = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_FAILED);
  EXPECT_NE(log.find("code: 503"), std::string::npos) << log;
  // Refusals and errors share one count. This is the fourth in a row: 600 * 8 = 4800 seconds,
  // still below the interval of 12 hours.
  EXPECT_EQ(state.next_due, now + 4800);

  response = ok("||" + std::string(5000, 'a') + "^\n");
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_REFUSED);
  EXPECT_NE(log.find(": larger than the download bound of 4096 bytes"), std::string::npos) << log;
  // Unpacks to a single comment, so the rule check has to look at the text inside the gzip stream.
  const std::string empty_gzip = gzip("! only a comment\n");
  response = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(empty_gzip.size()) + "\r\n\r\n" + empty_gzip;
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_REFUSED);
  EXPECT_NE(log.find(": no accepted rule;"), std::string::npos) << log;
  response = "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 4\r\n\r\nabcd";
  // A coding the client cannot unpack counts as a failed transfer and not as a refused list, since
  // the content was never judged.
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_FAILED);
  // Cut short: fewer bytes than its length, and a gzip stream without its end.
  response = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n||half.example^\n";
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_FAILED);
  // The log shows the client's own negative code in the place where an HTTP status such as 503
  // stood above.
  EXPECT_NE(log.find("code: -9;"), std::string::npos) << log;
  // Twenty bytes hold the gzip header and the start of the data. No length is sent, so the close
  // looks like a normal end to the HTTP layer, and the missing end shows up in unpacking.
  const std::string cut = gzip(list).substr(0, 20);
  response = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + cut;
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_FAILED);
  // After all the failures above, the list installed first is still whole and stands alone in the
  // directory.
  EXPECT_EQ(read_all(local), list);
  EXPECT_EQ(entries(), 1);

  // A new list: installed, no expiry header (4 days), failures forgotten.
  const std::string next = "||tracker.example^\n";
  response = ok(next);
  EXPECT_EQ(fetch_logged(now, &log), SUBSCRIPTION_INSTALLED);
  EXPECT_EQ(read_all(local), next);
  EXPECT_EQ(state.failures, 0);
  EXPECT_EQ(state.refused, "");
  // This response has no validators, so the old ones must go. Sending "v1" later could bring a 304
  // for a list that is no longer the one on disk.
  EXPECT_EQ(state.etag, "");
  EXPECT_EQ(state.next_due, now + 4 * DAY);
  EXPECT_EQ(entries(), 1);

  // The same bytes again from a server without validators: nothing replaced.
  ASSERT_EQ(stat(local.c_str(), &before), 0);
  // With no validator the server sends the whole body again, so the client itself has to find that
  // the bytes are equal and leave the file alone.
  EXPECT_EQ(fetch_logged(now + 4 * DAY, &log), SUBSCRIPTION_UNCHANGED);
  EXPECT_EQ(log, "");
  ASSERT_EQ(stat(local.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The fetch took place at now + 4 days and the default interval adds 4 more.
  EXPECT_EQ(state.next_due, now + 8 * DAY);
  EXPECT_EQ(entries(), 1);
}

}  // namespace
