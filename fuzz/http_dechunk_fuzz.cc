// A chunked body from the network, received in pieces. The first two input
// bytes seed the split points; the rest follows a fixed response header. The
// body must collect to the same bytes as when it arrives whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/http_message.h"

namespace {

constexpr std::string_view HEADER = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

void check(bool condition) {
  if (!condition) abort();
}

// Like the read worker: the bytes received so far, and the body state.
struct receiving_half {
  std::string message;
  http_body body;

  receiving_half() = default;
  ~receiving_half() { http_body_clear(&body); }
  receiving_half(const receiving_half &) = delete;
  receiving_half &operator=(const receiving_half &) = delete;
};

// Feeds `message` in pieces whose sizes come from `seed`; 0 pieces: whole.
int collect(std::string_view message, uint32_t seed, bool split, std::string *out) {
  receiving_half r;
  size_t at = 0;
  int result = DECHUNK_AGAIN;
  do {
    size_t piece = message.size() - at;
    if (split && piece > 0) {
      seed = seed * 1103515245u + 12345u;
      piece = 1 + (seed >> 16) % (piece < 64 ? piece : 64);
    }
    r.message.append(message.substr(at, piece));
    at += piece;
    result = http_dechunk_step(&r.body, r.message, static_cast<int>(HEADER.size()));
    check(r.body.collected.l <= message.size());
  } while (result == DECHUNK_AGAIN && at < message.size());
  if (result == DECHUNK_DONE) {
    check(r.body.data != nullptr);
    check(r.body.length == static_cast<int32_t>(r.body.collected.l));
  }
  *out = std::string(r.body.collected.view());
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const uint32_t seed = data[0] | (uint32_t{data[1]} << 8);
  const std::string message =
      std::string(HEADER) + std::string(reinterpret_cast<const char *>(data + 2), size - 2);

  std::string whole;
  std::string pieces;
  const int whole_result = collect(message, seed, false, &whole);
  const int pieces_result = collect(message, seed, true, &pieces);
  check(whole_result == pieces_result);
  check(whole == pieces);
  return 0;
}
