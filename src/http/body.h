// Body handling for pages that are rewritten: collecting a chunked body,
// inflating a gzip or deflate body, and rebuilding the header for the new body.
#pragma once

#include <string_view>

#include "common/ks_string.h"
#include "common/result.h"

struct http_body;

enum dechunk_result : int {
  DECHUNK_BAD = -2,       // a malformed size line, chunk end or trailer: relay directly
  DECHUNK_TOO_LONG = -1,  // more than DECHUNK_MAX_TOTAL bytes received: relay directly
  DECHUNK_AGAIN = QM_AGAIN,
  DECHUNK_DONE = 1,  // body.data / body.length hold the de-chunked body
};

// Bytes (header included) a chunked message may accumulate while collected.
inline constexpr int DECHUNK_MAX_TOTAL = 0xfffff;
// Longest chunk-size or trailer line (with its CRLF) that is read.
inline constexpr int DECHUNK_LINE_MAX = 4096;

// An inflated body must be smaller than this: it shares the buffer with its
// terminating zero. A bigger one is an inflation failure, so the response is
// relayed as it came.
inline constexpr int INFLATE_OUTPUT_LIMIT = 8 * 1024 * 1024;

// The destination of http_rewrite_header needs this much room beyond the
// source header.
inline constexpr int REWRITE_HEADER_SLACK = 1024;

const char *dechunk_result_name(dechunk_result result);

// Advances the collection of a chunked body over the bytes of its message
// received so far (header included; the body starts at `header_length`).
// Before the first call body->chunks is zeroed. Done only once the last
// chunk, its trailers and the final empty line are all there;
// body->chunks.scan is then the end of the message, and any bytes after it
// are the next one's.
[[nodiscard]] dechunk_result http_dechunk_step(http_body *body, std::string_view message,
                                               int header_length);

// Inflates `length` bytes at `data` into `out` (initially empty) with the
// header's window bits (47 gzip or zlib, -15 raw deflate). 0 or -1; a stream
// cut short is accepted with what it gave.
// `whole`, when given, tells whether the stream ended with its end marker
// exactly at the end of the `length` bytes.
[[nodiscard]] int http_inflate(int window_bits, const char *data, int length, ks_string *out,
                               bool *whole = nullptr);

// Writes the header at `source` to `destination` with Content-Length replaced
// by `content_length`, and without Content-Encoding and Transfer-Encoding
// when asked. `destination` must hold source_length + REWRITE_HEADER_SLACK
// bytes. Returns the new length, or -1 for a malformed header.
[[nodiscard]] int http_rewrite_header(const char *source, int source_length, char *destination,
                                      int content_length, bool drop_content_encoding,
                                      bool drop_transfer_encoding);
