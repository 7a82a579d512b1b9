#include "http/frame_fields.h"

#include <cstring>

#include "common/text.h"

namespace {

// A field name with a blank in it ("Name : v", a folded line): what a
// server makes of it cannot be known. Two vectorised searches beat a loop
// over the characters (and find_first_of, which searches the set once per
// character).
bool has_blank(std::string_view name) {
  return memchr(name.data(), ' ', name.size()) != nullptr ||
         memchr(name.data(), '\t', name.size()) != nullptr;
}

}  // namespace

bool http_frame_note_field(http_frame_fields *fields, std::string_view name,
                           std::string_view value) {
  if (fields->fault != HTTP_FAULT_NONE) return false;
  // "Name : v", a folded line or an empty name: what a server makes of it
  // cannot be known.
  if (name.empty() || has_blank(name)) {
    fields->fault = HTTP_FAULT_BAD_FIELD;
    return false;
  }
  // Most fields are none of the three: their length tells at once.
  constexpr std::string_view content_length = "Content-Length";
  constexpr std::string_view expect = "Expect";
  constexpr std::string_view transfer_encoding = "Transfer-Encoding";
  const size_t size = name.size();
  if (size != content_length.size() && size != expect.size() && size != transfer_encoding.size())
    return true;
  const std::string_view text = trim_blanks(value);
  if (equal_nocase(name, content_length)) {
    int64_t length = 0;
    bool ok = !text.empty();
    for (char c : text) {
      if (c < '0' || c > '9' || length > HTTP_FRAME_LENGTH_MAX) {
        ok = false;
        break;
      }
      length = length * 10 + (c - '0');
    }
    if (!ok || length > HTTP_FRAME_LENGTH_MAX) {
      fields->fault = HTTP_FAULT_BAD_LENGTH;
      return false;
    }
    if (fields->length_seen && fields->length != length) {
      fields->fault = HTTP_FAULT_CONFLICTING_LENGTH;
      return false;
    }
    fields->length_seen = 1;
    fields->length = length;
  } else if (equal_nocase(name, expect)) {
    fields->expect_continue = equal_nocase(text, "100-continue") ? 1 : 0;
  } else if (equal_nocase(name, transfer_encoding)) {
    fields->codings++;
    fields->chunked = equal_nocase(text, "chunked") ? 1 : 0;
    if (fields->codings > 1 || !fields->chunked) {
      fields->fault = HTTP_FAULT_BAD_CODING;
      return false;
    }
  }
  return true;
}

http_frame_fault http_frame_result(const http_frame_fields &fields, http_body_mode *mode,
                                   int64_t *content_length, bool *expect_continue) {
  if (fields.fault != HTTP_FAULT_NONE) return fields.fault;
  if (fields.length_seen && fields.codings > 0) return HTTP_FAULT_LENGTH_AND_CODING;
  *mode = fields.chunked       ? HTTP_BODY_CHUNKED
          : fields.length_seen ? HTTP_BODY_LENGTH
                               : HTTP_BODY_NONE;
  *content_length = fields.length;
  if (expect_continue != nullptr) *expect_continue = fields.expect_continue != 0;
  return HTTP_FAULT_NONE;
}

const char *http_frame_fault_name(http_frame_fault fault) {
  switch (fault) {
    case HTTP_FAULT_NONE:
      return "none";
    case HTTP_FAULT_HEADER_TOO_BIG:
      return "header too big";
    case HTTP_FAULT_BAD_LINE:
      return "bad line end";
    case HTTP_FAULT_BAD_START:
      return "bad start line";
    case HTTP_FAULT_BAD_FIELD:
      return "bad field line";
    case HTTP_FAULT_BAD_LENGTH:
      return "bad content length";
    case HTTP_FAULT_CONFLICTING_LENGTH:
      return "conflicting content lengths";
    case HTTP_FAULT_LENGTH_AND_CODING:
      return "content length with transfer encoding";
    case HTTP_FAULT_BAD_CODING:
      return "transfer encoding other than chunked";
    case HTTP_FAULT_BAD_CHUNK:
      return "bad chunk";
  }
  return "unknown";
}
