#include "http/chunked.h"

#include <cstring>

#include "common/text.h"

namespace {

enum line_result { LINE_BAD = -1, LINE_MORE = 0, LINE_FOUND = 1 };

// The line starting at `from`, ended by CRLF within `limit` bytes (the CRLF
// included), with no bare CR or LF and no NUL. `*line_end` is the offset of
// its CR.
line_result find_line(std::string_view bytes, int64_t from, int64_t limit, int64_t *line_end) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  const int64_t stop = from + limit < size ? from + limit : size;
  for (int64_t i = from; i < stop; ++i) {
    const char c = bytes[i];
    if (c == 0) return LINE_BAD;
    if (i > from && bytes[i - 1] == '\r' && c != '\n') return LINE_BAD;
    if (c == '\n') {
      if (i == from || bytes[i - 1] != '\r') return LINE_BAD;
      *line_end = i - 1;
      return LINE_FOUND;
    }
  }
  return stop - from >= limit ? LINE_BAD : LINE_MORE;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "1a", "1a;ext=v", "1a ; ext": the chunk size, or -1.
int64_t chunk_size(std::string_view line) {
  size_t i = 0;
  int64_t size = 0;
  for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
    size = size * 16 + hex_value(line[i]);
    if (size > HTTP_CHUNK_SIZE_MAX) return -1;
  }
  if (i == 0) return -1;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i < line.size() && line[i] != ';') return -1;
  return size;
}

bool trailer_ok(std::string_view line, bool strict) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  if (!strict) return true;
  const std::string_view name = line.substr(0, colon);
  return colon != 0 && memchr(name.data(), ' ', name.size()) == nullptr &&
         memchr(name.data(), '\t', name.size()) == nullptr;
}

enum chunk_phase : int8_t { PHASE_SIZE = 0, PHASE_DATA = 1, PHASE_TRAILER = 2 };

}  // namespace

http_chunk_status http_chunk_step(http_chunk_walk *w, std::string_view bytes,
                                  const http_chunk_rules &rules,
                                  void (*on_data)(void *context, std::string_view data),
                                  void *context) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  for (;;) {
    switch (w->phase) {
      case PHASE_SIZE: {
        int64_t line_end = 0;
        const line_result r = find_line(bytes, w->scan, rules.size_line_max, &line_end);
        if (r == LINE_MORE) return HTTP_CHUNK_AGAIN;
        if (r == LINE_BAD) return HTTP_CHUNK_BAD;
        const int64_t chunk = chunk_size(
            bytes.substr(static_cast<size_t>(w->scan), static_cast<size_t>(line_end - w->scan)));
        if (chunk < 0) return HTTP_CHUNK_BAD;
        w->scan = static_cast<int32_t>(line_end + 2);
        w->chunk_left = static_cast<int32_t>(chunk);
        w->phase = chunk == 0 ? PHASE_TRAILER : PHASE_DATA;
        break;
      }
      case PHASE_DATA: {
        // The data and the CRLF after it, all of them.
        if (size < int64_t{w->scan} + w->chunk_left + 2) return HTTP_CHUNK_AGAIN;
        const int64_t at = int64_t{w->scan} + w->chunk_left;
        if (bytes[at] != '\r' || bytes[at + 1] != '\n') return HTTP_CHUNK_BAD;
        if (on_data != nullptr) {
          on_data(context,
                  bytes.substr(static_cast<size_t>(w->scan), static_cast<size_t>(w->chunk_left)));
        }
        w->scan = static_cast<int32_t>(at + 2);
        w->chunk_left = 0;
        w->phase = PHASE_SIZE;
        break;
      }
      case PHASE_TRAILER: {
        const int64_t room = static_cast<int64_t>(rules.trailers_max) - w->trailer_bytes;
        const int64_t limit = rules.trailer_line_max < room ? rules.trailer_line_max : room;
        int64_t line_end = 0;
        const line_result r = find_line(bytes, w->scan, limit, &line_end);
        if (r == LINE_MORE) return HTTP_CHUNK_AGAIN;
        if (r == LINE_BAD) return HTTP_CHUNK_BAD;
        if (line_end == w->scan) {
          w->scan = static_cast<int32_t>(line_end + 2);
          return HTTP_CHUNK_DONE;
        }
        const std::string_view line =
            bytes.substr(static_cast<size_t>(w->scan), static_cast<size_t>(line_end - w->scan));
        if (!trailer_ok(line, rules.strict_trailers)) return HTTP_CHUNK_BAD;
        w->trailer_bytes += static_cast<int32_t>(line_end + 2 - w->scan);
        w->scan = static_cast<int32_t>(line_end + 2);
        break;
      }
      default:
        return HTTP_CHUNK_BAD;
    }
  }
}
