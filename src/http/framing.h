// Where each HTTP/1.x request on a connection ends (RFC 9112, section 6.3).
// A pure function over the bytes received so far: it finds the header's end,
// reads the fields that decide the body's length, and follows a chunked body
// chunk by chunk to its last chunk and trailers. What it cannot frame for
// certain (conflicting or unparsable lengths, Content-Length together with
// Transfer-Encoding, a transfer coding other than chunked, malformed lines)
// it reports, and the caller relays the connection untouched from there on.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/c_ptr.h"
#include "common/result.h"
#include "http/chunked.h"
#include "http/frame_fields.h"

enum http_frame_status : int {
  HTTP_FRAME_DIRECT = -1,       // cannot be framed: relay untouched from here on
  HTTP_FRAME_AGAIN = QM_AGAIN,  // the message is not complete yet
  HTTP_FRAME_COMPLETE = 1,      // `length` bytes are the whole message
};

// A header whose end has not been found within this many bytes is not framed.
inline constexpr int HTTP_FRAME_HEADER_MAX = 8192;
// Limits of the chunked framing: a size line, and the trailers together.
inline constexpr int HTTP_FRAME_CHUNK_LINE_MAX = 4096;
inline constexpr int HTTP_FRAME_TRAILERS_MAX = 8192;

// Progress of framing one message. Zeroed for every message.
struct http_request_framing {
  int32_t header_length = 0;  // 0 until the header end was found
  http_body_mode mode = HTTP_BODY_NONE;
  int64_t content_length = 0;  // HTTP_BODY_LENGTH
  int64_t length = 0;          // message length, once complete
  http_frame_fault fault = HTTP_FAULT_NONE;
  uint8_t expect_continue = 0;  // "Expect: 100-continue": the client holds its body back
  // Scan state: the walk through the message, whose `scan` is also where the
  // header search resumes.
  http_chunk_walk chunks;
  uint8_t start_line_done = 0;
};

// Frames the message that starts at the first byte of `bytes` (everything of
// it received so far; the bytes only grow between calls on the same
// `framing`). Bytes after the message's end belong to the next message.
// Framing a string in pieces gives the same result as framing it whole.
[[nodiscard]] http_frame_status http_frame_request(http_request_framing *framing,
                                                   std::string_view bytes);

// The body mode of a complete header (`header` ends with its empty line):
// HTTP_FAULT_NONE and `mode`/`content_length` set, or the fault that makes
// the message unframeable. Used for responses too.
[[nodiscard]] http_frame_fault http_frame_header(std::string_view header, http_body_mode *mode,
                                                 int64_t *content_length,
                                                 bool *expect_continue = nullptr);

// Checks the bytes of a header that has not ended yet, up to `bytes`' end:
// a bare LF, a NUL, or a finished start line that is no HTTP/1.x line. The
// fault, or HTTP_FAULT_NONE when nothing is wrong so far.
[[nodiscard]] http_frame_fault http_check_partial_header(std::string_view bytes, bool request);

// Follows a body through bytes relayed as they arrive, without keeping them:
// where a response relayed directly ends, so that what follows it is known
// to be the next response. Zeroed (or started again) for every message. A
// chunked body is walked by the chunked walker over each read's bytes, its
// data in pieces; a size line or trailer line cut by the end of a read (or
// the CRLF after chunk data) is kept, at most FOLLOW_LINE_MAX bytes, until the
// read that completes it.
struct http_body_follower {
  // Chunked: the start of the item cut by the last read, `cut_length` bytes.
  malloc_ptr<char> cut;
  // HTTP_BODY_LENGTH: bytes still to come (a framed length is
  // HTTP_FRAME_LENGTH_MAX at most).
  int32_t left = 0;
  // Chunked: where the walk stands between reads (http_chunk_walk, whose
  // `scan` is an offset into one read's bytes).
  int32_t chunk_left = 0;
  int32_t trailer_bytes = 0;
  int16_t cut_length = 0;
  int8_t phase = 0;
  http_body_mode mode = HTTP_BODY_NONE;
};

// The longest item kept across reads: a trailer line (a size line is shorter).
inline constexpr int FOLLOW_LINE_MAX = HTTP_FRAME_TRAILERS_MAX;
static_assert(FOLLOW_LINE_MAX <= INT16_MAX);

// Starts following a body of `mode` (`content_length` bytes for
// HTTP_BODY_LENGTH, HTTP_FRAME_LENGTH_MAX at most; HTTP_BODY_NONE is an
// empty body).
void http_follow_start(http_body_follower *follower, http_body_mode mode, int64_t content_length);
// Takes the next relayed bytes (fewer than 2 GiB): how many of them belong to
// the body (all of them while it goes on), with `*done` set when the body
// ended with the last of those; -1 when a chunked body is malformed (its end
// cannot be known).
[[nodiscard]] int64_t http_follow_body(http_body_follower *follower, std::string_view bytes,
                                       bool *done);
