// Client hello layout (RFC 8446 4.1.2): record header (5), handshake header
// (4), legacy version (2), random (32), session id, cipher suites and
// compression methods with their lengths, then the extensions. Every offset
// is checked against the end of the first record, cut to the bytes received.
#include "https/hello_fingerprint.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "https/hello_bytes.h"

namespace {

using namespace hello_bytes;

constexpr size_t VERSION_AT = 9;
constexpr unsigned EXT_ALPN = 16;
constexpr unsigned EXT_PADDING = 21;
constexpr unsigned EXT_PRE_SHARED_KEY = 41;
constexpr unsigned EXT_EARLY_DATA = 42;
constexpr unsigned EXT_SUPPORTED_VERSIONS = 43;
constexpr unsigned EXT_COOKIE = 44;
constexpr unsigned EXT_ECH = 0xfe0d;

// RFC 8701: 0x0A0A, 0x1A1A, ... 0xFAFA.
bool is_grease(unsigned v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

bool varies_by_connection(unsigned type) {
  return type == EXT_PADDING || type == EXT_PRE_SHARED_KEY || type == EXT_EARLY_DATA ||
         type == EXT_COOKIE;
}

void append_numbers(std::string *out, const std::vector<unsigned> &values) {
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out->push_back('-');
    out->append(std::to_string(values[i]));
  }
}

// A list of 16-bit values behind a length of `length_bytes` at `at`.
bool read_u16_list(const char *data, size_t at, size_t end, size_t length_bytes,
                   std::vector<unsigned> *out) {
  if (end - at < length_bytes) return false;
  const size_t length = length_bytes == 1 ? u8(data, at) : u16(data, at);
  at += length_bytes;
  if (length > end - at || length % 2 != 0) return false;
  for (size_t i = 0; i < length; i += 2) {
    const unsigned v = u16(data, at + i);
    if (!is_grease(v)) out->push_back(v);
  }
  return true;
}

bool read_alpn(const char *data, size_t at, size_t end, std::string *out) {
  if (end - at < 2) return false;
  const size_t length = u16(data, at);
  at += 2;
  if (length != end - at) return false;
  bool first = true;
  while (at < end) {
    const size_t n = u8(data, at);
    at++;
    if (n == 0 || n > end - at) return false;
    const std::string_view name(data + at, n);
    at += n;
    // GREASE protocol names are "\x0a\x0a"-style pairs (RFC 8701 3.1).
    if (n == 2 && is_grease(u16(name.data(), 0))) continue;
    if (!first) out->push_back(',');
    first = false;
    for (char c : name) out->push_back(c > 0x20 && c < 0x7f && c != ',' && c != '|' ? c : '?');
  }
  return true;
}

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

int hello_fingerprint_compute(const char *data, size_t length, hello_fingerprint *out) {
  if (length < 5) return FINGERPRINT_MORE;
  if (u8(data, 0) != HANDSHAKE_RECORD || u8(data, 1) != 3) return FINGERPRINT_MALFORMED;
  const size_t record_end = 5 + u16(data, 3);
  if (length < record_end) return FINGERPRINT_MORE;
  const size_t end = record_end;
  if (end <= SESSION_ID_AT || u8(data, 5) != CLIENT_HELLO) return FINGERPRINT_MALFORMED;
  // The hello may go on in a second record: what the first holds is read.
  const unsigned legacy_version = u16(data, VERSION_AT);
  size_t at = SESSION_ID_AT;
  at += 1 + u8(data, at);
  std::vector<unsigned> suites;
  if (at > end || !read_u16_list(data, at, end, 2, &suites)) return FINGERPRINT_MALFORMED;
  at += 2 + u16(data, at);
  if (end - at < 1) return FINGERPRINT_MALFORMED;
  at += 1 + u8(data, at);
  if (at > end) return FINGERPRINT_MALFORMED;

  std::vector<unsigned> versions;
  std::vector<unsigned> types;
  std::string alpn;
  bool ech = false;
  bool has_versions = false;
  if (end - at >= 2) {
    const size_t ext_length = u16(data, at);
    at += 2;
    if (ext_length > end - at) return FINGERPRINT_MALFORMED;
    const size_t ext_end = at + ext_length;
    while (at < ext_end) {
      if (ext_end - at < 4) return FINGERPRINT_MALFORMED;
      const unsigned type = u16(data, at);
      const size_t n = u16(data, at + 2);
      at += 4;
      if (n > ext_end - at) return FINGERPRINT_MALFORMED;
      if (type == EXT_ECH) ech = true;
      if (type == EXT_SUPPORTED_VERSIONS) {
        if (!read_u16_list(data, at, at + n, 1, &versions)) return FINGERPRINT_MALFORMED;
        has_versions = true;
      } else if (type == EXT_ALPN) {
        if (!read_alpn(data, at, at + n, &alpn)) return FINGERPRINT_MALFORMED;
      }
      if (!is_grease(type) && !varies_by_connection(type)) types.push_back(type);
      at += n;
    }
  }
  if (!has_versions) versions.push_back(legacy_version);
  std::sort(suites.begin(), suites.end());
  std::sort(types.begin(), types.end());

  out->text.clear();
  append_numbers(&out->text, versions);
  out->text.push_back('|');
  append_numbers(&out->text, suites);
  out->text.push_back('|');
  append_numbers(&out->text, types);
  out->text.push_back('|');
  out->text.append(alpn);
  out->id = fnv1a(out->text);
  out->ech = ech;
  return FINGERPRINT_OK;
}

std::string fingerprint_hex(uint64_t id) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; i--) {
    out[static_cast<size_t>(i)] = DIGITS[id & 0xf];
    id >>= 4;
  }
  return out;
}

bool fingerprint_parse_hex(std::string_view text, uint64_t *id) {
  if (text.size() != 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    const int d = hex_value(c);
    if (d < 0 || (c >= 'A' && c <= 'F')) return false;  // written in lower case only
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *id = v;
  return true;
}
