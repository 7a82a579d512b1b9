#include "http/framing.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "http/chunked.h"
#include "http/header.h"

namespace {

// A request line "METHOD SP target SP HTTP/1.x"; the line end excluded.
bool request_line_ok(std::string_view line) {
  constexpr std::string_view versions[] = {" HTTP/1.0", " HTTP/1.1"};
  bool versioned = false;
  for (std::string_view version : versions) {
    if (line.size() > version.size() &&
        equal_nocase(line.substr(line.size() - version.size()), version))
      versioned = true;
  }
  if (!versioned) return false;
  const size_t method_end = line.find(' ');
  // Method, a space, a target that is not empty, then the version.
  return method_end != 0 && method_end + 1 < line.size() - 9;
}

// Scans header bytes from `i` up to the header end or the bytes' end. Faults
// come in the order of the bytes that cause them, so the result does not
// depend on how the bytes were split. Returns the fault, and in `end` the
// header length once its empty line was seen (0 while not).
http_frame_fault scan_header(std::string_view bytes, int64_t *resume, uint8_t *start_line_done,
                             bool request, int64_t *end) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  const int64_t stop = size < HTTP_FRAME_HEADER_MAX ? size : HTTP_FRAME_HEADER_MAX;
  *end = 0;
  for (int64_t i = *resume; i < stop; ++i) {
    const char c = bytes[i];
    // Nearly every byte is none of NUL, CR and LF.
    if (static_cast<unsigned char>(c) > '\r') continue;
    if (c == 0) return HTTP_FAULT_BAD_LINE;
    if (c == '\r') {
      // A CR must be followed by LF: look at the next byte, or wait for it.
      if (i + 1 == size) {
        *resume = i;
        return HTTP_FAULT_NONE;
      }
      if (i + 1 == HTTP_FRAME_HEADER_MAX) return HTTP_FAULT_HEADER_TOO_BIG;
      if (bytes[i + 1] != '\n') return HTTP_FAULT_BAD_LINE;
      continue;
    }
    if (c != '\n') continue;
    // A LF must follow a CR.
    if (i == 0 || bytes[i - 1] != '\r') return HTTP_FAULT_BAD_LINE;
    if (!*start_line_done) {
      *start_line_done = 1;
      if (i == 1) return HTTP_FAULT_BAD_START;  // an empty start line
      if (request && !request_line_ok(bytes.substr(0, static_cast<size_t>(i - 1))))
        return HTTP_FAULT_BAD_START;
      continue;
    }
    if (i >= 3 && bytes[i - 2] == '\n') {
      *end = i + 1;
      *resume = i + 1;
      return HTTP_FAULT_NONE;
    }
  }
  if (size > HTTP_FRAME_HEADER_MAX) return HTTP_FAULT_HEADER_TOO_BIG;
  *resume = size;
  return HTTP_FAULT_NONE;
}

int note_field_line(void *context, const char *name, int name_length, const char *value,
                    int value_length) {
  return http_frame_note_field(static_cast<http_frame_fields *>(context),
                               std::string_view(name, static_cast<size_t>(name_length)),
                               std::string_view(value, static_cast<size_t>(value_length)))
             ? 0
             : 1;
}

// The chunked framing of a request: a size line as long as a response's,
// trailers up to HTTP_FRAME_TRAILERS_MAX together, each "name: value".
constexpr http_chunk_rules REQUEST_CHUNKS = {HTTP_FRAME_CHUNK_LINE_MAX, HTTP_FRAME_TRAILERS_MAX,
                                             HTTP_FRAME_TRAILERS_MAX, true};

http_frame_status fail(http_request_framing *framing, http_frame_fault fault) {
  framing->fault = fault;
  return HTTP_FRAME_DIRECT;
}

http_frame_status frame_chunks(http_request_framing *f, std::string_view bytes) {
  switch (http_chunk_step(&f->chunks, bytes, REQUEST_CHUNKS)) {
    case HTTP_CHUNK_AGAIN:
      return HTTP_FRAME_AGAIN;
    case HTTP_CHUNK_BAD:
      return fail(f, HTTP_FAULT_BAD_CHUNK);
    case HTTP_CHUNK_DONE:
      break;
  }
  f->length = f->chunks.scan;
  return HTTP_FRAME_COMPLETE;
}

}  // namespace

http_frame_fault http_frame_header(std::string_view header, http_body_mode *mode,
                                   int64_t *content_length, bool *expect_continue) {
  http_frame_fields fields;
  const http_walk_result walk = http_walk_header(
      &fields, header.data(), static_cast<int>(header.size()), nullptr, note_field_line);
  if (fields.fault != HTTP_FAULT_NONE) return fields.fault;
  if (walk == HTTP_WALK_BAD_START || walk == HTTP_WALK_START_INCOMPLETE)
    return HTTP_FAULT_BAD_START;
  if (walk != HTTP_WALK_OK) return HTTP_FAULT_BAD_FIELD;
  return http_frame_result(fields, mode, content_length, expect_continue);
}

http_frame_fault http_check_partial_header(std::string_view bytes, bool request) {
  int64_t resume = 0;
  uint8_t start_line_done = 0;
  int64_t end = 0;
  return scan_header(bytes, &resume, &start_line_done, request, &end);
}

http_frame_status http_frame_request(http_request_framing *f, std::string_view bytes) {
  if (f->fault != HTTP_FAULT_NONE) return HTTP_FRAME_DIRECT;
  if (f->length != 0) return HTTP_FRAME_COMPLETE;
  if (f->header_length == 0) {
    int64_t end = 0;
    int64_t resume = f->chunks.scan;
    const http_frame_fault fault = scan_header(bytes, &resume, &f->start_line_done, true, &end);
    f->chunks.scan = static_cast<int32_t>(resume);
    if (fault != HTTP_FAULT_NONE) return fail(f, fault);
    if (end == 0) return HTTP_FRAME_AGAIN;
    bool expect_continue = false;
    const http_frame_fault field_fault = http_frame_header(
        bytes.substr(0, static_cast<size_t>(end)), &f->mode, &f->content_length, &expect_continue);
    if (field_fault != HTTP_FAULT_NONE) return fail(f, field_fault);
    f->expect_continue = expect_continue ? 1 : 0;
    f->header_length = static_cast<int32_t>(end);
    f->chunks.scan = static_cast<int32_t>(end);
  }
  switch (f->mode) {
    case HTTP_BODY_NONE:
      f->length = f->header_length;
      return HTTP_FRAME_COMPLETE;
    case HTTP_BODY_LENGTH:
      if (static_cast<int64_t>(bytes.size()) < f->header_length + f->content_length)
        return HTTP_FRAME_AGAIN;
      f->length = f->header_length + f->content_length;
      return HTTP_FRAME_COMPLETE;
    case HTTP_BODY_CHUNKED:
      return frame_chunks(f, bytes);
  }
  return fail(f, HTTP_FAULT_BAD_CHUNK);
}

namespace {

// The chunked framing of a relayed response: the engine's bounds for a size
// line and the trailers, extensions and trailer lines read only for their
// line ends (the body is not ours to judge, only its end), data taken in
// pieces as it goes by.
constexpr http_chunk_rules FOLLOW_CHUNKS = {
    .size_line_max = HTTP_FRAME_CHUNK_LINE_MAX,
    .trailer_line_max = HTTP_FRAME_TRAILERS_MAX,
    .trailers_max = HTTP_FRAME_TRAILERS_MAX,
    .strict_trailers = false,
    .data_in_pieces = true,
    .loose_lines = true,
};
static_assert(FOLLOW_LINE_MAX >= FOLLOW_CHUNKS.size_line_max &&
              FOLLOW_LINE_MAX >= FOLLOW_CHUNKS.trailer_line_max);

constexpr int64_t FOLLOW_BAD = -1;

// One walk over `bytes` from `from`, on from where the walk stood after the
// last read: `*end` is where it stopped.
http_chunk_status walk_from(http_body_follower *f, std::string_view bytes, int32_t from,
                            int32_t *end) {
  http_chunk_walk walk{.scan = from,
                       .chunk_left = f->chunk_left,
                       .trailer_bytes = f->trailer_bytes,
                       .phase = f->phase};
  const http_chunk_status status = http_chunk_step(&walk, bytes, FOLLOW_CHUNKS);
  f->chunk_left = walk.chunk_left;
  f->trailer_bytes = walk.trailer_bytes;
  f->phase = walk.phase;
  *end = walk.scan;
  return status;
}

// Keeps `bytes` (the start of an item the walker waits to see whole) after
// what was kept already; false when memory ran out.
bool keep_cut(http_body_follower *f, std::string_view bytes) {
  if (bytes.empty()) return true;
  const size_t total = static_cast<size_t>(f->cut_length) + bytes.size();
  if (f->cut ? !malloc_resize(f->cut, total) : !(f->cut = malloc_array<char>(total))) return false;
  memcpy(f->cut.get() + f->cut_length, bytes.data(), bytes.size());
  f->cut_length = static_cast<int16_t>(total);
  return true;
}

[[gnu::noinline]] void drop_cut(http_body_follower *f) {
  f->cut.reset();
  f->cut_length = 0;
}

// Completes the item cut by the last read from the first bytes of this one:
// those up to its first LF (no more than an item may have) go after it, and
// the walker reads the kept bytes alone. How many of `bytes` it took, or
// FOLLOW_BAD; `*done` when the body ended there.
int64_t finish_cut(http_body_follower *f, std::string_view bytes, bool *done) {
  const size_t lf = bytes.find('\n');
  const size_t room = static_cast<size_t>(FOLLOW_LINE_MAX - f->cut_length);
  const size_t taken = std::min(lf == std::string_view::npos ? bytes.size() : lf + 1, room);
  if (!keep_cut(f, bytes.substr(0, taken))) return FOLLOW_BAD;
  const std::string_view kept(f->cut.get(), static_cast<size_t>(f->cut_length));
  int32_t end = 0;
  const http_chunk_status status = walk_from(f, kept, 0, &end);
  if (status == HTTP_CHUNK_BAD) return FOLLOW_BAD;
  if (end < f->cut_length) {
    // Still inside the item: no LF came in this read, and it is still
    // shorter than its bound (the walker would have refused it).
    memmove(f->cut.get(), f->cut.get() + end, static_cast<size_t>(f->cut_length - end));
    f->cut_length = static_cast<int16_t>(f->cut_length - end);
    return static_cast<int64_t>(taken);
  }
  drop_cut(f);
  *done = status == HTTP_CHUNK_DONE;
  return static_cast<int64_t>(taken);
}

}  // namespace

void http_follow_start(http_body_follower *f, http_body_mode mode, int64_t content_length) {
  const int64_t length =
      content_length < HTTP_FRAME_LENGTH_MAX ? content_length : HTTP_FRAME_LENGTH_MAX;
  f->left = mode == HTTP_BODY_LENGTH ? static_cast<int32_t>(length) : 0;
  f->chunk_left = 0;
  f->trailer_bytes = 0;
  f->phase = 0;
  f->mode = mode;
  // Only a body abandoned inside a cut item leaves one behind (a cut
  // length goes with it, 0 otherwise).
  if (f->cut) [[unlikely]]
    drop_cut(f);
}

namespace {

// Kept apart from the length-delimited case, which is taken on every
// keep-alive response.
[[gnu::noinline]] int64_t follow_chunks(http_body_follower *f, std::string_view bytes, bool *done) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (size > INT32_MAX) return FOLLOW_BAD;
  int64_t from = 0;
  if (f->cut_length > 0) {
    from = finish_cut(f, bytes, done);
    if (from < 0 || *done || f->cut_length > 0) return from;
  }
  int32_t end = 0;
  switch (walk_from(f, bytes, static_cast<int32_t>(from), &end)) {
    case HTTP_CHUNK_BAD:
      return FOLLOW_BAD;
    case HTTP_CHUNK_DONE:
      *done = true;
      return end;
    case HTTP_CHUNK_AGAIN:
      break;
  }
  // The walker waits for the rest of an item that began in these bytes.
  if (!keep_cut(f, bytes.substr(static_cast<size_t>(end)))) return FOLLOW_BAD;
  return size;
}

}  // namespace

int64_t http_follow_body(http_body_follower *f, std::string_view bytes, bool *done) {
  *done = false;
  if (f->mode == HTTP_BODY_CHUNKED) return follow_chunks(f, bytes, done);
  const int64_t size = static_cast<int64_t>(bytes.size());
  const int64_t taken = f->left < size ? f->left : size;
  f->left = static_cast<int32_t>(f->left - taken);
  *done = f->left == 0;
  return taken;
}
