#include "http/content_type.h"

#include <strings.h>

#include <cstring>

#include "adblock/adblock.h"

namespace {

// The type bits the browser's fetch metadata replaces (all but TYPE_TEXT).
constexpr uint32_t TYPE_KINDS_TOLD = TYPE_ALL & ~(TYPE_DOMAINS | TYPE_THIRD_PARTY | TYPE_TEXT);

// Content-Type values longer than this are searched in place, more slowly.
constexpr size_t LOWERED_MAX = 255;

bool contains_nocase(const char *text, const char *needle) {
  const size_t n = strlen(needle);
  for (const char *p = text; *p != 0; p++) {
    if (strncasecmp(p, needle, n) == 0) return true;
  }
  return false;
}

struct content_class {
  const char *needles[3];
  uint32_t bits;
};

// Tried in order; the first class with a matching needle wins. Needles are
// lower case.
constexpr content_class CONTENT_CLASSES[] = {
    {{"javascript"}, TYPE_SCRIPT | TYPE_TEXT},
    {{"image"}, TYPE_IMAGE},
    {{"shockwave", "flv"}, TYPE_OBJECT},
    {{"css"}, TYPE_STYLESHEET | TYPE_TEXT},
    {{"text", "html"}, TYPE_TEXT},
    {{"json", "xml", "plain"}, TYPE_TEXT},
};

}  // namespace

void http_classify_content_type(adblock_request *request, const char *content_type) {
  if (content_type == nullptr) {
    request->flags |= TYPE_TEXT;
    return;
  }
  // Lower-case a bounded copy once, so each needle is one plain search.
  char lowered[LOWERED_MAX + 1];
  const size_t length = strlen(content_type);
  const bool short_value = length <= LOWERED_MAX;
  if (short_value) {
    for (size_t i = 0; i <= length; i++) {
      const char c = content_type[i];
      lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  auto contains = [&](const char *needle) {
    return short_value ? strstr(lowered, needle) != nullptr : contains_nocase(content_type, needle);
  };
  for (const content_class &c : CONTENT_CLASSES) {
    bool hit = false;
    for (const char *needle : c.needles) {
      if (needle != nullptr && contains(needle)) hit = true;
    }
    if (hit) {
      request->flags |= c.bits;
      break;
    }
  }
  if (contains("text/html")) request->is_html = 1;
  if (request->fetch_type != 0) {
    // The browser's word on the type over the server's: only whether the
    // body is text to rewrite comes from the Content-Type.
    request->flags =
        (request->flags & ~(TYPE_KINDS_TOLD)) | (request->fetch_type & TYPE_KINDS_TOLD);
  }
}
