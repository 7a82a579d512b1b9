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

// tchar of RFC 9110, section 5.6.2.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A token from `*i`; false when there is none.
bool skip_token(std::string_view line, size_t *i) {
  const size_t start = *i;
  while (*i < line.size() && is_token_char(line[*i])) ++*i;
  return *i > start;
}

// What may stand inside a quoted string, as itself or after a backslash.
bool quotable(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// A quoted string from `*i`, at its opening quote (RFC 9110, section 5.6.4).
bool skip_quoted(std::string_view line, size_t *i) {
  for (++*i; *i < line.size(); ++*i) {
    if (line[*i] == '"') {
      ++*i;
      return true;
    }
    if (line[*i] == '\\' && ++*i == line.size()) return false;
    if (!quotable(static_cast<unsigned char>(line[*i]))) return false;
  }
  return false;
}

void skip_blanks(std::string_view line, size_t *i) {
  while (*i < line.size() && is_blank(line[*i])) ++*i;
}

// "1a", "1a;name=v", "1a ; name = \"v\"": the chunk size, or -1. The
// extensions are checked and ignored (RFC 9112, section 7.1.1); blanks at
// the line's end are let pass, since they cannot change the size read.
// `loose`: what follows the digits is not read, once it starts with ';' or
// a blank.
int64_t chunk_size(std::string_view line, bool loose) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  size_t i = 0;
  int64_t size = 0;
  for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
    size = size * 16 + hex_value(line[i]);
    if (size > HTTP_CHUNK_SIZE_MAX) return -1;
  }
  if (i == 0) return -1;
  if (loose) return i == line.size() || line[i] == ';' || is_blank(line[i]) ? size : -1;
  while (i < line.size()) {
    skip_blanks(line, &i);
    if (i == line.size() || line[i] != ';') return -1;
    ++i;
    skip_blanks(line, &i);
    if (!skip_token(line, &i)) return -1;
    skip_blanks(line, &i);
    if (i == line.size() || line[i] != '=') continue;
    ++i;
    skip_blanks(line, &i);
    if (i < line.size() && line[i] == '"' ? !skip_quoted(line, &i) : !skip_token(line, &i))
      return -1;
  }
  return size;
}

// Whether the start of a size line whose end has not come yet can still be
// one: hex digits of a size within the bound, then ';', a blank or the CR.
// A line that can no longer be right is refused now rather than once its
// end arrives, which may be never.
bool size_line_start_ok(std::string_view start) {
  size_t i = 0;
  int64_t size = 0;
  for (; i < start.size() && hex_value(start[i]) >= 0; ++i) {
    size = size * 16 + hex_value(start[i]);
    if (size > HTTP_CHUNK_SIZE_MAX) return false;
  }
  if (i == start.size()) return true;
  return i > 0 && (start[i] == ';' || start[i] == '\r' || is_blank(start[i]));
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
        if (r == LINE_MORE) {
          return size_line_start_ok(bytes.substr(static_cast<size_t>(w->scan))) ? HTTP_CHUNK_AGAIN
                                                                                : HTTP_CHUNK_BAD;
        }
        if (r == LINE_BAD) return HTTP_CHUNK_BAD;
        const int64_t chunk = chunk_size(
            bytes.substr(static_cast<size_t>(w->scan), static_cast<size_t>(line_end - w->scan)),
            rules.loose_lines);
        if (chunk < 0) return HTTP_CHUNK_BAD;
        w->scan = static_cast<int32_t>(line_end + 2);
        w->chunk_left = static_cast<int32_t>(chunk);
        w->phase = chunk == 0 ? PHASE_TRAILER : PHASE_DATA;
        break;
      }
      case PHASE_DATA: {
        if (rules.data_in_pieces && w->chunk_left > 0 && size > w->scan) {
          const int64_t piece = size - w->scan < w->chunk_left ? size - w->scan : w->chunk_left;
          if (on_data != nullptr) {
            on_data(context,
                    bytes.substr(static_cast<size_t>(w->scan), static_cast<size_t>(piece)));
          }
          w->scan = static_cast<int32_t>(w->scan + piece);
          w->chunk_left = static_cast<int32_t>(w->chunk_left - piece);
        }
        // The data and the CRLF after it, all of them (only the CRLF when
        // the data went in pieces). A CR that is not there is missed at once.
        const int64_t at = int64_t{w->scan} + w->chunk_left;
        if (size < at + 2)
          return size == at + 1 && bytes[at] != '\r' ? HTTP_CHUNK_BAD : HTTP_CHUNK_AGAIN;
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
        if (!rules.loose_lines && !trailer_ok(line, rules.strict_trailers)) return HTTP_CHUNK_BAD;
        w->trailer_bytes += static_cast<int32_t>(line_end + 2 - w->scan);
        w->scan = static_cast<int32_t>(line_end + 2);
        break;
      }
      default:
        return HTTP_CHUNK_BAD;
    }
  }
}
