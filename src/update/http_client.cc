#include "update/http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/c_ptr.h"
#include "common/log.h"
#include "common/text.h"
#include "common/url_split.h"
#include "https/ossl_owners.h"
#include "https/tls_config.h"

namespace {

constexpr std::string_view TRANSFER_ENCODING = "transfer-encoding";
constexpr std::string_view CONTENT_LENGTH = "content-length";
constexpr std::string_view LOCATION = "location";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int64_t saturating_step(int64_t value, int base, int digit) {
  if (value > (INT32_MAX - digit) / base) return INT32_MAX;
  return value * base + digit;
}

// A decimal length with trailing blanks allowed; -2 when it is not one.
int64_t read_length(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return -2;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -2;
    value = saturating_step(value, 10, c - '0');
  }
  return value;
}

// Positions in the status line and header grammar.
enum header_position {
  AT_PROTOCOL = 0,
  AT_CODE,
  AT_REASON,
  AT_LINE_START,
  AT_NAME,
  AT_VALUE_START,
  AT_VALUE,
  AT_CONTINUATION,
};

// Positions in a chunk-size line, the line end after chunk data, and the end.
enum chunk_position {
  CHUNK_DIGITS = 0,
  CHUNK_SIZE_LF,
  CHUNK_LAST_CR,
  CHUNK_LAST_LF,
  CHUNK_DATA_BYTES,
  CHUNK_DATA_CR,
  CHUNK_DATA_LF,
};

}  // namespace

const char *response_state_name(int state) {
  static const char *const NAMES[] = {
      "RESPONSE_HEADER",      "RESPONSE_CHUNK_SIZE", "RESPONSE_CHUNK_DATA", "RESPONSE_LENGTH",
      "RESPONSE_UNTIL_CLOSE", "RESPONSE_COMPLETE",   "RESPONSE_ERROR",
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
  if (count == 0 || cb_.on_body == nullptr) return;
  int rc = cb_.on_body(cb_.context, bytes, count);
  if (rc != 0) {
    body_error_ = rc;
    fail();
  }
}

bool http_response_parser::end_header_line() {
  if (name_ == TRANSFER_ENCODING) chunked_ = value_ == "chunked";
  if (name_ == CONTENT_LENGTH && !value_.empty()) {
    remaining_ = read_length(value_);
    if (remaining_ < 0) return false;
  }
  if (cb_.on_header != nullptr) cb_.on_header(cb_.context, name_, value_);
  name_.clear();
  value_.clear();
  return true;
}

void http_response_parser::end_header() {
  if (cb_.on_status != nullptr) cb_.on_status(cb_.context, static_cast<int>(status_));
  sub_state_ = 0;
  if (chunked_) {
    state_ = RESPONSE_CHUNK_SIZE;
    remaining_ = 0;
  } else if (remaining_ == 0) {
    state_ = RESPONSE_COMPLETE;
  } else if (remaining_ > 0) {
    state_ = RESPONSE_LENGTH;
  } else if (remaining_ == -1) {
    state_ = RESPONSE_UNTIL_CLOSE;
  } else {
    fail();
  }
}

// One byte of the status line or the header section. A line ends with "\r\n"
// or a bare "\n": a "\r" is dropped when a "\n" follows it (the caller holds
// it back until the next byte is known). false on a grammar error.
bool http_response_parser::header_byte(char c) {
  if (name_.size() + value_.size() >= HTTP_HEADER_LINE_MAX) return false;
  switch (sub_state_) {
    case AT_PROTOCOL:
      if (c == '\n') return false;
      if (is_blank(c)) sub_state_ = AT_CODE;
      return true;
    case AT_CODE:
      if (c == '\n') return false;
      if (is_blank(c)) {
        if (!have_digit_) return false;
        sub_state_ = AT_REASON;
        return true;
      }
      if (c == ',' || c == ':') return true;
      if (c < '0' || c > '9') return false;
      have_digit_ = true;
      status_ = saturating_step(status_, 10, c - '0');
      return true;
    case AT_REASON:
      if (c == '\n') sub_state_ = AT_LINE_START;
      return true;
    case AT_LINE_START:
      if (c == '\n') {
        end_header();
        return true;
      }
      if (is_blank(c) || c == ',') return false;  // no folding, no blank in a name
      sub_state_ = AT_NAME;
      [[fallthrough]];
    case AT_NAME:
      if (c == ':') {
        sub_state_ = AT_VALUE_START;
        return true;
      }
      if (c == '\n') {  // a line without a colon ends the header section
        name_.clear();
        end_header();
        return true;
      }
      if (is_blank(c) || c == ',') return false;
      name_.push_back(ascii_lower(c));
      return true;
    case AT_VALUE_START:
      if (is_blank(c)) return true;
      if (c == '\n') return false;  // empty values are not accepted
      sub_state_ = AT_VALUE;
      value_.push_back(c);
      return true;
    case AT_VALUE: {
      if (c != '\n') {
        value_.push_back(c);
        return true;
      }
      size_t last = value_.find_last_not_of(" \t");
      if (last != std::string::npos && value_[last] == ',') {
        sub_state_ = AT_CONTINUATION;
        return true;
      }
      sub_state_ = AT_LINE_START;
      return end_header_line();
    }
    case AT_CONTINUATION:
      if (is_blank(c)) return true;
      if (c == '\n') {  // the list ended at an empty line
        if (!end_header_line()) return false;
        end_header();
        return true;
      }
      sub_state_ = AT_VALUE;
      value_.push_back(c);
      return true;
  }
  return false;
}

bool http_response_parser::chunk_size_byte(char c) {
  switch (sub_state_) {
    case CHUNK_DIGITS: {
      if (c == '\r' && have_digit_) {
        sub_state_ = CHUNK_SIZE_LF;
        return true;
      }
      int h = hex_value(c);
      if (h < 0) return false;  // extensions, blanks and bare line feeds included
      have_digit_ = true;
      remaining_ = saturating_step(remaining_, 16, h);
      return true;
    }
    case CHUNK_SIZE_LF:
      if (c != '\n') return false;
      have_digit_ = false;
      if (remaining_ == 0) {
        sub_state_ = CHUNK_LAST_CR;
      } else {
        state_ = RESPONSE_CHUNK_DATA;
        sub_state_ = CHUNK_DATA_BYTES;
      }
      return true;
    case CHUNK_LAST_CR:  // no trailer fields
      if (c != '\r') return false;
      sub_state_ = CHUNK_LAST_LF;
      return true;
    case CHUNK_LAST_LF:
      if (c != '\n') return false;
      state_ = RESPONSE_COMPLETE;
      return true;
  }
  return false;
}

size_t http_response_parser::feed(const char *bytes, size_t count) {
  size_t i = 0;
  while (i < count && state_ != RESPONSE_COMPLETE && state_ != RESPONSE_ERROR) {
    switch (state_) {
      case RESPONSE_HEADER: {
        char c = bytes[i++];
        if (pending_cr_) {
          pending_cr_ = false;
          if (c != '\n' && !header_byte('\r')) {
            fail();
            break;
          }
        }
        if (c == '\r') {
          pending_cr_ = true;
          break;
        }
        if (!header_byte(c)) fail();
        break;
      }
      case RESPONSE_CHUNK_SIZE:
        if (!chunk_size_byte(bytes[i++])) fail();
        break;
      case RESPONSE_CHUNK_DATA:
        if (sub_state_ == CHUNK_DATA_BYTES) {
          size_t take = static_cast<size_t>(std::min<int64_t>(remaining_, count - i));
          deliver(bytes + i, take);
          i += take;
          remaining_ -= static_cast<int64_t>(take);
          if (remaining_ == 0) sub_state_ = CHUNK_DATA_CR;
        } else if (sub_state_ == CHUNK_DATA_CR) {
          if (bytes[i++] != '\r') fail();
          sub_state_ = CHUNK_DATA_LF;
        } else {
          if (bytes[i++] != '\n') fail();
          state_ = state_ == RESPONSE_ERROR ? RESPONSE_ERROR : RESPONSE_CHUNK_SIZE;
          sub_state_ = CHUNK_DIGITS;
        }
        break;
      case RESPONSE_LENGTH: {
        size_t take = static_cast<size_t>(std::min<int64_t>(remaining_, count - i));
        deliver(bytes + i, take);
        i += take;
        remaining_ -= static_cast<int64_t>(take);
        if (remaining_ == 0 && state_ != RESPONSE_ERROR) state_ = RESPONSE_COMPLETE;
        break;
      }
      case RESPONSE_UNTIL_CLOSE:
        deliver(bytes + i, count - i);
        i = count;
        break;
    }
  }
  return i;
}

// ---- connection ----

int http_connect(const char *host, const char *port, int ttl) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr)
    return HTTP_CONNECT_UNKNOWN_HOST;
  int result = HTTP_CONNECT_UNKNOWN_HOST;
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      result = HTTP_CONNECT_SOCKET_FAILED;
      continue;
    }
    if (ttl > 0) setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    timeval timeout{HTTP_IO_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      result = fd;
      break;
    }
    close(fd);
    result = HTTP_CONNECT_REFUSED;
  }
  freeaddrinfo(found);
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
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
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
        n = SSL_write_ex(tls, bytes, count, &done) == 1 ? static_cast<int>(done) : -1;
        ERR_clear_error();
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
    if (SSL_read_ex(tls, bytes, count, &done) == 1) return static_cast<int>(done);
    const int error = SSL_get_error(tls, 0);
    ERR_clear_error();
    return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
};

void on_status(void *context, int code) {
  static_cast<http_client_request *>(context)->status = code;
}

void on_header(void *context, std::string_view name, std::string_view value) {
  auto *request = static_cast<http_client_request *>(context);
  if (name.substr(0, 31) == LOCATION) request->location = value;
  if (http_fetch_info *info = request->info) {
    if (name == "etag") info->etag = value;
    if (name == "last-modified") info->last_modified = value;
    if (name == "content-type") info->content_type = value;
    if (name == "content-encoding") info->content_encoding = value;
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
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  return value.size() == coding.size() &&
         strncasecmp(value.data(), coding.data(), coding.size()) == 0;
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

int http_get(const http_client_options &options, const char *url, std::string *out, int64_t limit) {
  http_client_request request;
  request.options = &options;
  request.url = url;
  request.out = out;
  request.body_limit = limit;
  out->clear();
  return fetch(&request, out);
}

int http_download(const http_client_options &options, const char *url, int fd, int64_t limit) {
  if (fd < 0) return HTTP_FILE_FAILED;
  http_client_request request;
  request.options = &options;
  request.url = url;
  request.download_fd = fd;
  request.body_limit = limit;
  return fetch(&request, nullptr);
}

int http_download_with(const http_client_options &options, const char *url, int fd, int64_t limit,
                       http_fetch_info *info) {
  if (fd < 0) return HTTP_FILE_FAILED;
  http_client_request request;
  request.options = &options;
  request.url = url;
  request.download_fd = fd;
  request.body_limit = limit;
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
