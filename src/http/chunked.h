// The chunked transfer coding (RFC 9112, section 7.1) walked over the bytes of
// a message received so far: the one walker under the request framing, the
// collection of a chunked body and the update client. A walk resumes where
// the last call stopped; the bytes only grow between calls, except that the
// bytes before `scan` are never read again: a caller that streams a body may
// drop them and move `scan` back by as many.
//
// The grammar is the RFC's, strictly: a size line is hex digits, then
// extensions (";" name ["=" token or quoted string], blanks allowed around
// ";" and "="), then CRLF; chunk data is followed by CRLF; trailer lines are
// field lines; the empty line ends the body. No bare CR or LF, no NUL.
// A walk may read extensions and trailers loosely (`loose_lines`).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

// Where a walk stands. Zeroed, with `scan` at the first byte of the body, to
// start.
struct http_chunk_walk {
  // Offset of the next item: a size line, chunk data, a trailer line. A
  // message in memory is shorter than 2 GiB (its lengths are 32 bits).
  int32_t scan = 0;
  int32_t chunk_left = 0;     // data bytes of the current chunk (HTTP_CHUNK_SIZE_MAX at most)
  int32_t trailer_bytes = 0;  // trailer lines so far, their CRLFs included
  int8_t phase = 0;
};

// What one use of the walker accepts.
struct http_chunk_rules {
  int32_t size_line_max;     // a chunk-size line, its CRLF included
  int32_t trailer_line_max;  // one trailer line, its CRLF included
  int32_t trailers_max;      // all trailer lines together
  // A trailer line is "name: value" with a name without blanks; otherwise
  // it need only hold a ':'.
  bool strict_trailers;
  // Chunk data is handed to `on_data` as it arrives, in pieces, rather than
  // once the whole chunk and its CRLF are there (for bodies streamed through
  // a small buffer).
  bool data_in_pieces = false;
  // Of a size line's extensions and of trailer lines only the line ends are
  // checked: after the size's digits a ';' or a blank starts what is not
  // read, and a trailer line may hold anything. For a body relayed as it
  // came, whose end alone matters.
  bool loose_lines = false;
};

// Largest chunk size that is walked (a longer body cannot be held by a
// 32-bit length anyway).
inline constexpr int64_t HTTP_CHUNK_SIZE_MAX = INT32_MAX;

enum http_chunk_status : int {
  HTTP_CHUNK_BAD = -1,          // a malformed size line, chunk end or trailer, or a limit passed
  HTTP_CHUNK_AGAIN = QM_AGAIN,  // the body is not complete yet
  HTTP_CHUNK_DONE = 1,          // walk->scan is just past the final empty line
};

// Walks `bytes` from walk->scan. The data of each chunk is handed to
// `on_data` once, when it is there whole with the CRLF after it (or in
// pieces, with `data_in_pieces`). A size line or chunk end that no later
// byte could make right is refused at once, before its line has ended.
[[nodiscard]] http_chunk_status http_chunk_step(
    http_chunk_walk *walk, std::string_view bytes, const http_chunk_rules &rules,
    void (*on_data)(void *context, std::string_view data) = nullptr, void *context = nullptr);
