#include "http/header.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/ks_string.h"
#include "common/text.h"
#include "http/fetch_metadata.h"

namespace {

constexpr int MESSAGE_START_BYTES = 9;
constexpr int FIELD_NAME_SIZE = 32;  // longer names are cut; none of ours comes close

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits from `*i` up to the first non-digit, saturated at INT32_MAX.
int64_t read_digits(const char *text, int length, int *i) {
  int64_t value = 0;
  for (; *i < length && is_digit(text[*i]); (*i)++) {
    if (value <= INT32_MAX) value = value * 10 + (text[*i] - '0');
  }
  return value > INT32_MAX ? INT32_MAX : value;
}

// Decimal number at the start of `text`, in the manner of atoi (leading
// blanks, an optional sign, digits), kept within the 32-bit range.
int32_t read_decimal(const char *text, int length) {
  int i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) i++;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const int64_t value = read_digits(text, length, &i);
  return static_cast<int32_t>(negative ? -value : value);
}

// Replaces an owned text, releasing the earlier copy.
void store_text(owned_text *field, const char *value, int value_length) {
  *field = owned_text::copy(value, value_length);
}

int32_t window_bits_of(const char *encoding) {
  if (strcasecmp(encoding, "deflate") == 0) return -15;
  if (strcasecmp(encoding, "gzip") == 0) return 47;
  if (strcasecmp(encoding, "none") == 0) return 0;
  return -255;
}

int parse_start_line(void *context, const char *first_token, int first_token_length,
                     const char *rest, int rest_length) {
  auto *header = static_cast<http_header *>(context);
  const int line_length = static_cast<int>(rest + rest_length - first_token);

  // The line is a response when it starts "HTTP", whatever the first token is.
  if (prefix_equal_nocase("HTTP", first_token, line_length) == 0) {
    int i = 0;
    while (i < rest_length && rest[i] == ' ') i++;
    header->status = static_cast<int32_t>(read_digits(rest, rest_length, &i));
    if (prefix_equal_nocase("HTTP/1.1", first_token, first_token_length) == 0) {
      header->http11 = 1;
      header->keep_alive = 1;
    }
    return 0;
  }

  // A request: the target runs up to the last " HTTP/" of the line.
  constexpr std::string_view version = " HTTP/";
  const int n = static_cast<int>(version.size());
  for (int i = rest_length - n; i >= 0; i--) {
    if (strncasecmp(rest + i, version.data(), n) == 0) {
      store_text(&header->url, rest, i);
      return 0;
    }
  }
  return -1;
}

int parse_field(void *context, const char *name, int name_length, const char *value,
                int value_length) {
  auto *header = static_cast<http_header *>(context);
  // The framing facts come with the same walk, so that a header is read once.
  (void)http_frame_note_field(&header->frame,
                              std::string_view(name, static_cast<size_t>(name_length)),
                              std::string_view(value, static_cast<size_t>(value_length)));
  if (name_length <= 0) return 0;  // an empty name matches nothing
  // The name as a C string of at most FIELD_NAME_SIZE - 1 bytes would read:
  // cut at its first zero byte, then at that size. Comparing lengths first
  // spares a case-blind comparison per known name for every field.
  const auto *nul = static_cast<const char *>(memchr(name, 0, static_cast<size_t>(name_length)));
  const int length =
      std::min(nul ? static_cast<int>(nul - name) : name_length, FIELD_NAME_SIZE - 1);
  const auto is = [name, length](std::string_view known) {
    return length == static_cast<int>(known.size()) &&
           strncasecmp(name, known.data(), known.size()) == 0;
  };

  if (is("Content-Length")) {
    header->content_length = read_decimal(value, value_length);
  } else if (is("Content-Encoding")) {
    store_text(&header->content_encoding, value, value_length);
    header->window_bits = window_bits_of(header->content_encoding.c_str());
  } else if (is("Transfer-Encoding")) {
    header->chunked = 1;
  } else if (is("Connection")) {
    header->keep_alive = prefix_equal_nocase("keep-alive", value, value_length) == 0 ? 1 : 0;
  } else if (is("Host")) {
    store_text(&header->host, value, value_length);
    if (header->host_fields < UINT8_MAX) ++header->host_fields;
  } else if (is("Referer")) {
    store_text(&header->referer, value, value_length);
  } else if (is("Content-Type")) {
    store_text(&header->content_type, value, value_length);
  } else if (is("User-Agent")) {
    store_text(&header->user_agent, value, value_length);
  } else if (is("Origin")) {
    store_text(&header->origin, value, value_length);
  } else if (is("Sec-Fetch-Dest")) {
    const std::string_view v(value, static_cast<size_t>(value_length));
    header->fetch_dest_type = fetch_request_type(v, false);
    header->fetch_dest_empty = fetch_request_type(v, true) != header->fetch_dest_type ? 1 : 0;
  } else if (is("Sec-Fetch-Mode")) {
    header->fetch_cors = value_length == 4 && strncasecmp(value, "cors", 4) == 0 ? 1 : 0;
  } else if (is("Sec-Fetch-Site")) {
    header->fetch_site =
        fetch_site_parse(std::string_view(value, static_cast<size_t>(value_length)));
  }
  return 0;
}

}  // namespace

bool http_is_message_start(const char *data) {
  // The first word: the bytes before a space within the first
  // MESSAGE_START_BYTES, none of them a zero byte.
  int n = 0;
  while (n < MESSAGE_START_BYTES && data[n] != ' ' && data[n] != '\0') ++n;
  if (n == MESSAGE_START_BYTES || data[n] != ' ') return false;
  // Every method of RFC 9110 (and PATCH) opens a request to judge: a client
  // must not get past the filter by choosing another method. Compared
  // without case, only with the starts of the word's length.
  static constexpr std::string_view STARTS[] = {"GET",     "PUT",     "HEAD",     "POST",
                                                "TRACE",   "PATCH",   "DELETE",   "CONNECT",
                                                "OPTIONS", "HTTP/1.0", "HTTP/1.1"};
  const std::string_view word(data, static_cast<size_t>(n));
  for (const std::string_view start : STARTS) {
    if (equal_nocase(word, start)) return true;
  }
  return false;
}

http_method_kind http_method_of(std::string_view start) {
  const auto is = [start](std::string_view method) {
    return start.size() > method.size() && start[method.size()] == ' ' &&
           strncasecmp(start.data(), method.data(), method.size()) == 0;
  };
  if (is("HEAD")) return HTTP_METHOD_HEAD;
  if (is("CONNECT")) return HTTP_METHOD_CONNECT;
  return HTTP_METHOD_OTHER;
}

int http_header_length(const char *data) {
  const char *end = strstr(data, "\r\n\r\n");
  return end == nullptr ? 0 : static_cast<int>(end - data) + 4;
}

const char *http_walk_result_name(http_walk_result result) {
  switch (result) {
    case HTTP_WALK_OK:
      return "HTTP_WALK_OK";
    case HTTP_WALK_START_INCOMPLETE:
      return "HTTP_WALK_START_INCOMPLETE";
    case HTTP_WALK_BAD_START:
      return "HTTP_WALK_BAD_START";
    case HTTP_WALK_INCOMPLETE:
      return "HTTP_WALK_INCOMPLETE";
    case HTTP_WALK_BAD_FIELD:
      return "HTTP_WALK_BAD_FIELD";
  }
  return "HTTP_WALK_UNKNOWN";
}

http_walk_result http_walk_header(void *context, const char *data, int length,
                                  http_start_line_fn on_start_line, http_field_fn on_field) {
  if (length < 2) return HTTP_WALK_START_INCOMPLETE;
  const char *const end = data + length;

  const char *cr = find_crlf(data, length);
  if (cr == nullptr) return HTTP_WALK_START_INCOMPLETE;
  if (cr == data) return HTTP_WALK_BAD_START;
  const auto *space = static_cast<const char *>(memchr(data, ' ', cr - data));
  if (space == nullptr) return HTTP_WALK_BAD_START;
  const char *rest = space + 1;
  while (rest < cr && *rest == ' ') rest++;
  if (on_start_line != nullptr && on_start_line(context, data, static_cast<int>(space - data), rest,
                                                static_cast<int>(cr - rest)) != 0) {
    return HTTP_WALK_BAD_START;
  }

  for (const char *line = cr + 2;; line = cr + 2) {
    cr = find_crlf(line, static_cast<int>(end - line));
    if (cr == nullptr) return HTTP_WALK_INCOMPLETE;
    if (cr == line) return HTTP_WALK_OK;
    const auto *colon = static_cast<const char *>(memchr(line, ':', cr - line));
    if (colon == nullptr) return HTTP_WALK_BAD_FIELD;
    const char *value = colon + 1;
    while (value < cr && *value == ' ') value++;
    if (on_field != nullptr && on_field(context, line, static_cast<int>(colon - line), value,
                                        static_cast<int>(cr - value)) != 0) {
      return HTTP_WALK_BAD_FIELD;
    }
  }
}

http_walk_result http_parse_header(http_header *header, const char *data, int length) {
  return http_walk_header(header, data, length, parse_start_line, parse_field);
}

int http_find_nul(const char *data, int length) {
  if (length <= 0 || data[0] == 0) return 0;
  const void *nul = memchr(data + 1, 0, static_cast<size_t>(length - 1));
  return nul == nullptr ? 0 : static_cast<int>(static_cast<const char *>(nul) - data);
}
