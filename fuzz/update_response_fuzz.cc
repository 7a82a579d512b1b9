// A response to the update client from the network, received in pieces. The
// first two input bytes seed the split points; the rest is the response. It
// must read to the same state, status, fault, headers and body as when it
// arrives whole, and never take more bytes than it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/http_client.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

struct reading {
  int state = 0;
  int status = -1;
  http_frame_fault fault = HTTP_FAULT_NONE;
  size_t taken = 0;
  std::string headers;
  std::string body;
};

reading read(std::string_view response, uint32_t seed, bool split) {
  reading out;
  response_callbacks cb;
  cb.context = &out;
  cb.on_status = [](void *context, int code) { static_cast<reading *>(context)->status = code; };
  cb.on_header = [](void *context, std::string_view name, std::string_view value) {
    auto *r = static_cast<reading *>(context);
    r->headers.append(name).append(":").append(value).append("\n");
  };
  cb.on_body = [](void *context, const char *bytes, size_t count) {
    static_cast<reading *>(context)->body.append(bytes, count);
    return 0;
  };
  http_response_parser parser(cb);
  size_t at = 0;
  while (at < response.size()) {
    size_t piece = response.size() - at;
    if (split) {
      seed = seed * 1103515245u + 12345u;
      piece = 1 + (seed >> 16) % (piece < 64 ? piece : 64);
    }
    const size_t taken = parser.feed(response.data() + at, piece);
    check(taken <= piece);
    out.taken += taken;
    at += piece;
    if (taken < piece || parser.state() == RESPONSE_COMPLETE || parser.state() == RESPONSE_ERROR)
      break;
  }
  out.state = parser.state();
  out.fault = parser.fault();
  check(out.body.size() <= response.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const uint32_t seed = data[0] | (uint32_t{data[1]} << 8);
  const std::string_view response(reinterpret_cast<const char *>(data + 2), size - 2);
  const reading whole = read(response, seed, false);
  const reading pieces = read(response, seed, true);
  check(whole.state == pieces.state);
  check(whole.status == pieces.status);
  check(whole.fault == pieces.fault);
  check(whole.headers == pieces.headers);
  check(whole.body == pieces.body);
  // Where the response ended is the same too (what follows is not its).
  if (whole.state == RESPONSE_COMPLETE) check(whole.taken == pieces.taken);
  return 0;
}
