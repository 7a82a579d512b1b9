#include "http/fetch_metadata.h"

#include "adblock/adblock.h"
#include "common/text.h"

namespace {

// Bits of the option table (rule.h): keyword i is bit i.
constexpr uint32_t TYPE_DOCUMENT = 1u << 1;
constexpr uint32_t TYPE_FONT = 1u << 4;
constexpr uint32_t TYPE_MEDIA = 1u << 8;
constexpr uint32_t TYPE_OTHER = 1u << 11;
constexpr uint32_t TYPE_SUBDOCUMENT = 1u << 15;
constexpr uint32_t TYPE_XMLHTTPREQUEST = 1u << 17;

struct dest_type {
  std::string_view dest;
  uint32_t bits;
};

// Destinations of the Fetch standard; the rest (manifest, report, xslt, ...)
// are "other".
constexpr dest_type DEST_TYPES[] = {
    {"document", TYPE_DOCUMENT},
    {"iframe", TYPE_SUBDOCUMENT},
    {"frame", TYPE_SUBDOCUMENT},
    {"fencedframe", TYPE_SUBDOCUMENT},
    {"script", TYPE_SCRIPT},
    {"worker", TYPE_SCRIPT},
    {"sharedworker", TYPE_SCRIPT},
    {"serviceworker", TYPE_SCRIPT},
    {"image", TYPE_IMAGE},
    {"style", TYPE_STYLESHEET},
    {"font", TYPE_FONT},
    {"audio", TYPE_MEDIA},
    {"video", TYPE_MEDIA},
    {"track", TYPE_MEDIA},
    {"object", TYPE_OBJECT},
    {"embed", TYPE_OBJECT},
    {"websocket", 0},
};

}  // namespace

uint32_t fetch_request_type(std::string_view dest, bool cors) {
  dest = trim_blanks(dest);
  if (dest.empty()) return 0;
  if (equal_nocase(dest, "empty")) {
    // fetch() and XMLHttpRequest: cross-origin-capable reads are cors; a
    // beacon or a no-cors fetch is "other".
    return FETCH_TYPE_KNOWN | (cors ? TYPE_XMLHTTPREQUEST : TYPE_OTHER);
  }
  for (const dest_type &d : DEST_TYPES)
    if (equal_nocase(dest, d.dest)) return FETCH_TYPE_KNOWN | d.bits;
  return FETCH_TYPE_KNOWN | TYPE_OTHER;
}

fetch_site fetch_site_parse(std::string_view value) {
  value = trim_blanks(value);
  if (equal_nocase(value, "cross-site")) return FETCH_SITE_CROSS;
  if (equal_nocase(value, "same-site") || equal_nocase(value, "same-origin"))
    return FETCH_SITE_SAME;
  if (equal_nocase(value, "none")) return FETCH_SITE_NONE;
  return FETCH_SITE_ABSENT;
}
