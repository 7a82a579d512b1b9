// The request's type and party from the browser's fetch metadata headers
// (Sec-Fetch-Dest, Sec-Fetch-Mode, Sec-Fetch-Site), which browsers send on
// every request to a secure origin. Where they are present they tell what the
// response's Content-Type and the URL's extension can only guess.
#pragma once

#include <cstdint>
#include <string_view>

// Sec-Fetch-Site.
enum fetch_site : uint8_t {
  FETCH_SITE_ABSENT = 0,
  FETCH_SITE_CROSS = 1,  // "cross-site": third-party
  FETCH_SITE_SAME = 2,   // "same-site", "same-origin": first-party
  FETCH_SITE_NONE = 3,   // "none": typed by the user, no party
};

struct fetch_metadata {
  // Sec-Fetch-Dest, lower-cased and bounded (empty: absent).
  std::string_view dest;
  bool cors = false;  // Sec-Fetch-Mode: cors
  fetch_site site = FETCH_SITE_ABSENT;
  std::string_view origin;  // the Origin header, "" when absent
};

// Marks adblock_request::fetch_type as told by the browser, beside the type
// bits (none for a websocket, which no option keyword names).
inline constexpr uint32_t FETCH_TYPE_KNOWN = 1u << 31;

// The type bits for a Sec-Fetch-Dest value (case-insensitive) and mode:
// FETCH_TYPE_KNOWN with the option-table bit, or 0 for an absent value.
[[nodiscard]] uint32_t fetch_request_type(std::string_view dest, bool cors);
[[nodiscard]] fetch_site fetch_site_parse(std::string_view value);
