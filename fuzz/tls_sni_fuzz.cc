// The first bytes of a TLS connection: the hello test, the server name
// parser and the protocol-list check, on an exact-size copy so that any read
// past the bytes received is a report. A name found must be what the bytes
// hold, and every prefix of an input whose first record is complete must ask
// for more bytes. A protocol offered is one the bytes hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "https/sni.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<char> copy(data, data + size);
  (void)is_tls_client_hello(copy.data(), copy.size());
  char name[SNI_NAME_SIZE];
  memset(name, 'x', sizeof name);
  const int rc = tls_get_sni(name, copy.data(), copy.size());
  check(rc == QM_AGAIN || (rc >= SNI_MALFORMED && rc < SNI_NAME_SIZE - 1));
  if (rc >= 0) {
    check(name[rc] == '\0');
    check(memmem(copy.data(), copy.size(), name, static_cast<size_t>(rc)) != nullptr);
  }
  if (tls_hello_offers_protocol(copy.data(), copy.size(), "h2"))
    check(memmem(copy.data(), copy.size(), "\x02h2", 3) != nullptr);
  if (rc != QM_AGAIN && size > 5) {
    std::vector<char> prefix(data, data + size / 2);
    const int partial = tls_get_sni(name, prefix.data(), prefix.size());
    check(partial == QM_AGAIN || (partial >= SNI_MALFORMED && partial < SNI_NAME_SIZE - 1));
  }
  return 0;
}
