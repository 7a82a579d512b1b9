#include "http/content_type.h"

#include <strings.h>

#include <cstring>
#include <string_view>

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
  std::string_view needles[3];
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

constexpr std::string_view HTML = "text/html";

struct lower_ascii {
  char of[256];
  constexpr lower_ascii() : of() {
    for (int c = 0; c < 256; c++) of[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
};
constexpr lower_ascii LOWER_ASCII;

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
    for (size_t i = 0; i < length; i++) {
      lowered[i] = LOWER_ASCII.of[static_cast<unsigned char>(content_type[i])];
    }
    lowered[length] = 0;
  }
  const std::string_view value(lowered, short_value ? length : 0);
  auto contains = [&](std::string_view needle) {
    return short_value ? value.find(needle) != std::string_view::npos
                       : contains_nocase(content_type, needle.data());
  };
  for (const content_class &c : CONTENT_CLASSES) {
    bool hit = false;
    for (std::string_view needle : c.needles) {
      if (!needle.empty() && contains(needle)) hit = true;
    }
    if (hit) {
      request->flags |= c.bits;
      break;
    }
  }
  if (contains(HTML)) request->is_html = 1;
  if (request->fetch_type != 0) {
    // The browser's word on the type over the server's: only whether the
    // body is text to rewrite comes from the Content-Type.
    request->flags =
        (request->flags & ~(TYPE_KINDS_TOLD)) | (request->fetch_type & TYPE_KINDS_TOLD);
  }
}
