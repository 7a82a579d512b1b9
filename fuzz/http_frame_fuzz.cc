// Request framing over a stream of pipelined requests, received in pieces.
// The first two input bytes seed the split points; the rest is the byte
// stream a client sent. Framing it piece by piece, as the read worker does
// (each message from its first byte, the rest kept for the next one), must
// give the same messages and the same final verdict as framing the whole
// string at once. And each complete message's body, followed through the
// stream's bytes from its header's end in pieces (as a response relayed as
// it arrives), must end where the message ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/framing.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

struct verdict {
  std::vector<int64_t> lengths;  // the complete messages, in order
  http_frame_status last = HTTP_FRAME_AGAIN;
  http_frame_fault fault = HTTP_FAULT_NONE;
  http_body_mode mode = HTTP_BODY_NONE;
  int32_t header_length = 0;
};

void check_complete(const http_request_framing &f, std::string_view bytes) {
  check(f.length > 0 && f.length <= static_cast<int64_t>(bytes.size()));
  check(f.header_length > 0 && f.header_length <= f.length);
  if (f.mode == HTTP_BODY_NONE) check(f.length == f.header_length);
  if (f.mode == HTTP_BODY_LENGTH) check(f.length == f.header_length + f.content_length);
  if (f.mode == HTTP_BODY_CHUNKED) check(bytes.substr(0, f.length).ends_with("\r\n\r\n"));
}

void check_follow(const http_request_framing &f, std::string_view stream, uint32_t seed) {
  http_body_follower follower;
  http_follow_start(&follower, f.mode, f.content_length);
  std::string_view rest = stream.substr(static_cast<size_t>(f.header_length));
  int64_t taken = 0;
  bool done = f.mode == HTTP_BODY_NONE || (f.mode == HTTP_BODY_LENGTH && f.content_length == 0);
  while (!done) {
    check(!rest.empty());
    seed = seed * 1103515245u + 12345u;
    const size_t piece = 1 + (seed >> 16) % (rest.size() < 97 ? rest.size() : 97);
    const int64_t n = http_follow_body(&follower, rest.substr(0, piece), &done);
    check(n >= 0 && n <= static_cast<int64_t>(piece));
    check(done || n == static_cast<int64_t>(piece));
    taken += n;
    rest.remove_prefix(piece);
  }
  check(f.header_length + taken == f.length);
}

verdict frame_whole(std::string_view stream, uint32_t seed) {
  verdict v;
  for (;;) {
    http_request_framing f;
    v.last = http_frame_request(&f, stream);
    v.fault = f.fault;
    v.mode = f.mode;
    v.header_length = f.header_length;
    if (v.last != HTTP_FRAME_COMPLETE) return v;
    check_complete(f, stream);
    check_follow(f, stream, seed);
    v.lengths.push_back(f.length);
    stream.remove_prefix(static_cast<size_t>(f.length));
    if (stream.empty()) {
      v.last = HTTP_FRAME_AGAIN;  // the next message has not begun
      v.header_length = 0;
      v.mode = HTTP_BODY_NONE;
      return v;
    }
  }
}

verdict frame_in_pieces(std::string_view stream, uint32_t seed) {
  verdict v;
  std::string received;
  size_t start = 0;  // first byte of the message being framed
  size_t at = 0;
  http_request_framing f;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t left = stream.size() - at;
    const size_t piece = 1 + (seed >> 16) % (left < 97 ? left : 97);
    received.append(stream.substr(at, piece));
    at += piece;
    for (;;) {
      const std::string_view bytes = std::string_view(received).substr(start);
      v.last = http_frame_request(&f, bytes);
      v.fault = f.fault;
      v.mode = f.mode;
      v.header_length = f.header_length;
      if (v.last == HTTP_FRAME_DIRECT) return v;
      if (v.last == HTTP_FRAME_AGAIN) break;
      check_complete(f, bytes);
      v.lengths.push_back(f.length);
      start += static_cast<size_t>(f.length);
      f = http_request_framing{};
      if (start == received.size()) {
        v.last = HTTP_FRAME_AGAIN;
        v.header_length = 0;
        v.mode = HTTP_BODY_NONE;
        break;
      }
    }
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const uint32_t seed = data[0] | (uint32_t{data[1]} << 8);
  const std::string_view stream(reinterpret_cast<const char *>(data + 2), size - 2);
  const verdict whole = frame_whole(stream, seed);
  const verdict pieces = frame_in_pieces(stream, seed);
  check(whole.lengths == pieces.lengths);
  check(whole.last == pieces.last);
  check(whole.fault == pieces.fault);
  check(whole.mode == pieces.mode);
  check(whole.header_length == pieces.header_length);
  return 0;
}
