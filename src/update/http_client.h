// A small blocking HTTP/1.1 client over TCP or verified TLS, for the update
// loop: digest files into memory, rule files and program images into files.
// One request per connection ("Connection: close"); redirects are followed by
// the callers http_get and http_download.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunked.h"
#include "http/frame_fields.h"

// Results of the client (statuses are positive).
enum http_client_error {
  HTTP_NO_URL = 0,               // empty URL, or no "://": nothing was sent
  HTTP_FILE_FAILED = -1,         // the download file cannot be used
  HTTP_CONNECT_FAILED = -2,      // resolution, connect, TLS set-up, handshake or verification
  HTTP_SEND_FAILED = -3,         // the request could not be sent
  HTTP_MALFORMED = -4,           // the response broke the grammar
  HTTP_BODY_TOO_LARGE = -5,      // the body passed the caller's bound
  HTTP_WRITE_FAILED = -6,        // the body could not be written to the file
  HTTP_REDIRECT_DOWNGRADE = -7,  // a TLS URL redirected to a plain one
  HTTP_BAD_ENCODING = -8,        // a content coding that was not asked for, or a broken gzip body
  HTTP_TRUNCATED = -9,           // the body ended before its length said (http_download_with)
};

// What http_connect returns when it has no socket to give.
inline constexpr int HTTP_CONNECT_UNKNOWN_HOST = -0x52;
inline constexpr int HTTP_CONNECT_SOCKET_FAILED = -0x42;
inline constexpr int HTTP_CONNECT_REFUSED = -0x44;

// Limits of one exchange.
inline constexpr int HTTP_IO_TIMEOUT_S = 8;           // send and receive time-out per call
inline constexpr int HTTP_EXCHANGE_DEADLINE_S = 300;  // a whole request and response
inline constexpr int HTTP_MAX_REDIRECTS = 10;
inline constexpr size_t HTTP_RECEIVE_BUFFER = 4096;

// The parts of an absolute URL. `host` ends at the first ":" before the path;
// the default port is "443" for https (any case of the scheme), "80" otherwise.
struct url_parts {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;
};
// false for an empty URL or one without "://".
[[nodiscard]] bool url_split(std::string_view url, url_parts *out);

// Response parser states.
enum response_state {
  RESPONSE_HEADER = 0,       // status line and header fields
  RESPONSE_CHUNKED = 1,      // a chunked body, to its last chunk and trailers
  RESPONSE_LENGTH = 2,       // body of a known length
  RESPONSE_UNTIL_CLOSE = 3,  // body that ends with the connection
  RESPONSE_COMPLETE = 4,     // nothing more is read
  RESPONSE_ERROR = 5,        // malformed, or the body was refused
};
const char *response_state_name(int state);

// What the parser reports. Header values come without the blanks around
// them. on_body returns 0 to go on, or a negative code that stops the parser
// in RESPONSE_ERROR (kept in body_error()).
struct response_callbacks {
  void *context = nullptr;
  void (*on_status)(void *context, int code) = nullptr;
  void (*on_header)(void *context, std::string_view name, std::string_view value) = nullptr;
  int (*on_body)(void *context, const char *bytes, size_t count) = nullptr;
};

// An HTTP/1.x response read incrementally: feed it bytes as they arrive, in
// any split. The head is read by the engine's header code (the same line
// checks, field walk and framing rules, and its size limit,
// HTTP_FRAME_HEADER_MAX), a chunked body by its chunk walker; only the
// status line is read strictly here, since the client acts on the code.
class http_response_parser {
 public:
  explicit http_response_parser(const response_callbacks &callbacks) : cb_(callbacks) {}

  // Takes bytes until the state is RESPONSE_COMPLETE or RESPONSE_ERROR;
  // returns how many belonged to the response.
  size_t feed(const char *bytes, size_t count);
  int state() const { return state_; }
  int status() const { return status_; }
  int body_error() const { return body_error_; }
  // Why the head or the body broke the grammar (HTTP_FAULT_BAD_START for a
  // status line not read); HTTP_FAULT_NONE otherwise.
  http_frame_fault fault() const { return fault_; }

 private:
  size_t feed_head(const char *bytes, size_t count);
  void start_body(int64_t content_length, http_body_mode mode);
  size_t feed_body(const char *bytes, size_t count);
  size_t feed_chunks(const char *bytes, size_t count);
  void stop_with_fault(http_frame_fault fault) {
    state_ = RESPONSE_ERROR;
    if (fault_ == HTTP_FAULT_NONE) fault_ = fault;
  }
  void deliver(const char *bytes, size_t count);
  static int note_status_line(void *context, const char *first_token, int first_token_length,
                              const char *rest, int rest_length);
  static int note_field(void *context, const char *name, int name_length, const char *value,
                        int value_length);
  static void take_chunk_data(void *context, std::string_view data);

  response_callbacks cb_;
  int state_ = RESPONSE_HEADER;
  int status_ = 0;
  int64_t remaining_ = 0;  // RESPONSE_LENGTH: body bytes still to come
  int body_error_ = 0;
  http_frame_fault fault_ = HTTP_FAULT_NONE;
  http_frame_fields fields_;
  // The head until its end; then, for a chunked body, the bytes not walked
  // yet (a size line or trailers cut by a read).
  std::string pending_;
  http_chunk_walk chunks_;
};

// Settings that every exchange of one check shares.
struct http_client_options {
  X509_STORE *roots = nullptr;  // TLS peers are verified against these
  const char *headers = "";     // extra lines, each ending "\r\n"
  int ttl = 0;                  // IP TTL of the connection, 0 for the default
};

// What one fetch asks beyond the plain request, and what it learns of the
// final response (header values as sent, the last of each).
struct http_fetch_info {
  std::string request_headers;  // extra request lines, each ending "\r\n"
  bool accept_gzip = false;     // asks for gzip and writes a gzip body inflated
  std::string etag;
  std::string last_modified;
  std::string content_type;
  std::string content_encoding;
};

struct gzip_inflater;

// One request record (on the caller's stack).
struct http_client_request {
  const http_client_options *options = nullptr;
  std::string url;                 // the current attempt; a redirect replaces it
  std::string *out = nullptr;      // receives the body when download_fd is -1
  std::string location;            // the last "location" value of the current response
  int download_fd = -1;            // receives the body
  int status = 0;                  // of the last response, 0 before one was parsed
  int64_t body_limit = INT64_MAX;  // bytes of body accepted over all attempts
  int64_t body_bytes = 0;
  bool body_complete = false;         // the last response's body reached its end
  http_fetch_info *info = nullptr;    // optional
  gzip_inflater *inflater = nullptr;  // of the current response's gzip body, when one came
};

// A connected socket with send and receive time-outs, or a negative
// HTTP_CONNECT_* code.
[[nodiscard]] int http_connect(const char *host, const char *port, int ttl);

// One exchange for request->url: HTTP_NO_URL, a negative error, or a positive
// value when a response was read (its status is request->status).
[[nodiscard]] int http_request(http_client_request *request);

// Fetches `url` into `out` (the body of the last response only). The final
// status, or a negative error. At most `limit` body bytes are accepted.
[[nodiscard]] int http_get(const http_client_options &options, const char *url, std::string *out,
                           int64_t limit);

// Writes the body of the final response to `fd` (redirect bodies are dropped).
// The final status, or a negative error.
[[nodiscard]] int http_download(const http_client_options &options, const char *url, int fd,
                                int64_t limit);

// The same, with the extra request lines of `info` (conditional fetches) and,
// when it accepts gzip, a gzip body inflated into `fd`; `limit` bounds both
// the bytes received and the bytes written. The response's validators and
// codings land in `info`. A body cut short (a time-out, or a close before
// its length or last chunk) is HTTP_TRUNCATED: no digest is there to catch it.
[[nodiscard]] int http_download_with(const http_client_options &options, const char *url, int fd,
                                     int64_t limit, http_fetch_info *info);
