// Request framing: where each request on a connection ends, whatever the
// split of its bytes, and which requests cannot be framed at all.
#include "http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"
#include "http/http_message.h"

namespace {

// One row pairs the bytes of a connection with the answer expected for them. The rows keep a rule:
// HTTP_FRAME_DIRECT comes with a fault, while HTTP_FRAME_COMPLETE and HTTP_FRAME_AGAIN come with
// HTTP_FAULT_NONE. Several tests below walk the same rows, so a new row has to hold for each of
// them.
struct frame_case {
  const char *name;
  // A std::string and not a C string, since some rows hold a NUL; those rows give the byte count,
  // or the literal would stop at the NUL.
  std::string bytes;
  http_frame_status status;
  // The tests compare it only for HTTP_FRAME_COMPLETE, so the 0 in the other rows is a filler.
  int64_t length;  // message length when complete
  http_frame_fault fault;
};

// Has to stay above CASES: both are built at start-up in the order they are written, and CASES
// copies and extends this string. It is 28 bytes long: 17 for the request line, 9 for the Host
// line and 2 for the empty line.
const std::string GET = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

// Lengths count header, body and chunk framing, but nothing of the next message. "content length"
// is 17 + 19 + 2 header bytes and 3 of body, so 41, and the trailing GET is left out. The chunked
// row has a 47 byte header, then 7 for "3;x=y", 5 for the data, 3 for the last chunk, 6 for the
// trailer and 2 for the empty line, so 70.
const frame_case CASES[] = {
    {"get without a body", GET, HTTP_FRAME_COMPLETE, 28, HTTP_FAULT_NONE},
    {"bytes after a request are the next one", GET + "GET /hello HTTP/1.1\r\n\r\n",
     HTTP_FRAME_COMPLETE, 28, HTTP_FAULT_NONE},
    {"a NUL after the header is the next message's", GET + std::string("\0xyz", 4),
     HTTP_FRAME_COMPLETE, 28, HTTP_FAULT_NONE},
    {"content length", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET", HTTP_FRAME_COMPLETE,
     41, HTTP_FAULT_NONE},
    {"content length with white space", "POST / HTTP/1.1\r\nContent-Length:\t3 \r\n\r\nabc",
     HTTP_FRAME_COMPLETE, 42, HTTP_FAULT_NONE},
    {"repeated equal lengths",
     "POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", HTTP_FRAME_COMPLETE,
     60, HTTP_FAULT_NONE},
    {"body not complete", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", HTTP_FRAME_AGAIN, 0,
     HTTP_FAULT_NONE},
    {"chunked to its last chunk and trailers",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\nGET",
     HTTP_FRAME_COMPLETE, 70, HTTP_FAULT_NONE},
    {"last chunk waits for its empty line",
     "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n", HTTP_FRAME_AGAIN, 0,
     HTTP_FAULT_NONE},
    {"header not complete", "GET / HTTP/1.1\r\nHost: h\r\n", HTTP_FRAME_AGAIN, 0, HTTP_FAULT_NONE},
    {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
     HTTP_FRAME_DIRECT, 0, HTTP_FAULT_CONFLICTING_LENGTH},
    {"length list", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc", HTTP_FRAME_DIRECT, 0,
     HTTP_FAULT_BAD_LENGTH},
    {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HTTP_FRAME_DIRECT, 0,
     HTTP_FAULT_BAD_LENGTH},
    {"signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", HTTP_FRAME_DIRECT, 0,
     HTTP_FAULT_BAD_LENGTH},
    {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
     HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_LENGTH},
    {"length and chunked",
     "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     HTTP_FRAME_DIRECT, 0, HTTP_FAULT_LENGTH_AND_CODING},
    {"identity coding", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", HTTP_FRAME_DIRECT,
     0, HTTP_FAULT_BAD_CODING},
    {"gzip then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_CODING},
    {"chunked twice",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_CODING},
    {"space before the colon", "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc",
     HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_FIELD},
    {"folded line", "GET / HTTP/1.1\r\nHost: h\r\n x\r\n\r\n", HTTP_FRAME_DIRECT, 0,
     HTTP_FAULT_BAD_FIELD},
    {"bare LF line ends", "GET /hello HTTP/1.1\nHost: h\n\n", HTTP_FRAME_DIRECT, 0,
     HTTP_FAULT_BAD_LINE},
    {"bare CR", "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", HTTP_FRAME_DIRECT, 0,
     HTTP_FAULT_BAD_LINE},
    {"NUL in a header", std::string("GET / HTTP/1.1\r\nHost: h\0x\r\n\r\n", 29), HTTP_FRAME_DIRECT,
     0, HTTP_FAULT_BAD_LINE},
    {"HTTP/0.9", "GET /hello\r\n", HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_START},
    {"unknown version", "GET / HTTP/2.0\r\n\r\n", HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_START},
    {"no target", "GET  HTTP/1.1\r\n\r\n", HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_START},
    {"header too big", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), HTTP_FRAME_DIRECT, 0,
     HTTP_FAULT_HEADER_TOO_BIG},
    {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_CHUNK},
    {"negative chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-4\r\nabcd\r\n",
     HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_CHUNK},
    {"chunk without its CRLF",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n", HTTP_FRAME_DIRECT,
     0, HTTP_FAULT_BAD_CHUNK},
    {"bad trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nnocolon\r\n\r\n",
     HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_CHUNK},
    // A server may read a chunk extension it does not know otherwise than we do.
    {"chunk extension without a name",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;=x\r\nabc\r\n0\r\n\r\n",
     HTTP_FRAME_DIRECT, 0, HTTP_FAULT_BAD_CHUNK},
    {"quoted chunk extension",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 ;q=\"a b\"\r\nabc\r\n0\r\n\r\n",
     HTTP_FRAME_COMPLETE, 69, HTTP_FAULT_NONE},
};

// Gives all the bytes in a single call; the fault and the length come back through f.
http_frame_status frame_whole(const std::string &bytes, http_request_framing *f) {
  return http_frame_request(f, bytes);
}

TEST(HttpFrameRequest, WholeMessages) {
  for (const frame_case &c : CASES) {
    SCOPED_TRACE(c.name);
    http_request_framing f;
    EXPECT_EQ(frame_whole(c.bytes, &f), c.status);
    EXPECT_EQ(f.fault, c.fault);
    // A length means something only once the message is complete, so rows that wait or are refused
    // are not checked for it.
    if (c.status == HTTP_FRAME_COMPLETE) {
      EXPECT_EQ(f.length, c.length);
    }
  }
}

// Every split point gives what the whole bytes give.
TEST(HttpFrameRequest, SameResultForEverySplit) {
  for (const frame_case &c : CASES) {
    // Both ends are included: split 0 offers nothing at first, and a split at the full size offers
    // everything. Steps are single bytes up to 200, then 97, because the row with the 9000 byte
    // field is 9019 bytes long and would otherwise be framed thousands of times.
    for (size_t split = 0; split <= c.bytes.size(); split += split < 200 ? 1 : 97) {
      SCOPED_TRACE(testing::Message() << c.name << " split at " << split);
      http_request_framing f;
      const std::string_view all(c.bytes);
      http_frame_status status = http_frame_request(&f, all.substr(0, split));
      // The second call gets all the bytes from the start again, not just the new ones, and the
      // same f. Any answer other than HTTP_FRAME_AGAIN is final and goes straight to the checks,
      // so a prefix may report a fault or an end early, but it has to be the one the whole bytes
      // give.
      if (status == HTTP_FRAME_AGAIN) status = http_frame_request(&f, all);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(f.fault, c.fault);
      if (c.status == HTTP_FRAME_COMPLETE) {
        EXPECT_EQ(f.length, c.length);
      }
    }
  }
}

TEST(HttpFrameHeader, ResponsesWithUnframeableLengthsAreReported) {
  // Mode and length start at values other than those expected at the end, so the last two checks
  // pass only if the call has written both.
  http_body_mode mode = HTTP_BODY_NONE;
  int64_t length = 0;
  EXPECT_EQ(
      http_frame_header("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", &mode, &length),
      HTTP_FAULT_BAD_CODING);
  EXPECT_EQ(http_frame_header("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", &mode, &length),
            HTTP_FAULT_NONE);
  EXPECT_EQ(mode, HTTP_BODY_LENGTH);
  EXPECT_EQ(length, 5);
}

// A response's framing is noted while its header is parsed, not by a second
// walk: both ways must give the same answer for every header.
TEST(HttpFrameHeader, ParseNotesTheSameFraming) {
  const std::string responses[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
      "HTTP/1.1 200 OK\r\nServer: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nBad Name: 3\r\nContent-Length: 3\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n",
  };
  std::vector<std::string> headers(std::begin(responses), std::end(responses));
  for (const frame_case &c : CASES) {
    // Keeps the header with its empty line and drops the body, hence the 4 added to the position
    // found. Four rows hold no such end and are left out: the incomplete header, HTTP/0.9, the
    // bare LF one and the header that is too big.
    const size_t end = c.bytes.find("\r\n\r\n");
    if (end != std::string::npos) headers.push_back(c.bytes.substr(0, end + 4));
  }
  for (const std::string &h : headers) {
    SCOPED_TRACE(h);
    http_body_mode walked_mode = HTTP_BODY_NONE;
    // Both ways start from the same mode, length and expect values. Where neither writes an output
    // the two stay equal, and where just one writes it the difference shows.
    int64_t walked_length = -1;
    bool walked_expect = false;
    const http_frame_fault walked =
        http_frame_header(h, &walked_mode, &walked_length, &walked_expect);
    http_header header;
    // A header that the parser does not accept has no noted framing to compare, so it is passed
    // over. The size is given explicitly because a header may hold a NUL.
    if (http_parse_header(&header, h.data(), static_cast<int>(h.size())) != HTTP_WALK_OK) continue;
    http_body_mode noted_mode = HTTP_BODY_NONE;
    int64_t noted_length = -1;
    bool noted_expect = false;
    EXPECT_EQ(http_frame_result(header.frame, &noted_mode, &noted_length, &noted_expect), walked);
    // On a fault only the fault itself has to agree; what the outputs then hold is left open.
    if (walked == HTTP_FAULT_NONE) {
      EXPECT_EQ(noted_mode, walked_mode);
      EXPECT_EQ(noted_length, walked_length);
      EXPECT_EQ(noted_expect, walked_expect);
    }
  }
}

TEST(HttpCheckPartialHeader, FindsFaultsBeforeTheHeaderEnds) {
  // No empty line has come yet, but a LF without a CR before it cannot be mended by later bytes.
  EXPECT_EQ(http_check_partial_header("HTTP/1.1 200 OK\nContent-Type: text/html\n", false),
            HTTP_FAULT_BAD_LINE);
  // Ends in the middle of a value, which is no fault: the rest may still come.
  EXPECT_EQ(http_check_partial_header("HTTP/1.1 200 OK\r\nContent-Type: te", false),
            HTTP_FAULT_NONE);
  // The line end settles it: a request line without a version is refused. The same bytes without
  // the CRLF, as in the next check, could still go on with " HTTP/1.1".
  EXPECT_EQ(http_check_partial_header("GET /hello\r\n", true), HTTP_FAULT_BAD_START);
  EXPECT_EQ(http_check_partial_header("GET /hello", true), HTTP_FAULT_NONE);
}

// A body followed through relayed pieces ends where framing the whole
// message ends it, for every split of its bytes.
TEST(HttpFollowBody, EndsWhereTheMessageEndsForEverySplit) {
  for (const frame_case &c : CASES) {
    // Only rows without a fault can be compared, as the follower is looser than request framing:
    // it accepts "3;=x" as a size line, which http_frame_request refuses.
    if (c.fault != HTTP_FAULT_NONE) continue;
    http_request_framing whole;
    (void)http_frame_request(&whole, c.bytes);
    // Without a header length there is no place where the body starts, so there is nothing to
    // follow.
    if (whole.header_length == 0) continue;
    // Runs to the end of the row's bytes, past the message where more follows, so the follower has
    // to find the end itself.
    const std::string_view body = std::string_view(c.bytes).substr(whole.header_length);
    for (size_t split = 0; split <= body.size(); ++split) {
      SCOPED_TRACE(testing::Message() << c.name << " split at " << split);
      http_body_follower f;
      http_follow_start(&f, whole.mode, whole.content_length);
      // A message without a body is over before any byte is offered. Both pieces are then skipped,
      // taken stays 0, and the header length alone has to equal the message length.
      bool done = whole.mode == HTTP_BODY_NONE;
      int64_t taken = 0;
      for (std::string_view piece : {body.substr(0, split), body.substr(split)}) {
        // Once the body is done, the rest belongs to the next message and must not reach the
        // follower.
        if (done || piece.empty()) continue;
        const int64_t n = http_follow_body(&f, piece, &done);
        ASSERT_GE(n, 0);
        // While the body goes on, each byte offered has to be taken. Only the piece that ends it
        // may be taken in part: with length 3 and "abcGET" split at 4, the first piece is "abcG"
        // and n is 3.
        if (!done) {
          EXPECT_EQ(n, static_cast<int64_t>(piece.size()));
        }
        taken += n;
      }
      // Rows that wait for more bytes have to leave done false: a length of 5 with only "abc"
      // takes 3 bytes and goes on.
      EXPECT_EQ(done, c.status == HTTP_FRAME_COMPLETE);
      if (done) {
        EXPECT_EQ(whole.header_length + taken, c.length);
      }
    }
  }
}

TEST(HttpFollowBody, MalformedChunksAreReported) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL in the last body; as a plain literal it would end after the T. The
  // fourth body has an empty line where the next chunk size belongs.
  const std::string bodies[] = {"x\r\n"s, "3\r\nabcX\r\n"s, "3\nabc\r\n"s, "3\r\nabc\r\n\r\n"s,
                                "0\r\nT\0: v\r\n\r\n"s};
  for (const std::string &body : bodies) {
    SCOPED_TRACE(body);
    http_body_follower f;
    http_follow_start(&f, HTTP_BODY_CHUNKED, 0);
    bool done = false;
    EXPECT_EQ(http_follow_body(&f, body, &done), -1);
  }
}

}  // namespace

namespace {

enum follow_verdict { FOLLOW_ENDS, FOLLOW_GOES_ON, FOLLOW_MALFORMED };

struct follow_outcome {
  follow_verdict verdict;
  // Holds the bytes taken so far for the other verdicts too, but that count depends on the cuts:
  // "3x" gives 0 when refused whole and 1 when cut after the 3. Compare it only for FOLLOW_ENDS.
  int64_t end;  // bytes of the body, when it ends
};

// Follows a chunked body given in pieces that end at `cuts` (in order).
follow_outcome follow_in_pieces(std::string_view body, std::vector<size_t> cuts) {
  // One follower serves all the pieces, since it has to remember where in a size line, data or
  // trailer the last piece stopped.
  http_body_follower f;
  http_follow_start(&f, HTTP_BODY_CHUNKED, 0);
  // The body's end is the last cut, so an empty list means one whole piece. The list is passed by
  // value, so the caller's copy stays as it was.
  cuts.push_back(body.size());
  size_t at = 0;
  int64_t taken = 0;
  for (size_t cut : cuts) {
    // Cuts must not go down or pass the body's end: the subtraction is unsigned and would wrap,
    // and substr throws when it starts beyond the end.
    const std::string_view piece = body.substr(at, cut - at);
    at = cut;
    if (piece.empty()) continue;
    bool done = false;
    const int64_t n = http_follow_body(&f, piece, &done);
    // Tested before the sum, so a negative result never lowers the count.
    if (n < 0) return {FOLLOW_MALFORMED, taken};
    taken += n;
    if (done) return {FOLLOW_ENDS, taken};
    EXPECT_EQ(n, static_cast<int64_t>(piece.size())) << "a body that goes on takes all";
  }
  return {FOLLOW_GOES_ON, taken};
}

struct follow_case {
  const char *name;
  std::string body;
  follow_verdict verdict;
  int64_t end;  // FOLLOW_ENDS: where the body ends
};

using namespace std::string_literals;

// Ends count up to and including the empty line after the last chunk. In the first row that is 3 +
// 5 for "abc", 3 + 12 for the chunk of hexadecimal A, so ten bytes, and 3 + 2 for the last chunk:
// 28, with "HTTP/1.1" left over. Rows at a bound come in pairs one byte apart: a size line of 4096
// bytes with its CRLF passes and 4097 fails, trailers of 8192 bytes with the empty line pass and
// 8193 fail, and size 7fffffff passes where 80000000 fails.
const follow_case FOLLOW_CASES[] = {
    {"chunks, then the next response", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\nHTTP/1.1",
     FOLLOW_ENDS, 28},
    {"data holding CRLFs", "5\r\n\r\n\r\n\r\r\n0\r\n\r\n", FOLLOW_ENDS, 15},
    {"leading zeros", "0003\r\nabc\r\n0\r\n\r\n", FOLLOW_ENDS, 16},
    {"the largest size waits for its data", "7fffffff\r\nabc", FOLLOW_GOES_ON, 0},
    {"extensions and trailers", "3;a=b;c=\"d e\"\r\nabc\r\n0\r\nT: v\r\nU: w\r\n\r\n", FOLLOW_ENDS,
     37},
    // Relayed, the body is read only for its end: what follows a size's
    // digits after ';' or a blank, and what a trailer line holds, are not.
    {"extension without a name", "3;=x\r\nabc\r\n0\r\n\r\n", FOLLOW_ENDS, 16},
    {"words after the size", "3 more words\r\nabc\r\n0\r\n\r\n", FOLLOW_ENDS, 24},
    {"trailer without a colon", "0\r\nno colon\r\n\r\n", FOLLOW_ENDS, 15},
    {"last chunk waiting for its empty line", "0\r\n", FOLLOW_GOES_ON, 0},
    {"inside the trailers", "0\r\nT: v\r\n", FOLLOW_GOES_ON, 0},
    {"size line of the bound", "1;" + std::string(4092, 'e') + "\r\nz\r\n0\r\n\r\n", FOLLOW_ENDS,
     4096 + 8},
    {"trailers of the bound", "0\r\nT:" + std::string(8186, 'v') + "\r\n\r\n", FOLLOW_ENDS,
     3 + 8192},
    {"no digits", "x\r\n", FOLLOW_MALFORMED, 0},
    {"a sign", "+3\r\nabc\r\n0\r\n\r\n", FOLLOW_MALFORMED, 0},
    {"a letter after the digits", "3x\r\nabc\r\n", FOLLOW_MALFORMED, 0},
    {"size past the bound", "80000000\r\n", FOLLOW_MALFORMED, 0},
    // Refused as soon as no end of the line could make it right.
    {"a letter after the digits, the line end not there yet", "3x", FOLLOW_MALFORMED, 0},
    {"size past the bound, the line end not there yet", "80000000", FOLLOW_MALFORMED, 0},
    {"data followed by no CR, the next byte not there yet", "3\r\nabcX", FOLLOW_MALFORMED, 0},
    {"bare LF after the size", "3\nabc\r\n", FOLLOW_MALFORMED, 0},
    {"bare CR in a size line", "3;x\ry\r\nabc\r\n", FOLLOW_MALFORMED, 0},
    {"NUL in a size line", "3;\0\r\nabc\r\n"s, FOLLOW_MALFORMED, 0},
    {"data without its CRLF", "3\r\nabcX\r\n", FOLLOW_MALFORMED, 0},
    {"data ended by a bare LF", "3\r\nabc\n0\r\n\r\n", FOLLOW_MALFORMED, 0},
    {"a chunk too long for its size", "3\r\nabc\r\n\r\n", FOLLOW_MALFORMED, 0},
    {"NUL in a trailer", "0\r\nT\0: v\r\n\r\n"s, FOLLOW_MALFORMED, 0},
    {"bare LF in the trailers", "0\r\nT: v\n\r\n", FOLLOW_MALFORMED, 0},
    {"size line past the bound", "1;" + std::string(4093, 'e') + "\r\nz\r\n0\r\n\r\n",
     FOLLOW_MALFORMED, 0},
    {"trailers past the bound", "0\r\nT:" + std::string(8187, 'v') + "\r\n\r\n", FOLLOW_MALFORMED,
     0},
};

// Whole, one byte at a time, and cut once anywhere: a body ends at the same
// byte, or is found malformed, or goes on, whatever the reads that carry it.
TEST(HttpFollowBody, SameEndAndVerdictHoweverTheBytesAreCut) {
  for (const follow_case &c : FOLLOW_CASES) {
    SCOPED_TRACE(c.name);
    // Only the uncut run is held against the table; the cut runs are held against this one, so a
    // failure there points at the state kept between pieces.
    const follow_outcome whole = follow_in_pieces(c.body, {});
    EXPECT_EQ(whole.verdict, c.verdict);
    if (c.verdict == FOLLOW_ENDS) {
      EXPECT_EQ(whole.end, c.end);
    }
    std::vector<size_t> bytewise;
    // Starts at 1 and stops before the size, which follow_in_pieces adds itself. A body of 5 bytes
    // gets the cuts 1 to 4 and so five pieces of one byte.
    for (size_t i = 1; i < c.body.size(); ++i) bytewise.push_back(i);
    const follow_outcome one_by_one = follow_in_pieces(c.body, bytewise);
    EXPECT_EQ(one_by_one.verdict, whole.verdict) << "a byte at a time";
    if (whole.verdict == FOLLOW_ENDS) {
      EXPECT_EQ(one_by_one.end, whole.end) << "a byte at a time";
    }
    for (size_t cut = 1; cut < c.body.size(); ++cut) {
      // The braces make a list with one cut in it, not a vector of that many elements.
      const follow_outcome two = follow_in_pieces(c.body, {cut});
      EXPECT_EQ(two.verdict, whole.verdict) << "cut at " << cut;
      if (whole.verdict == FOLLOW_ENDS) {
        EXPECT_EQ(two.end, whole.end) << "cut at " << cut;
      }
    }
  }
}

}  // namespace
