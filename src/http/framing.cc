#include "http/framing.h"

#include <strings.h>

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

enum follow_phase : int8_t {
  FOLLOW_SIZE = 0,  // hex digits of a chunk size
  FOLLOW_EXT,       // the rest of a size line (extensions)
  FOLLOW_SIZE_LF,   // the LF ending a size line
  FOLLOW_DATA,      // chunk data
  FOLLOW_DATA_CR,   // the CRLF after chunk data
  FOLLOW_DATA_LF,
  FOLLOW_LINE,     // the start of a trailer line, or the final empty line
  FOLLOW_TRAILER,  // inside a trailer line
  FOLLOW_TRAILER_LF,
  FOLLOW_END_LF,  // the LF of the final empty line
};

}  // namespace

void http_follow_start(http_body_follower *f, http_body_mode mode, int64_t content_length) {
  *f = http_body_follower{};
  f->mode = mode;
  f->left = mode == HTTP_BODY_LENGTH ? content_length : 0;
}

int64_t http_follow_body(http_body_follower *f, std::string_view bytes, bool *done) {
  *done = false;
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (f->mode != HTTP_BODY_CHUNKED) {
    const int64_t taken = f->left < size ? f->left : size;
    f->left -= taken;
    *done = f->left == 0;
    return taken;
  }
  for (int64_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    switch (f->phase) {
      case FOLLOW_DATA: {
        const int64_t taken = f->left < size - i ? f->left : size - i;
        f->left -= taken;
        i += taken - 1;
        if (f->left == 0) f->phase = FOLLOW_DATA_CR;
        continue;
      }
      case FOLLOW_DATA_CR:
        if (c != '\r') return -1;
        f->phase = FOLLOW_DATA_LF;
        continue;
      case FOLLOW_DATA_LF:
        if (c != '\n') return -1;
        f->phase = FOLLOW_SIZE;
        f->bytes = 0;
        continue;
      case FOLLOW_SIZE_LF:
        if (c != '\n') return -1;
        f->phase = f->left == 0 ? FOLLOW_LINE : FOLLOW_DATA;
        f->bytes = 0;
        continue;
      case FOLLOW_TRAILER_LF:
        if (c != '\n') return -1;
        f->phase = FOLLOW_LINE;
        continue;
      case FOLLOW_END_LF:
        if (c != '\n') return -1;
        *done = true;
        return i + 1;
      default:
        break;
    }
    // Inside a line: a NUL or a bare LF makes the body unframeable.
    if (c == 0 || c == '\n') return -1;
    if (f->phase == FOLLOW_SIZE || f->phase == FOLLOW_EXT) {
      if (++f->bytes > HTTP_FRAME_CHUNK_LINE_MAX) return -1;
      const int digit = f->phase == FOLLOW_SIZE ? hex_value(c) : -1;
      if (digit >= 0) {
        f->left = f->left * 16 + digit;  // the size, while its line is read
        if (f->left > HTTP_FRAME_LENGTH_MAX) return -1;
      } else if (f->bytes == 1) {
        return -1;  // a size line starts with a digit
      } else if (c == '\r') {
        f->phase = FOLLOW_SIZE_LF;
      } else if (f->phase == FOLLOW_SIZE && c != ';' && !is_blank(c)) {
        return -1;
      } else {
        f->phase = FOLLOW_EXT;
      }
      continue;
    }
    // A trailer line, or the empty line that ends the body.
    if (++f->bytes > HTTP_FRAME_TRAILERS_MAX) return -1;
    if (c == '\r') {
      f->phase = f->phase == FOLLOW_LINE ? FOLLOW_END_LF : FOLLOW_TRAILER_LF;
    } else {
      f->phase = FOLLOW_TRAILER;
    }
  }
  return size;
}
