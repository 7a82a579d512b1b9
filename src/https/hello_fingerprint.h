// The fingerprint of a client hello: what the client's TLS stack offers, so
// that one stack on one device is told from another whatever server it asks
// for and in whatever order it lists its extensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum hello_fingerprint_result : int {
  FINGERPRINT_OK = 0,
  FINGERPRINT_MORE = -1,       // the first record is not complete yet
  FINGERPRINT_MALFORMED = -2,  // not a client hello, or lengths that do not fit
};

struct hello_fingerprint {
  // "versions|cipher suites|extension types|alpn", numbers in decimal joined
  // by '-', protocol names by ','; versions as offered, suites and types
  // sorted, GREASE values (RFC 8701) left out, and so are the extensions that
  // depend on the connection rather than the stack (padding, pre_shared_key,
  // early_data, cookie).
  std::string text;
  // 64-bit FNV-1a of `text`: the fingerprint as the trust table keys it.
  uint64_t id = 0;
  // The hello carries an encrypted_client_hello extension (real or GREASE:
  // the two look alike by design).
  bool ech = false;
};

// Reads the client hello of the first record of `data` (cut to `length`).
[[nodiscard]] int hello_fingerprint_compute(const char *data, size_t length,
                                            hello_fingerprint *out);
// The id as 16 lower-case hex digits, and back (false for anything else).
std::string fingerprint_hex(uint64_t id);
[[nodiscard]] bool fingerprint_parse_hex(std::string_view text, uint64_t *id);
