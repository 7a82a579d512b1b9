// Reader of HTTP/1.x message headers. Works in place on the received bytes:
// it finds the header's end, walks its lines, and copies the few fields that
// filtering and body handling need into an http_header.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/http_message.h"

// Walker results.
enum http_walk_result : int {
  HTTP_WALK_OK = 0,
  HTTP_WALK_START_INCOMPLETE = -1,  // no "\r\n" yet, or fewer than 2 bytes
  HTTP_WALK_BAD_START = -2,         // empty or space-less start line, or refused
  HTTP_WALK_INCOMPLETE = -3,        // a field line without its "\r\n" yet
  HTTP_WALK_BAD_FIELD = -4,         // a field line without ':', or refused
};
const char *http_walk_result_name(http_walk_result result);

// Callbacks get pointers into the walked bytes; a non-zero result stops the walk.
using http_start_line_fn = int (*)(void *context, const char *first_token, int first_token_length,
                                   const char *rest, int rest_length);
using http_field_fn = int (*)(void *context, const char *name, int name_length, const char *value,
                              int value_length);

// True when the first bytes start a request of a known method (those of
// RFC 9110 and PATCH) or an HTTP/1.0 or HTTP/1.1 response. `data` must hold
// at least 9 readable bytes.
bool http_is_message_start(const char *data);

// The methods whose responses are framed apart: a response to HEAD has no
// body whatever its fields say, and a CONNECT that succeeds makes the
// connection a tunnel.
enum http_method_kind : uint8_t { HTTP_METHOD_OTHER = 0, HTTP_METHOD_HEAD, HTTP_METHOD_CONNECT };
// The method that starts the request line `start`.
http_method_kind http_method_of(std::string_view start);

// `data` is zero-terminated. Offset just past the first "\r\n\r\n", or 0.
int http_header_length(const char *data);

// Walks the start line and the field lines up to the empty line. Either
// callback may be null. Returns one of the HTTP_WALK_* results.
[[nodiscard]] http_walk_result http_walk_header(void *context, const char *data, int length,
                                                http_start_line_fn on_start_line,
                                                http_field_fn on_field);

// The code of a status line as RFC 9112 (section 4) has it, from the walker's
// pieces: `first_token` "HTTP/1." and a digit; `rest` (after the blanks that
// follow it) three digits, a space and the reason, which may be empty. -1 for
// anything else. (The engine reads status lines leniently, since what it
// cannot read it relays; a client that acts on the answer reads them so.)
int http_status_code(std::string_view first_token, std::string_view rest);

// Fills `header` from the `length` header bytes at `data`: 0 or a walker result.
[[nodiscard]] http_walk_result http_parse_header(http_header *header, const char *data, int length);

// Index of the first zero byte after the first byte, or 0 when there is none,
// when `length` is not positive, or when the first byte is zero.
int http_find_nul(const char *data, int length);
