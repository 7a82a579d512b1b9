#include "http/body.h"

#include <strings.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "http/chunked.h"
#include "http/header.h"
#include "http/http_message.h"

namespace {

// The chunked coding of a response being collected: every line up to
// DECHUNK_LINE_MAX, trailers as many as the message's bound allows, each
// holding a ':'.
constexpr http_chunk_rules RESPONSE_CHUNKS = {DECHUNK_LINE_MAX, DECHUNK_LINE_MAX, INT32_MAX, false};

void collect(void *context, std::string_view data) {
  ks_append(static_cast<ks_string *>(context), data.data(), static_cast<uint32_t>(data.size()));
}

// A z_stream set up for inflating, ended with its owner.
class inflate_stream {
 public:
  explicit inflate_stream(int window_bits) { init_result_ = inflateInit2(&z_, window_bits); }
  ~inflate_stream() { end(); }
  inflate_stream(const inflate_stream &) = delete;
  inflate_stream &operator=(const inflate_stream &) = delete;

  bool ready() const { return init_result_ == Z_OK; }
  z_stream *get() { return &z_; }
  // inflateEnd once; its result.
  int end() {
    if (!ready() || ended_) return Z_OK;
    ended_ = true;
    return inflateEnd(&z_);
  }

 private:
  z_stream z_{};
  int init_result_ = Z_STREAM_ERROR;
  bool ended_ = false;
};

// Write cursor of the header rewrite.
struct rewrite_cursor {
  char *out;
  char *limit;
  bool drop_content_encoding;
  bool drop_transfer_encoding;
  bool overflow = false;

  void put(const char *bytes, int count) {
    if (count <= 0) return;
    if (count > limit - out) {
      overflow = true;
      return;
    }
    memcpy(out, bytes, static_cast<size_t>(count));
    out += count;
  }
  void put(const char *text) { put(text, static_cast<int>(strlen(text))); }
};

constexpr int REWRITE_NAME_SIZE = 64;

int rewrite_start_line(void *context, const char *first_token, int first_token_length,
                       const char *rest, int rest_length) {
  auto *cursor = static_cast<rewrite_cursor *>(context);
  cursor->put(first_token, first_token_length);
  cursor->put(" ");
  cursor->put(rest, rest_length);
  cursor->put("\r\n");
  return 0;
}

int rewrite_field(void *context, const char *name, int name_length, const char *value,
                  int value_length) {
  auto *cursor = static_cast<rewrite_cursor *>(context);
  char field[REWRITE_NAME_SIZE] = {};
  copy_bounded(field, sizeof field, name, name_length);
  if (strcasecmp(field, "Content-Length") == 0) return 0;
  if (cursor->drop_content_encoding && strcasecmp(field, "Content-Encoding") == 0) return 0;
  if (cursor->drop_transfer_encoding && strcasecmp(field, "Transfer-Encoding") == 0) return 0;
  cursor->put(name, name_length);
  cursor->put(":");
  cursor->put(value, value_length);
  cursor->put("\r\n");
  return 0;
}

}  // namespace

const char *dechunk_result_name(dechunk_result result) {
  switch (result) {
    case DECHUNK_TOO_LONG:
      return "DECHUNK_TOO_LONG";
    case DECHUNK_BAD:
      return "DECHUNK_BAD";
    case DECHUNK_AGAIN:
      return "DECHUNK_AGAIN";
    case DECHUNK_DONE:
      return "DECHUNK_DONE";
  }
  return "DECHUNK_UNKNOWN";
}

dechunk_result http_dechunk_step(http_body *body_state, std::string_view message,
                                 int header_length) {
  http_body &body = *body_state;
  const int total = static_cast<int>(message.size());
  if (body.chunks.scan == 0) {
    body.chunks.scan = header_length;
  } else if (total > DECHUNK_MAX_TOTAL) {
    return DECHUNK_TOO_LONG;
  }
  if (message.data() == nullptr || total - body.chunks.scan <= 0) return DECHUNK_AGAIN;
  switch (http_chunk_step(&body.chunks, message, RESPONSE_CHUNKS, collect, &body.collected)) {
    case HTTP_CHUNK_AGAIN:
      return DECHUNK_AGAIN;
    case HTTP_CHUNK_BAD:
      return DECHUNK_BAD;
    case HTTP_CHUNK_DONE:
      break;
  }
  body.data = body.collected.c_str();
  body.length = static_cast<int32_t>(body.collected.l);
  return DECHUNK_DONE;
}

int http_inflate(int window_bits, const char *data, int length, ks_string *out, bool *whole) {
  if (whole != nullptr) *whole = false;
  if (length < 0) return -1;
  inflate_stream stream(window_bits);
  if (!stream.ready()) return -1;
  z_stream *z = stream.get();
  z->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
  z->avail_in = static_cast<uInt>(length);

  uint32_t produced = 0;
  const auto fail = [out] {
    out->clear();
    return -1;
  };
  bool finished = length == 0;
  while (!finished) {
    if (produced + 1 >= out->m) {
      // The terminating zero takes the last byte of the buffer.
      if (out->m >= static_cast<uint32_t>(INFLATE_OUTPUT_LIMIT)) return fail();
      uint64_t want = uint64_t{out->m} + static_cast<uint32_t>(length);
      if (want < uint64_t{produced} + 2) want = uint64_t{produced} + 2;
      if (want > static_cast<uint64_t>(INFLATE_OUTPUT_LIMIT)) want = INFLATE_OUTPUT_LIMIT;
      ks_resize(out, static_cast<uint32_t>(want));
      if (produced + 1 >= out->m) return fail();  // growth failed (logged by ks_resize)
    }
    z->next_out = reinterpret_cast<Bytef *>(out->s + produced);
    z->avail_out = out->m - 1 - produced;
    const int rc = inflate(z, Z_NO_FLUSH);
    produced = out->m - 1 - z->avail_out;
    switch (rc) {
      case Z_STREAM_END:
        finished = true;
        // The stream ended exactly where the body ends.
        if (whole != nullptr) *whole = z->avail_in == 0;
        break;
      case Z_OK:
        // All input used while output space was left over: the stream was
        // cut short, keep what it gave. A full buffer may hide more output.
        finished = z->avail_in == 0 && z->avail_out > 0;
        break;
      case Z_BUF_ERROR:
        // No progress possible; with the input used up that is the end of a
        // stream cut short.
        if (z->avail_in != 0) return fail();
        finished = true;
        break;
      default:
        return fail();
    }
  }
  if (stream.end() != Z_OK) return fail();
  if (out->s != nullptr) {
    out->l = produced;
    out->s[produced] = 0;
  }
  return 0;
}

int http_rewrite_header(const char *source, int source_length, char *destination,
                        int content_length, bool drop_content_encoding,
                        bool drop_transfer_encoding) {
  if (source_length < 0) return -1;
  rewrite_cursor cursor{destination, destination + source_length + REWRITE_HEADER_SLACK,
                        drop_content_encoding, drop_transfer_encoding};
  if (http_walk_header(&cursor, source, source_length, rewrite_start_line, rewrite_field) !=
      HTTP_WALK_OK) {
    return -1;
  }
  char tail[64];
  const int n = snprintf(tail, sizeof tail, "%s: %d\r\n\r\n", "Content-Length", content_length);
  cursor.put(tail, n);
  if (cursor.overflow) return -1;
  return static_cast<int>(cursor.out - destination);
}
