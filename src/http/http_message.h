// Parsed header and body state of the current message of one session half.
#pragma once

#include <cstdint>

#include "common/buffers.h"
#include "common/ks_string.h"
#include "http/chunked.h"
#include "http/frame_fields.h"

// Owned texts are zero-terminated copies of the field values; none when the
// field was absent. http_header_clear releases them and zeroes the record.
struct http_header {
  int32_t length = 0;  // header length including the empty line; it starts the message
  uint8_t parsed = 0;
  uint8_t chunked = 0;
  int32_t window_bits = 0;  // -15 deflate, 47 gzip, 0 none/absent, -255 other
  owned_text url;
  owned_text host;
  owned_text referer;
  owned_text content_type;
  owned_text content_encoding;
  owned_text user_agent;
  owned_text origin;
  // Fetch metadata (fetch_metadata.h): Sec-Fetch-Dest's type with the mode
  // still unknown, 1 for "empty", Sec-Fetch-Mode: cors, Sec-Fetch-Site.
  uint32_t fetch_dest_type = 0;
  uint8_t fetch_dest_empty = 0;
  uint8_t fetch_cors = 0;
  uint8_t fetch_site = 0;
  uint8_t http11 = 0;
  uint8_t keep_alive = 0;
  int32_t content_length = 0;
  int32_t status = 0;
  // Host fields seen (at most 255): a request with more than one is refused.
  uint8_t host_fields = 0;
  http_frame_fields frame;  // what the fields say of the body's length, noted by the parse
};

struct http_body {
  const char *data = nullptr;  // start of the complete body (not owned, or collected.s)
  int32_t length = 0;
  http_chunk_walk chunks;  // chunked: the walk; `scan` is the end of the message once done
  ks_string collected;     // de-chunked bytes
};

void http_header_clear(http_header *header);
void http_body_clear(http_body *body);
