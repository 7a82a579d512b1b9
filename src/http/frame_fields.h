// What the fields of a header say about the length of its body (RFC 9112,
// section 6.3): noted field by field, by the framing's own walk or along with
// the header's parse, and read out as a body mode or the fault that makes the
// message unframeable.
#pragma once

#include <cstdint>
#include <string_view>

// Why a message cannot be framed.
enum http_frame_fault : int {
  HTTP_FAULT_NONE = 0,
  HTTP_FAULT_HEADER_TOO_BIG,      // no header end within HTTP_FRAME_HEADER_MAX bytes
  HTTP_FAULT_BAD_LINE,            // a bare LF or a NUL byte before the header end
  HTTP_FAULT_BAD_START,           // a start line without " HTTP/1.x" (HTTP/0.9 and worse)
  HTTP_FAULT_BAD_FIELD,           // a field line without ':', a name with white space, a fold
  HTTP_FAULT_BAD_LENGTH,          // a Content-Length that is not a plain decimal number
  HTTP_FAULT_CONFLICTING_LENGTH,  // Content-Lengths that differ
  HTTP_FAULT_LENGTH_AND_CODING,   // Content-Length together with Transfer-Encoding
  HTTP_FAULT_BAD_CODING,          // a Transfer-Encoding other than one "chunked"
  HTTP_FAULT_BAD_CHUNK,           // a malformed chunk-size line, chunk end or trailer
};
const char *http_frame_fault_name(http_frame_fault fault);

enum http_body_mode : int8_t {
  HTTP_BODY_NONE = 0,     // no Content-Length, no Transfer-Encoding: no body
  HTTP_BODY_LENGTH = 1,   // Content-Length bytes
  HTTP_BODY_CHUNKED = 2,  // chunks up to the last one and its trailers
};

// Largest Content-Length or chunk size that is framed (a longer body cannot
// be held by a 32-bit length anyway).
inline constexpr int64_t HTTP_FRAME_LENGTH_MAX = INT32_MAX;

// What the fields of one header say about the length of its body, noted
// field by field: by the framing's own walk, or along with the header's parse.
struct http_frame_fields {
  int64_t length = 0;   // the Content-Length, once seen
  int32_t codings = 0;  // Transfer-Encoding fields seen
  uint8_t length_seen = 0;
  uint8_t chunked = 0;
  uint8_t expect_continue = 0;
  http_frame_fault fault = HTTP_FAULT_NONE;  // the first fault; nothing is noted after it
};

// Notes one field line (the value without its leading blanks). False once
// the fields cannot be framed.
bool http_frame_note_field(http_frame_fields *fields, std::string_view name,
                           std::string_view value);

// The body framing that noted fields give, or their fault.
http_frame_fault http_frame_result(const http_frame_fields &fields, http_body_mode *mode,
                                   int64_t *content_length, bool *expect_continue);
