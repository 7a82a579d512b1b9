#include "update/http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/c_ptr.h"
#include "common/log.h"
#include "common/text.h"
#include "common/url_split.h"
#include "http/framing.h"
#include "http/header.h"
#include "https/ossl_owners.h"
#include "https/tls_config.h"
#include "https/tls_result.h"

namespace {

// The chunked framing of a response to the client: the engine's limits for
// a size line and the trailers, trailer lines as field lines, data handed
// on as it comes (a body is written out through the receive buffer).
constexpr http_chunk_rules CLIENT_CHUNKS = {
    .size_line_max = HTTP_FRAME_CHUNK_LINE_MAX,
    .trailer_line_max = HTTP_FRAME_TRAILERS_MAX,
    .trailers_max = HTTP_FRAME_TRAILERS_MAX,
    .strict_trailers = true,
    .data_in_pieces = true,
};

}  // namespace

const char *response_state_name(int state) {
  static const char *const NAMES[] = {
      "RESPONSE_HEADER",      "RESPONSE_CHUNKED",  "RESPONSE_LENGTH",
      "RESPONSE_UNTIL_CLOSE", "RESPONSE_COMPLETE", "RESPONSE_ERROR",
  };
  if (state < 0 || state > RESPONSE_ERROR) return "RESPONSE_UNKNOWN";
  return NAMES[state];
}

bool url_split(std::string_view url, url_parts *out) {
  if (url.empty()) return false;
  const url_view parts = url_split_view(url);
  if (!parts.has_scheme) return false;
  out->tls = equal_nocase(parts.scheme, "https");
  out->path = parts.path.empty() ? "/" : std::string(parts.path);
  const std::string_view authority = parts.authority;
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) {
    out->host = std::string(authority);
    out->port = out->tls ? "443" : "80";
  } else {
    out->host = std::string(authority.substr(0, colon));
    out->port = std::string(authority.substr(colon + 1));
  }
  return true;
}

// ---- response parser ----

void http_response_parser::deliver(const char *bytes, size_t count) {
  if (count == 0 || cb_.on_body == nullptr || body_error_ != 0) return;
  const int rc = cb_.on_body(cb_.context, bytes, count);
  if (rc != 0) body_error_ = rc;
}

int http_response_parser::note_status_line(void *context, const char *first_token,
                                           int first_token_length, const char *rest,
                                           int rest_length) {
  auto *parser = static_cast<http_response_parser *>(context);
  const int code =
      http_status_code(std::string_view(first_token, static_cast<size_t>(first_token_length)),
                       std::string_view(rest, static_cast<size_t>(rest_length)));
  if (code < 0) return 1;
  parser->status_ = code;
  return 0;
}

int http_response_parser::note_field(void *context, const char *name, int name_length,
                                     const char *value, int value_length) {
  auto *parser = static_cast<http_response_parser *>(context);
  const std::string_view field_name(name, static_cast<size_t>(name_length));
  const std::string_view field_value(value, static_cast<size_t>(value_length));
  if (!http_frame_note_field(&parser->fields_, field_name, field_value)) return 1;
  if (parser->cb_.on_header != nullptr)
    parser->cb_.on_header(parser->cb_.context, field_name, trim_blanks(field_value));
  return 0;
}

void http_response_parser::take_chunk_data(void *context, std::string_view data) {
  static_cast<http_response_parser *>(context)->deliver(data.data(), data.size());
}

size_t http_response_parser::feed_head(const char *bytes, size_t count) {
  const size_t before = pending_.size();
  pending_.append(bytes, count);
  // Bare line feeds, NULs and a head past the limit, whatever the split.
  if (const http_frame_fault fault = http_check_partial_header(pending_, false);
      fault != HTTP_FAULT_NONE) {
    stop_with_fault(fault);
    return count;
  }
  const size_t end = pending_.find("\r\n\r\n");
  if (end == std::string::npos) return count;
  const size_t head_length = end + 4;
  const http_walk_result walk = http_walk_header(
      this, pending_.data(), static_cast<int>(head_length), note_status_line, note_field);
  if (walk != HTTP_WALK_OK) {
    stop_with_fault(fields_.fault != HTTP_FAULT_NONE ? fields_.fault
                    : walk == HTTP_WALK_BAD_FIELD    ? HTTP_FAULT_BAD_FIELD
                                                     : HTTP_FAULT_BAD_START);
    return count;
  }
  http_body_mode mode = HTTP_BODY_NONE;
  int64_t content_length = 0;
  if (const http_frame_fault fault = http_frame_result(fields_, &mode, &content_length, nullptr);
      fault != HTTP_FAULT_NONE) {
    stop_with_fault(fault);
    return count;
  }
  if (cb_.on_status != nullptr) cb_.on_status(cb_.context, status_);
  start_body(content_length, mode);
  // What came after the head is the body's beginning.
  const std::string body = pending_.substr(head_length);
  pending_.clear();
  const size_t head_part = head_length - before;
  return head_part + feed_body(body.data(), body.size());
}

// RFC 9112, section 6.3: 1xx, 204 and 304 responses have no body; without
// a length or a coding, a response's body ends with the connection.
void http_response_parser::start_body(int64_t content_length, http_body_mode mode) {
  if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304) {
    state_ = RESPONSE_COMPLETE;
    return;
  }
  switch (mode) {
    case HTTP_BODY_CHUNKED:
      state_ = RESPONSE_CHUNKED;
      chunks_ = http_chunk_walk{};
      return;
    case HTTP_BODY_LENGTH:
      remaining_ = content_length;
      state_ = remaining_ == 0 ? RESPONSE_COMPLETE : RESPONSE_LENGTH;
      return;
    case HTTP_BODY_NONE:
      state_ = RESPONSE_UNTIL_CLOSE;
      return;
  }
}

size_t http_response_parser::feed_chunks(const char *bytes, size_t count) {
  const size_t before = pending_.size();
  pending_.append(bytes, count);
  const http_chunk_status step =
      http_chunk_step(&chunks_, pending_, CLIENT_CHUNKS, take_chunk_data, this);
  const size_t walked = static_cast<size_t>(chunks_.scan);
  if (body_error_ != 0) {
    state_ = RESPONSE_ERROR;
    return count;
  }
  switch (step) {
    case HTTP_CHUNK_AGAIN:
      // The walked bytes are not read again: only a cut line stays.
      pending_.erase(0, walked);
      chunks_.scan = 0;
      return count;
    case HTTP_CHUNK_BAD:
      stop_with_fault(HTTP_FAULT_BAD_CHUNK);
      return count;
    case HTTP_CHUNK_DONE:
      break;
  }
  state_ = RESPONSE_COMPLETE;
  pending_.clear();
  return walked - before;
}

size_t http_response_parser::feed_body(const char *bytes, size_t count) {
  switch (state_) {
    case RESPONSE_CHUNKED:
      return count == 0 ? 0 : feed_chunks(bytes, count);
    case RESPONSE_LENGTH: {
      const size_t take = static_cast<size_t>(std::min<int64_t>(remaining_, count));
      deliver(bytes, take);
      remaining_ -= static_cast<int64_t>(take);
      if (body_error_ != 0) {
        state_ = RESPONSE_ERROR;
      } else if (remaining_ == 0) {
        state_ = RESPONSE_COMPLETE;
      }
      return take;
    }
    case RESPONSE_UNTIL_CLOSE:
      deliver(bytes, count);
      if (body_error_ != 0) state_ = RESPONSE_ERROR;
      return count;
    default:
      return 0;
  }
}

size_t http_response_parser::feed(const char *bytes, size_t count) {
  if (state_ == RESPONSE_HEADER) return feed_head(bytes, count);
  return feed_body(bytes, count);
}

// ---- connection ----

namespace {
using addrinfo_ptr = c_ptr<addrinfo, freeaddrinfo>;
}  // namespace

int http_connect(const char *host, const char *port, int ttl) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *answer = nullptr;
  const int resolved = getaddrinfo(host, port, &hints, &answer);
  const addrinfo_ptr found(resolved == 0 ? answer : nullptr);
  if (!found) return HTTP_CONNECT_UNKNOWN_HOST;
  int result = HTTP_CONNECT_UNKNOWN_HOST;
  for (const addrinfo *a = found.get(); a != nullptr; a = a->ai_next) {
    unique_fd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      result = HTTP_CONNECT_SOCKET_FAILED;
      continue;
    }
    if (ttl > 0) setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    timeval timeout{HTTP_IO_TIMEOUT_S, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd.release();
    result = HTTP_CONNECT_REFUSED;
  }
  return result;
}

namespace {

int plain_send(int fd, const char *bytes, size_t count) {
  for (;;) {
    ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    return -1;
  }
}

int plain_recv(int fd, char *bytes, size_t count) {
  for (;;) {
    ssize_t n = recv(fd, bytes, count, 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    return -1;
  }
}

// The TLS objects of one connection.
struct tls_session {
  ssl_ctx_ptr ctx;
  ssl_ptr ssl;
};

// Handshake with the server, verified against the roots and the host name.
// The socket is blocking with time-outs: a time-out (the library's "want
// read" or "want write" on such a socket) is a failure, never retried, so
// that a silent server cannot hold the loop forever.
int tls_start(tls_session *tls, int fd, X509_STORE *roots, const char *host) {
  if (roots == nullptr) return -1;
  tls->ctx = tls_client_ctx_new(roots);
  if (!tls->ctx) return -1;
  tls->ssl.reset(SSL_new(tls->ctx.get()));
  if (!tls->ssl || SSL_set_fd(tls->ssl.get(), fd) != 1 ||
      tls_client_set_name(tls->ssl.get(), host) != 0) {
    ERR_clear_error();
    return -1;
  }
  const int rc = SSL_connect(tls->ssl.get());
  if (rc != 1) {
    const long verify = SSL_get_verify_result(tls->ssl.get());
    unsigned long code = 0;
    (void)tls_result(tls->ssl.get(), rc, &code);
    log_printf(LEVEL_WARNING, "update: TLS handshake with %s failed: %s\n", host,
               verify != X509_V_OK ? X509_verify_cert_error_string(verify)
               : code != 0         ? ERR_reason_error_string(code)
                                   : "the connection ended");
    return -1;
  }
  // Required, not optional: the handshake itself fails on a bad chain or
  // name, before any request byte is sent. Checked again here.
  if (SSL_get_verify_result(tls->ssl.get()) != X509_V_OK ||
      SSL_get0_peer_certificate(tls->ssl.get()) == nullptr)
    return -1;
  return 0;
}

// One connection, plain or TLS.
struct connection {
  unique_fd socket;
  SSL *tls = nullptr;

  int send_all(const char *bytes, size_t count) {
    while (count > 0) {
      size_t done = 0;
      int n;
      if (tls != nullptr) {
        // Any failure ends the request: on a blocking socket with time-outs,
        // "again" is a time-out too.
        const int rc = SSL_write_ex(tls, bytes, count, &done);
        n = rc == 1 ? static_cast<int>(done) : -1;
        if (rc != 1) (void)tls_result(tls, rc);
      } else {
        n = plain_send(socket.get(), bytes, count);
      }
      if (n <= 0) return -1;
      bytes += n;
      count -= static_cast<size_t>(n);
    }
    return 0;
  }

  // Bytes received, 0 at the end of the stream, -1 on an error or time-out.
  int receive(char *bytes, size_t count) {
    if (tls == nullptr) return plain_recv(socket.get(), bytes, count);
    size_t done = 0;
    const int rc = SSL_read_ex(tls, bytes, count, &done);
    if (rc == 1) return static_cast<int>(done);
    // Only a close-notify ends the stream: an end without one (or a
    // time-out) may have cut the body short.
    return tls_result(tls, rc) == TLS_RESULT_CLOSED ? 0 : -1;
  }
};

void on_status(void *context, int code) {
  static_cast<http_client_request *>(context)->status = code;
}

void on_header(void *context, std::string_view name, std::string_view value) {
  auto *request = static_cast<http_client_request *>(context);
  if (equal_nocase(name, "location")) request->location = value;
  if (http_fetch_info *info = request->info) {
    if (equal_nocase(name, "etag")) info->etag = value;
    if (equal_nocase(name, "last-modified")) info->last_modified = value;
    if (equal_nocase(name, "content-type")) info->content_type = value;
    if (equal_nocase(name, "content-encoding")) info->content_encoding = value;
  }
}

bool is_redirect(int status) { return status == 301 || status == 302; }

int write_all(int fd, const char *bytes, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HTTP_WRITE_FAILED;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return 0;
}

bool is_coding(std::string_view value, std::string_view coding) {
  return equal_nocase(trim_blanks(value), coding);
}

}  // namespace

// A gzip body on its way into the download file.
struct gzip_inflater {
  gzip_inflater() {
    ok = inflateInit2(&z, 15 + 16) == Z_OK;  // gzip wrapper only
  }
  ~gzip_inflater() {
    if (ok) inflateEnd(&z);
  }
  gzip_inflater(const gzip_inflater &) = delete;
  gzip_inflater &operator=(const gzip_inflater &) = delete;

  z_stream z{};
  bool ok = false;
  bool ended = false;  // the stream's end was seen
  int64_t written = 0;
};

namespace {

// Inflates `count` bytes into the download file, bounded by the body limit.
int inflate_into(http_client_request *request, const char *bytes, size_t count) {
  gzip_inflater *g = request->inflater;
  if (!g->ok) return HTTP_BAD_ENCODING;
  if (g->ended) return count == 0 ? 0 : HTTP_BAD_ENCODING;  // bytes after the stream
  g->z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
  g->z.avail_in = static_cast<uInt>(count);
  unsigned char out[16384];
  while (g->z.avail_in > 0 && !g->ended) {
    g->z.next_out = out;
    g->z.avail_out = sizeof out;
    const int rc = inflate(&g->z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return HTTP_BAD_ENCODING;
    const size_t made = sizeof out - g->z.avail_out;
    if (static_cast<int64_t>(made) > request->body_limit - g->written) return HTTP_BODY_TOO_LARGE;
    g->written += static_cast<int64_t>(made);
    if (int w = write_all(request->download_fd, reinterpret_cast<const char *>(out), made); w != 0)
      return w;
    if (rc == Z_STREAM_END) g->ended = true;
    if (rc == Z_BUF_ERROR && made == 0) break;
  }
  if (g->ended && g->z.avail_in > 0) return HTTP_BAD_ENCODING;
  return 0;
}

int on_body(void *context, const char *bytes, size_t count) {
  auto *request = static_cast<http_client_request *>(context);
  if (is_redirect(request->status)) return 0;
  if (static_cast<int64_t>(count) > request->body_limit - request->body_bytes)
    return HTTP_BODY_TOO_LARGE;
  request->body_bytes += static_cast<int64_t>(count);
  if (request->download_fd >= 0) {
    if (const http_fetch_info *info = request->info; info != nullptr) {
      const std::string &coding = info->content_encoding;
      if (info->accept_gzip && is_coding(coding, "gzip")) {
        if (request->inflater == nullptr) return HTTP_BAD_ENCODING;
        return inflate_into(request, bytes, count);
      }
      // Only what was asked for is taken: a body in another coding would be
      // written as it came and read as rules.
      if (!coding.empty() && !is_coding(coding, "identity")) return HTTP_BAD_ENCODING;
    }
    return write_all(request->download_fd, bytes, count);
  }
  if (request->out != nullptr) request->out->append(bytes, count);
  return 0;
}

}  // namespace

int http_request(http_client_request *request) {
  url_parts url;
  if (!url_split(request->url, &url)) return HTTP_NO_URL;
  request->location.clear();
  if (http_fetch_info *info = request->info) {
    info->etag.clear();
    info->last_modified.clear();
    info->content_type.clear();
    info->content_encoding.clear();
  }

  connection conn;
  int fd = http_connect(url.host.c_str(), url.port.c_str(), request->options->ttl);
  if (fd < 0) return HTTP_CONNECT_FAILED;
  conn.socket.reset(fd);
  tls_session tls;
  if (url.tls) {
    if (tls_start(&tls, fd, request->options->roots, url.host.c_str()) != 0)
      return HTTP_CONNECT_FAILED;
    conn.tls = tls.ssl.get();
  }

  std::string head = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host +
                     "\r\nContent-Length: 0\r\n" + request->options->headers;
  if (const http_fetch_info *info = request->info) {
    head += info->request_headers;
    if (info->accept_gzip) head += "Accept-Encoding: gzip\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (conn.send_all(head.data(), head.size()) != 0) return HTTP_SEND_FAILED;

  response_callbacks callbacks;
  callbacks.context = request;
  callbacks.on_status = on_status;
  callbacks.on_header = on_header;
  callbacks.on_body = on_body;
  http_response_parser parser(callbacks);
  const time_t deadline = time(nullptr) + HTTP_EXCHANGE_DEADLINE_S;
  char buffer[HTTP_RECEIVE_BUFFER];
  bool closed = false;
  while (parser.state() != RESPONSE_COMPLETE && parser.state() != RESPONSE_ERROR) {
    // A time-out, an error or the end of the stream ends the exchange with
    // what was parsed so far; a truncated body is caught by its digest.
    int n = conn.receive(buffer, sizeof buffer);
    closed = n == 0;
    if (n <= 0) break;
    parser.feed(buffer, static_cast<size_t>(n));
    if (time(nullptr) > deadline) break;
  }
  if (url.tls) {
    (void)SSL_shutdown(tls.ssl.get());
    ERR_clear_error();
  }
  request->body_complete =
      parser.state() == RESPONSE_COMPLETE || (parser.state() == RESPONSE_UNTIL_CLOSE && closed);
  if (parser.body_error() != 0) return parser.body_error();
  if (parser.state() == RESPONSE_ERROR) return HTTP_MALFORMED;
  // A connection that closed before a status line carried no response.
  if (request->status == 0 && parser.state() == RESPONSE_HEADER) return HTTP_MALFORMED;
  return 1;
}

namespace {

// The request, then each redirect while the status is 301 or 302 with a
// location, at most HTTP_MAX_REDIRECTS times. A TLS URL is never followed to a
// plain one: the digest and the body would then come unverified.
int fetch(http_client_request *request, std::string *out) {
  int rc = http_request(request);
  for (int redirects = 0; rc > 0 && is_redirect(request->status) && !request->location.empty() &&
                          redirects < HTTP_MAX_REDIRECTS;
       ++redirects) {
    url_parts from, to;
    bool from_tls = url_split(request->url, &from) && from.tls;
    bool to_tls = url_split(request->location, &to) && to.tls;
    if (from_tls && !to_tls) {
      log_printf(LEVEL_WARNING, "update: redirect from %s to %s refused\n", request->url.c_str(),
                 request->location.c_str());
      return HTTP_REDIRECT_DOWNGRADE;
    }
    request->url = request->location;
    request->status = 0;
    if (out != nullptr) out->clear();
    rc = http_request(request);
  }
  return rc < 0 ? rc : request->status;
}

}  // namespace

namespace {

// A request for `url` whose body, at most `limit` bytes, goes to `out` or,
// when that is null, to `fd`.
http_client_request new_request(const http_client_options &options, const char *url,
                                std::string *out, int fd, int64_t limit) {
  http_client_request request;
  request.options = &options;
  request.url = url;
  request.out = out;
  request.download_fd = fd;
  request.body_limit = limit;
  return request;
}

}  // namespace

int http_get(const http_client_options &options, const char *url, std::string *out, int64_t limit) {
  http_client_request request = new_request(options, url, out, -1, limit);
  out->clear();
  return fetch(&request, out);
}

int http_download(const http_client_options &options, const char *url, int fd, int64_t limit) {
  if (fd < 0) return HTTP_FILE_FAILED;
  http_client_request request = new_request(options, url, nullptr, fd, limit);
  return fetch(&request, nullptr);
}

int http_download_with(const http_client_options &options, const char *url, int fd, int64_t limit,
                       http_fetch_info *info) {
  if (fd < 0) return HTTP_FILE_FAILED;
  http_client_request request = new_request(options, url, nullptr, fd, limit);
  request.info = info;
  // Redirect bodies are dropped, so one inflater serves the final response.
  std::unique_ptr<gzip_inflater> inflater;
  if (info != nullptr && info->accept_gzip) {
    inflater = std::make_unique<gzip_inflater>();
    request.inflater = inflater.get();
  }
  const int rc = fetch(&request, nullptr);
  if (rc == 200 && !request.body_complete) return HTTP_TRUNCATED;
  // A gzip body that stopped before its end is a body cut short.
  if (rc == 200 && inflater != nullptr && info != nullptr &&
      is_coding(info->content_encoding, "gzip") && !inflater->ended)
    return HTTP_BAD_ENCODING;
  return rc;
}
