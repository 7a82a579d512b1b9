#include "http/content_type.h"

#include <strings.h>

#include <cstring>

#include "adblock/adblock.h"

namespace {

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

// Tried in order; the first class with a matching needle wins.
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
  for (const content_class &c : CONTENT_CLASSES) {
    bool hit = false;
    for (const char *needle : c.needles) {
      if (needle != nullptr && contains_nocase(content_type, needle)) hit = true;
    }
    if (hit) {
      request->flags |= c.bits;
      break;
    }
  }
  if (contains_nocase(content_type, "text/html")) request->is_html = 1;
}
