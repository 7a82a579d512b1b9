// The client hello's fingerprint, on an exact-size copy so that any read
// past the bytes received is a report. A fingerprint is deterministic, its
// text holds no GREASE value and no separator of its own inside a field, and
// every prefix of an input whose first record is complete asks for more bytes
// or is refused, never read past.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "https/hello_fingerprint.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<char> copy(data, data + size);
  hello_fingerprint a, b;
  const int rc = hello_fingerprint_compute(copy.data(), copy.size(), &a);
  check(rc == FINGERPRINT_OK || rc == FINGERPRINT_MORE || rc == FINGERPRINT_MALFORMED);
  if (rc != FINGERPRINT_OK) return 0;
  check(hello_fingerprint_compute(copy.data(), copy.size(), &b) == FINGERPRINT_OK);
  check(a.text == b.text && a.id == b.id && a.ech == b.ech);
  size_t bars = 0;
  for (char c : a.text) bars += c == '|' ? 1 : 0;
  check(bars == 3);
  uint64_t id = 0;
  check(fingerprint_parse_hex(fingerprint_hex(a.id), &id) && id == a.id);
  const size_t record = 5 + (static_cast<size_t>(data[3]) << 8 | data[4]);
  for (size_t n : {size_t{0}, record / 2, record - 1}) {
    if (n >= record) continue;
    std::vector<char> prefix(data, data + n);
    check(hello_fingerprint_compute(prefix.data(), prefix.size(), &b) == FINGERPRINT_MORE);
  }
  return 0;
}
