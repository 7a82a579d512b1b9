#include "http/content_type.h"

#include <strings.h>

#include <cstring>
#include <iterator>
#include <string_view>

#include "adblock/adblock.h"
#include "common/log.h"

namespace {

// The type bits the browser's fetch metadata replaces (all but TYPE_TEXT).
constexpr uint32_t TYPE_KINDS_TOLD = TYPE_ALL & ~(TYPE_DOMAINS | TYPE_THIRD_PARTY | TYPE_TEXT);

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

// Every needle above and HTML, numbered in that order; for each byte, the
// needles that begin with it in either case, so that one walk over a value
// finds them all.
struct needle_table {
  static constexpr size_t MAX = 16;
  std::string_view needles[MAX] = {};
  uint32_t class_mask[std::size(CONTENT_CLASSES)] = {};
  uint32_t html_mask = 0;
  uint16_t starting[256] = {};
  size_t count = 0;
  needle_table() {
    for (size_t c = 0; c < std::size(CONTENT_CLASSES); c++) {
      for (size_t n = 0; n < std::size(CONTENT_CLASSES[c].needles); n++) {
        const std::string_view needle = CONTENT_CLASSES[c].needles[n];
        if (needle.empty()) continue;
        class_mask[c] |= 1u << count;
        add(needle);
      }
    }
    html_mask = 1u << count;
    add(HTML);
  }
  void add(std::string_view needle) {
    QM_FATAL_CHECK(count < MAX && !needle.empty());  // a needle's bit fits `starting`
    const auto first = static_cast<unsigned char>(needle[0]);
    const uint16_t bit = static_cast<uint16_t>(1u << count);
    starting[first] |= bit;
    if (first >= 'a' && first <= 'z') starting[first - 32] |= bit;  // and its capital
    needles[count++] = needle;
  }
};
const needle_table NEEDLES;

}  // namespace

void http_classify_content_type(adblock_request *request, const char *content_type) {
  if (content_type == nullptr) {
    request->flags |= TYPE_TEXT;
    return;
  }
  // The needles the value holds, ignoring case, from one walk over it.
  uint32_t found = 0;
  const auto *value = reinterpret_cast<const unsigned char *>(content_type);
  for (size_t i = 0; value[i] != 0; i++) {
    uint32_t m = NEEDLES.starting[value[i]];
    for (; m != 0; m &= m - 1) {
      const int k = __builtin_ctz(m);
      const std::string_view needle = NEEDLES.needles[k];
      size_t j = 1;  // the value's terminator differs from every needle byte
      while (j < needle.size() && LOWER_ASCII.of[value[i + j]] == needle[j]) j++;
      if (j == needle.size()) found |= 1u << k;
    }
  }
  for (size_t c = 0; c < std::size(CONTENT_CLASSES); c++) {
    if (found & NEEDLES.class_mask[c]) {
      request->flags |= CONTENT_CLASSES[c].bits;
      break;
    }
  }
  if (found & NEEDLES.html_mask) request->is_html = 1;
  if (request->fetch_type != 0) {
    // The browser's word on the type over the server's: only whether the
    // body is text to rewrite comes from the Content-Type.
    request->flags =
        (request->flags & ~(TYPE_KINDS_TOLD)) | (request->fetch_type & TYPE_KINDS_TOLD);
  }
}
