#include "http/replies.h"

#include <string>

#include "adblock/adblock.h"
#include "common/settings.h"

namespace {

// 1x1 transparent GIF89a with a graphic-control extension.
#define QM_TRANSPARENT_GIF                                                                   \
  "\x47\x49\x46\x38\x39\x61\x01\x00\x01\x00\x00\x00\x00\x21\xf9\x04\x01\x0a\x00\x01\x00\x2c" \
  "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4c\x01\x00\x3b"

constexpr char BLOCKED_IMAGE_REPLY[] =
    "HTTP/1.0 403 Blocked By Quillmere\r\n"
    "Cache-Control: no-cache\r\n"
    "Content-Type: image/gif\r\n"
    "Content-Length: 37\r\n"
    "\r\n" QM_TRANSPARENT_GIF;

constexpr char SCRIPT_REPLY[] =
    "HTTP/1.0 200 OK\r\n"
    "Cache-Control: no-cache\r\n"
    "Content-Type: text/script\r\n"
    "Content-Length: 37\r\n"
    "\r\n"
    ";window.onerror=function(){return!0};";

constexpr char IMAGE_REPLY[] =
    "HTTP/1.0 200 OK\r\n"
    "Cache-Control: no-cache\r\n"
    "Content-Type: image/gif\r\n"
    "Content-Length: 37\r\n"
    "\r\n" QM_TRANSPARENT_GIF;

#undef QM_TRANSPARENT_GIF

// A request the proxy refuses to judge (two Host fields): RFC 9112 asks for
// a 400, and the connection ends after it.
constexpr char BAD_REQUEST_REPLY[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 12\r\n"
    "\r\nBad Request\n";

static_assert(sizeof BLOCKED_IMAGE_REPLY - 1 == REPLY_BLOCKED_IMAGE_LENGTH);
static_assert(sizeof SCRIPT_REPLY - 1 == REPLY_SCRIPT_LENGTH);
static_assert(sizeof IMAGE_REPLY - 1 == REPLY_IMAGE_LENGTH);

// Built once, on first use, with the Content-Length of the configured host.
const std::string &cross_domain_reply() {
  static const std::string reply = [] {
    const std::string body = std::string("<!-- Policy file for xmlsocket://") +
                             QM_CROSS_DOMAIN_HOST +
                             " -->\n"
                             "<cross-domain-policy>\n"
                             "<site-control permitted-cross-domain-policies=\"all\"/>\n"
                             "<allow-access-from domain=\"*\" to-ports=\"*\"/>\n"
                             "<allow-http-request-headers-from domain=\"*\" headers=\"*\"/>\n"
                             "</cross-domain-policy>";
    return "HTTP/1.0 200 OK\r\n"
           "Connection: close\r\n"
           "Content-Type:text/xml\r\n"
           "Content-Length:" +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  return reply;
}

constexpr std::string_view SERVICE_ADDRESS = QM_SERVICE_ADDRESS;
constexpr std::string_view SERVICE_ROOT_TEXT = "://" QM_SERVICE_ADDRESS "/";
// The service root must start within the room "https" leaves before it.
constexpr size_t SERVICE_URL_WINDOW =
    std::string_view("https://").size() + SERVICE_ADDRESS.size() + 1;

constexpr std::string_view NO_CA_BODY =
    "No CA certificate is available: HTTPS filtering is off on this proxy.\n";

}  // namespace

std::string_view canned_reply_bytes(canned_reply_kind kind) {
  switch (kind) {
    case REPLY_BLOCKED_IMAGE:
      return {BLOCKED_IMAGE_REPLY, sizeof BLOCKED_IMAGE_REPLY - 1};
    case REPLY_CROSSDOMAIN:
      return cross_domain_reply();
    case REPLY_SCRIPT:
      return {SCRIPT_REPLY, sizeof SCRIPT_REPLY - 1};
    case REPLY_IMAGE:
      return {IMAGE_REPLY, sizeof IMAGE_REPLY - 1};
    case REPLY_BAD_REQUEST:
      return {BAD_REQUEST_REPLY, sizeof BAD_REQUEST_REPLY - 1};
  }
  return {};
}

int reply_with_close(ks_string *out, std::string_view reply) {
  out->clear();
  constexpr std::string_view close_field = "Connection: close\r\n";
  const size_t header_end = reply.find("\r\n\r\n");
  const size_t line_end = reply.find("\r\n");
  const bool says_close =
      header_end != std::string_view::npos &&
      reply.substr(0, header_end + 2).find(close_field) != std::string_view::npos;
  if (says_close || line_end == std::string_view::npos) {
    ks_append(out, reply);
  } else {
    ks_append(out, reply.substr(0, line_end + 2));
    ks_append(out, close_field);
    ks_append(out, reply.substr(line_end + 2));
  }
  return static_cast<int>(out->l);
}

int ca_cert_reply(ks_string *out, std::string_view ca_text) {
  out->clear();
  if (ca_text.empty()) {
    ks_printf(out,
              "HTTP/1.0 503 Service Unavailable\r\n"
              "Cache-Control: no-cache\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Length: %d\r\n"
              "Connection: close\r\n\r\n%.*s",
              static_cast<int>(NO_CA_BODY.size()), static_cast<int>(NO_CA_BODY.size()),
              NO_CA_BODY.data());
    return static_cast<int>(out->l);
  }
  ks_printf(out,
            "HTTP/1.0 200 OK\r\n"
            "Cache-Control: no-cache\r\n"
            "Content-Type: application/x-x509-ca-cert\r\n"
            "Content-Length: %d\r\n\r\n",
            static_cast<int>(ca_text.size()));
  // Appended, not formatted: the byte count must hold whatever the text holds.
  ks_append(out, ca_text);
  return static_cast<int>(out->l);
}

int error_script_reply(ks_string *out) {
  constexpr std::string_view body = "['error']";
  out->clear();
  ks_printf(out,
            "HTTP/1.0 200 OK\r\n"
            "Cache-Control: no-cache\r\n"
            "Content-Type: application/javascript\r\n"
            "Content-Length: %d\r\n\r\n%.*s",
            static_cast<int>(body.size()), static_cast<int>(body.size()), body.data());
  return 0;
}

int redirect_reply(ks_string *out, std::string_view location) {
  out->clear();
  ks_append(out,
            "HTTP/1.1 302 Moved Temporarily\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "Location: ");
  ks_append(out, location);
  ks_append(out, "\r\n\r\n");
  return static_cast<int>(out->l);
}

const char *service_kind_name(service_kind kind) {
  switch (kind) {
    case SERVICE_NONE:
      return "SERVICE_NONE";
    case SERVICE_ROOT:
      return "SERVICE_ROOT";
    case SERVICE_PATH:
      return "SERVICE_PATH";
  }
  return "SERVICE_UNKNOWN";
}

service_kind service_address_kind(const adblock_request *request) {
  const std::string_view url = request->url.view();
  const size_t at = url.substr(0, SERVICE_URL_WINDOW).find(SERVICE_ROOT_TEXT);
  if (at == std::string_view::npos) return SERVICE_NONE;
  return at + SERVICE_ROOT_TEXT.size() == url.size() ? SERVICE_ROOT : SERVICE_PATH;
}

std::string_view block_reply_at_request(const adblock_request *request) {
  switch (request->file_type) {
    case FILE_TYPE_IMAGE:
      return canned_reply_bytes(REPLY_BLOCKED_IMAGE);
    case FILE_TYPE_SCRIPT:
      return canned_reply_bytes(REPLY_SCRIPT);
    default:
      return canned_reply_bytes(REPLY_IMAGE);
  }
}

std::string_view block_reply_at_response(const adblock_request *request) {
  if ((request->flags & TYPE_IMAGE) != 0) return canned_reply_bytes(REPLY_BLOCKED_IMAGE);
  if ((request->flags & TYPE_SCRIPT) != 0) return canned_reply_bytes(REPLY_SCRIPT);
  return canned_reply_bytes(REPLY_IMAGE);
}
