// One message header from the network: parsed, measured, searched for its
// host, and rewritten. The rewrite must walk again, end where it says, and
// carry the new Content-Length and none of the dropped fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/header.h"
#include "http/url.h"

namespace {

constexpr int REWRITTEN_LENGTH = 42;

void check(bool condition) {
  if (!condition) abort();
}

bool same_text(const owned_text &a, const owned_text &b) {
  return (!a && !b) || (a && b && strcmp(a.get(), b.get()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  // Exactly the input's bytes, no terminator: every read past them is seen.
  const std::vector<char> bytes(data, data + size);
  const int length = static_cast<int>(size);

  http_header header;
  const int parsed = http_parse_header(&header, bytes.data(), length);
  check(parsed <= 0 && parsed >= HTTP_WALK_BAD_FIELD);

  if (size >= 9) (void)http_is_message_start(bytes.data());

  const std::string terminated(bytes.begin(), bytes.end());
  const int header_length = http_header_length(terminated.c_str());
  check(header_length >= 0 && header_length <= length);

  const int nul = http_find_nul(bytes.data(), length);
  check(nul >= 0 && nul < (length > 0 ? length : 1));
  if (nul > 0) check(bytes[nul] == 0);

  const char *host = nullptr;
  const int host_length = url_host_span(bytes.data(), length, &host);
  check(host_length >= -1);
  if (host_length > 0) {
    check(host >= bytes.data() && host + host_length <= bytes.data() + length);
  }

  std::vector<char> destination(size + REWRITE_HEADER_SLACK);
  const int rewritten =
      http_rewrite_header(bytes.data(), length, destination.data(), REWRITTEN_LENGTH, true, true);
  const int walked = http_walk_header(nullptr, bytes.data(), length, nullptr, nullptr);
  check((rewritten >= 0) == (walked == HTTP_WALK_OK));
  if (rewritten >= 0) {
    const std::string_view out(destination.data(), static_cast<size_t>(rewritten));
    check(out.find("\r\n\r\n") + 4 == out.size());
    http_header again;
    const int reparsed = http_parse_header(&again, out.data(), rewritten);
    check(reparsed == parsed);
    if (reparsed == HTTP_WALK_OK) {
      check(again.content_length == REWRITTEN_LENGTH);
      check(again.chunked == 0 && !again.content_encoding);
      // Everything else reads as it did before the rewrite.
      check(same_text(again.url, header.url) && same_text(again.host, header.host) &&
            same_text(again.referer, header.referer) &&
            same_text(again.content_type, header.content_type) &&
            same_text(again.user_agent, header.user_agent));
      check(again.status == header.status && again.http11 == header.http11 &&
            again.keep_alive == header.keep_alive);
    }
    http_header_clear(&again);
  }
  http_header_clear(&header);
  return 0;
}
