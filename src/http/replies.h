// Replies the proxy sends itself: the canned block, script and cross-domain
// replies, the redirect, and the service-address endpoints (CA certificate
// download, error script). Every reply is HTTP/1.0 or says
// "Connection: close" and declares its own length.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/ks_string.h"

struct adblock_request;

enum canned_reply_kind : int {
  REPLY_BLOCKED_IMAGE = 0,  // 403 with a transparent GIF
  REPLY_CROSSDOMAIN = 1,    // cross-domain policy allowing everything
  REPLY_SCRIPT = 2,         // 200 with an empty script that swallows errors
  REPLY_IMAGE = 3,          // 200 with a transparent GIF
  REPLY_BAD_REQUEST = 4,    // 400 that closes the connection
};

inline constexpr int REPLY_BLOCKED_IMAGE_LENGTH = 144;
inline constexpr int REPLY_SCRIPT_LENGTH = 128;
inline constexpr int REPLY_IMAGE_LENGTH = 126;

// The reply's bytes (they may hold zero bytes); empty for an unknown kind.
std::string_view canned_reply_bytes(canned_reply_kind kind);

// `reply` (one of the replies here) saying "Connection: close" after its
// status line, for a reply after which the connection ends (a request whose
// body is never read). A reply that says it already is copied as it is.
// Empties and fills `out`; returns the reply's length.
int reply_with_close(ks_string *out, std::string_view reply);

// The CA certificate download. `ca_text` is the certificate file's text as
// loaded by the HTTPS engine, empty when that engine is not running; then
// the reply is a short 503 saying so. Empties and fills `out`; returns the
// reply's length.
int ca_cert_reply(ks_string *out, std::string_view ca_text);
// The script served for any other path on the service address. Returns 0.
int error_script_reply(ks_string *out);
// 302 to `location`. Empties and fills `out`; returns the reply's length.
int redirect_reply(ks_string *out, std::string_view location);

// Whether a request's url is addressed to the service address.
enum service_kind : int32_t {
  SERVICE_NONE = 0,  // no: the filter decides
  SERVICE_ROOT = 1,  // its root ("scheme://address/"): the CA certificate download
  SERVICE_PATH = 2,  // a path below it: the error script
};
const char *service_kind_name(service_kind kind);
service_kind service_address_kind(const adblock_request *request);

// Reply for a request blocked at request time (by the url's file type) and at
// response time (by the content-type bits).
std::string_view block_reply_at_request(const adblock_request *request);
std::string_view block_reply_at_response(const adblock_request *request);
