#include "http/setup_page.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/settings.h"
#include "http/header.h"
#include "http/replies.h"

namespace {

constexpr std::string_view SERVICE_AUTHORITY = "://" QM_SERVICE_ADDRESS;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ascii_icontains(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (ascii_iequals(text.substr(i, word.size()), word)) return true;
  return false;
}

// The target after the service address, without its query or fragment.
std::string_view service_path(std::string_view url) {
  const size_t at = url.find(SERVICE_AUTHORITY);
  if (at == std::string_view::npos) return "/";
  std::string_view path = url.substr(at + SERVICE_AUTHORITY.size());
  const size_t end = path.find_first_of("?#");
  if (end != std::string_view::npos) path = path.substr(0, end);
  return path.empty() ? std::string_view("/") : path;
}

// Anything taken from outside (host names, addresses) goes through this
// before it reaches the page.
void html_escape_into(std::string *out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&#39;";
        break;
      default:
        *out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
  }
}

void reply_with(ks_string *out, std::string_view status, std::string_view type,
                std::string_view file_name, std::string_view body) {
  out->clear();
  ks_printf(out,
            "HTTP/1.0 %.*s\r\n"
            "Cache-Control: no-cache\r\n"
            "Content-Type: %.*s\r\n"
            "Content-Length: %d\r\n",
            static_cast<int>(status.size()), status.data(), static_cast<int>(type.size()),
            type.data(), static_cast<int>(body.size()));
  if (!file_name.empty())
    ks_printf(out, "Content-Disposition: attachment; filename=\"%.*s\"\r\n",
              static_cast<int>(file_name.size()), file_name.data());
  ks_append(out, "Connection: close\r\n\r\n");
  ks_append(out, body);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A stable identifier for a profile made from these bytes: installing the
// same CA again replaces the profile instead of adding a second one. FNV-1a
// in two lanes; laid out as an RFC 9562 version 8 (custom) UUID.
std::string profile_uuid(std::string_view bytes, uint64_t lane) {
  uint64_t a = 0xcbf29ce484222325ULL ^ lane;
  uint64_t b = 0x84222325cbf29ce4ULL ^ (lane * 31);
  for (const char c : bytes) {
    a = (a ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    b = (b ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    b ^= b >> 29;
  }
  a = (a & ~0xf000ULL) | 0x8000ULL;              // version 8
  b = (b & ~(0xc0ULL << 56)) | (0x80ULL << 56);  // variant 10
  char text[37];
  snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
           static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
           static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

std::string with_digits(uint64_t n) { return std::to_string(n); }

const char *trust_text(device_trust trust) {
  switch (trust) {
    case DEVICE_TRUST_YES:
      return "trusts this router's certificate: HTTPS filtering works on it.";
    case DEVICE_TRUST_NO:
      return "did not accept this router's certificate on its last filtered HTTPS "
             "connection: install it with the steps below.";
    case DEVICE_TRUST_UNKNOWN:
      break;
  }
  return "has made no filtered HTTPS connection yet, so the proxy cannot tell whether it "
         "trusts this router's certificate.";
}

void host_list(std::string *out, const std::vector<host_count> &hosts) {
  if (hosts.empty()) {
    *out += "<p class=\"quiet\">Nothing blocked today.</p>\n";
    return;
  }
  *out += "<ol class=\"hosts\">\n";
  for (const host_count &h : hosts) {
    *out += "<li><span class=\"host\">";
    html_escape_into(out, h.host);
    *out += "</span> <span class=\"n\">" + with_digits(h.count) + "</span></li>\n";
  }
  *out += "</ol>\n";
}

constexpr std::string_view PAGE_STYLE =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;margin:0;"
    "padding:0 1rem 2rem;line-height:1.45;color:#1d2327;background:#fafafa}"
    "main{max-width:46rem;margin:0 auto}"
    "h1{font-size:1.5rem;margin:1.2rem 0 .4rem}h2{font-size:1.2rem;margin:1.6rem 0 .5rem;"
    "border-bottom:1px solid #ccd;padding-bottom:.2rem}h3{font-size:1rem;margin:1rem 0 .3rem}"
    "ol,ul{padding-left:1.3rem;margin:.3rem 0}li{margin:.15rem 0}"
    "code{background:#eef;padding:0 .2rem;border-radius:3px;word-break:break-all}"
    ".files a{display:inline-block;margin:.25rem .4rem .25rem 0;padding:.45rem .7rem;"
    "background:#1f5fa8;color:#fff;border-radius:4px;text-decoration:none}"
    ".note{background:#fff4d6;border:1px solid #e4c46a;padding:.5rem .7rem;border-radius:4px}"
    ".quiet{color:#666}.steps{display:grid;grid-template-columns:repeat(auto-fit,"
    "minmax(17rem,1fr));gap:0 1.2rem}"
    "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:.25rem .4rem;"
    "border-bottom:1px solid #dde}td.n,th.n{text-align:right}"
    ".hosts .host{word-break:break-all}.hosts .n{color:#555;float:right;margin-left:.5rem}"
    ".cols{display:grid;grid-template-columns:repeat(auto-fit,minmax(15rem,1fr));gap:0 1.2rem}"
    "svg{width:100%;height:auto;background:#fff;border:1px solid #dde}";

}  // namespace

bool http_accepts_html(std::string_view header) {
  struct found {
    bool html = false;
  } result;
  const http_field_fn on_field = [](void *context, const char *name, int name_length,
                                    const char *value, int value_length) -> int {
    if (ascii_iequals(std::string_view(name, static_cast<size_t>(name_length)), "accept") &&
        ascii_icontains(std::string_view(value, static_cast<size_t>(value_length)), "text/html"))
      static_cast<found *>(context)->html = true;
    return 0;
  };
  (void)http_walk_header(&result, header.data(), static_cast<int>(header.size()), nullptr,
                         on_field);
  return result.html;
}

int pem_certificate_der(std::string_view pem, std::string *der) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  der->clear();
  const size_t from = pem.find(begin);
  if (from == std::string_view::npos) return -1;
  const size_t to = pem.find(end, from + begin.size());
  if (to == std::string_view::npos) return -1;
  uint32_t bits = 0;
  int have = 0;
  bool padded = false;
  for (const char c : pem.substr(from + begin.size(), to - from - begin.size())) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0 || padded) {
      der->clear();
      return -1;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      der->push_back(static_cast<char>((bits >> have) & 0xff));
    }
  }
  if (der->empty()) return -1;
  return 0;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string der_common_name(std::string_view der) {
  constexpr std::string_view cn_oid = "\x06\x03\x55\x04\x03";
  const size_t at = der.find(cn_oid);
  if (at == std::string_view::npos || at + cn_oid.size() + 2 > der.size()) return {};
  const size_t tag_at = at + cn_oid.size();
  const auto tag = static_cast<unsigned char>(der[tag_at]);
  // UTF8String, PrintableString, IA5String, T61String; a short length.
  if (tag != 0x0c && tag != 0x13 && tag != 0x16 && tag != 0x14) return {};
  const auto length = static_cast<unsigned char>(der[tag_at + 1]);
  if (length >= 0x80 || tag_at + 2 + length > der.size()) return {};
  return std::string(der.substr(tag_at + 2, length));
}

std::string apple_ca_profile(std::string_view der) {
  const std::string data = base64_encode(der);
  std::string name;
  html_escape_into(&name, der_common_name(der));  // XML needs the same escapes
  if (name.empty()) name = "Quillmere router CA";
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>PayloadContent</key>\n  <array>\n    <dict>\n"
      "      <key>PayloadCertificateFileName</key>\n      <string>quillmere-ca.cer</string>\n"
      "      <key>PayloadContent</key>\n      <data>\n";
  for (size_t at = 0; at < data.size(); at += 64) out += data.substr(at, 64) + "\n";
  out +=
      "      </data>\n"
      "      <key>PayloadDescription</key>\n"
      "      <string>The certificate authority of the ad filter on this network's "
      "router.</string>\n"
      "      <key>PayloadDisplayName</key>\n      <string>" +
      name +
      "</string>\n"
      "      <key>PayloadIdentifier</key>\n      <string>arpa.home.quillmere.setup.ca</string>\n"
      "      <key>PayloadType</key>\n      <string>com.apple.security.root</string>\n"
      "      <key>PayloadUUID</key>\n      <string>" +
      profile_uuid(der, 1) +
      "</string>\n"
      "      <key>PayloadVersion</key>\n      <integer>1</integer>\n"
      "    </dict>\n  </array>\n"
      "  <key>PayloadDescription</key>\n"
      "  <string>Lets this device trust the ad filter's HTTPS certificates.</string>\n"
      "  <key>PayloadDisplayName</key>\n  <string>Quillmere ad filter</string>\n"
      "  <key>PayloadIdentifier</key>\n  <string>arpa.home.quillmere.setup</string>\n"
      "  <key>PayloadRemovalDisallowed</key>\n  <false/>\n"
      "  <key>PayloadType</key>\n  <string>Configuration</string>\n"
      "  <key>PayloadUUID</key>\n  <string>" +
      profile_uuid(der, 2) +
      "</string>\n"
      "  <key>PayloadVersion</key>\n  <integer>1</integer>\n"
      "</dict>\n</plist>\n";
  return out;
}

std::string blocked_chart_svg(const household_view &view) {
  // 24 slots of 20 units; in each, the household's bar and this device's.
  constexpr int left = 36, top = 12, slot = 20, height = 140, width = HOUSEHOLD_HOURS * slot;
  uint64_t peak = 0;
  for (const uint64_t n : view.household.blocked_per_hour) peak = std::max(peak, n);
  for (const uint64_t n : view.device.blocked_per_hour) peak = std::max(peak, n);
  // A round top for the scale: 1, 2 or 5 times a power of ten.
  uint64_t scale = 1;
  while (scale < peak) {
    if (scale * 2 >= peak) {
      scale *= 2;
    } else if (scale * 5 >= peak) {
      scale *= 5;
    } else {
      scale *= 10;
    }
  }
  const auto bar_height = [&](uint64_t n) {
    return static_cast<int>((n * static_cast<uint64_t>(height) + scale - 1) / scale);
  };
  std::string out;
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
         std::to_string(left + width + 8) + " " + std::to_string(top + height + 40) +
         "\" role=\"img\" aria-labelledby=\"chart-title\">\n"
         "<title id=\"chart-title\">Blocked requests per hour, last 24 hours</title>\n";
  for (int step = 0; step <= 2; ++step) {
    const int y = top + height - step * height / 2;
    out += "<line x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" +
           std::to_string(left + width) + "\" y2=\"" + std::to_string(y) +
           "\" stroke=\"#dde\" stroke-width=\"1\"/>\n";
    out += "<text x=\"" + std::to_string(left - 4) + "\" y=\"" + std::to_string(y + 4) +
           "\" font-size=\"11\" text-anchor=\"end\" fill=\"#555\">" +
           std::to_string(scale * static_cast<uint64_t>(step) / 2) + "</text>\n";
  }
  for (int i = 0; i < HOUSEHOLD_HOURS; ++i) {
    const size_t at = static_cast<size_t>(i);
    const int x = left + i * slot;
    const uint64_t all = view.household.blocked_per_hour[at];
    const uint64_t mine = view.device.blocked_per_hour[at];
    const int64_t hour_start = view.hour_start - int64_t{HOUSEHOLD_HOURS - 1 - i} * 3600;
    const time_t t = static_cast<time_t>(hour_start);
    tm local{};
    const int hour =
        localtime_r(&t, &local) ? local.tm_hour : static_cast<int>(hour_start / 3600 % 24);
    out += "<g><title>" + std::to_string(hour) + ":00 household " + std::to_string(all) +
           ", this device " + std::to_string(mine) + "</title>";
    if (all > 0) {
      const int h = bar_height(all);
      out += "<rect x=\"" + std::to_string(x + 2) + "\" y=\"" + std::to_string(top + height - h) +
             "\" width=\"8\" height=\"" + std::to_string(h) + "\" fill=\"#9fbfe0\"/>";
    }
    if (mine > 0) {
      const int h = bar_height(mine);
      out += "<rect x=\"" + std::to_string(x + 10) + "\" y=\"" + std::to_string(top + height - h) +
             "\" width=\"8\" height=\"" + std::to_string(h) + "\" fill=\"#1f5fa8\"/>";
    }
    out += "</g>\n";
    if (i % 6 == 0 || i == HOUSEHOLD_HOURS - 1) {
      char label[8];
      snprintf(label, sizeof label, "%02d:00", hour);
      out += "<text x=\"" + std::to_string(x + slot / 2) + "\" y=\"" +
             std::to_string(top + height + 16) +
             "\" font-size=\"11\" text-anchor=\"middle\" fill=\"#555\">" + label + "</text>\n";
    }
  }
  const int legend_y = top + height + 32;
  out += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(legend_y - 9) +
         "\" width=\"10\" height=\"10\" fill=\"#9fbfe0\"/><text x=\"" + std::to_string(left + 14) +
         "\" y=\"" + std::to_string(legend_y) +
         "\" font-size=\"11\" fill=\"#333\">household</text>\n"
         "<rect x=\"" +
         std::to_string(left + 100) + "\" y=\"" + std::to_string(legend_y - 9) +
         "\" width=\"10\" height=\"10\" fill=\"#1f5fa8\"/><text x=\"" + std::to_string(left + 114) +
         "\" y=\"" + std::to_string(legend_y) +
         "\" font-size=\"11\" fill=\"#333\">this device</text>\n</svg>\n";
  return out;
}

std::string setup_page_html(const household_view &view, bool ca_available,
                            std::string_view ca_name) {
  std::string name;
  html_escape_into(&name, ca_name);
  if (name.empty()) name = "the Quillmere CA";
  std::string out;
  out.reserve(16384);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Quillmere: set up this device</title>\n<style>";
  out += PAGE_STYLE;
  out +=
      "</style>\n</head>\n<body>\n<main>\n"
      "<h1>Ad filtering on this network</h1>\n"
      "<p>This router filters ads and trackers for every device on the network. Plain web "
      "pages need nothing on your side. To filter HTTPS too, a device has to trust the "
      "router's own certificate authority (CA): install it once with the steps below.</p>\n";
  if (!ca_available)
    out +=
        "<p class=\"note\">HTTPS filtering is off on this router: it has no CA yet, so there "
        "is nothing to install. Plain web pages are filtered all the same.</p>\n";

  out += "<h2>This device</h2>\n<p>Address <code>";
  html_escape_into(&out, view.address);
  out += "</code>. This device ";
  out += trust_text(view.trust);
  out += "</p>\n";

  out += "<h2>Install the certificate</h2>\n";
  if (ca_available) {
    out +=
        "<p class=\"files\"><a href=\"/ca.crt\" download>Certificate (quillmere-ca.crt)</a>"
        "<a href=\"/ca.der\" download>Certificate for Windows (quillmere-ca.cer)</a>"
        "<a href=\"/quillmere.mobileconfig\">Profile for iPhone, iPad and Mac</a></p>\n"
        "<p>This router's certificate is named <b>" +
        name + "</b>: that is the name to look for in a device's list of certificates.</p>\n";
  }
  out +=
      "<div class=\"steps\">\n"
      "<section><h3>Android</h3><ol>"
      "<li>Tap <b>Certificate (quillmere-ca.crt)</b>; it goes to Downloads.</li>"
      "<li>Open <b>Settings &gt; Security &gt; More security settings &gt; Encryption &amp; "
      "credentials &gt; Install a certificate &gt; CA certificate</b> (the names vary a little "
      "by maker) and tap <b>Install anyway</b>.</li>"
      "<li>Pick <code>quillmere-ca.crt</code> from Downloads.</li></ol>"
      "<p class=\"quiet\">Browsers use it; many apps accept only the system's own "
      "certificates.</p></section>\n"
      "<section><h3>iPhone and iPad</h3><ol>"
      "<li>In Safari, tap <b>Profile for iPhone, iPad and Mac</b> and allow the download.</li>"
      "<li>Open <b>Settings &gt; General &gt; VPN &amp; Device Management</b>, tap "
      "<b>Quillmere ad filter</b>, then <b>Install</b>.</li>"
      "<li>Open <b>Settings &gt; General &gt; About &gt; Certificate Trust Settings</b> and turn "
      "on full trust for <b>" +
      name +
      "</b>. Without this step HTTPS filtering does "
      "not work.</li></ol></section>\n"
      "<section><h3>macOS</h3><ol>"
      "<li>Download <code>quillmere-ca.crt</code> and open it: Keychain Access adds it.</li>"
      "<li>In Keychain Access, open the certificate, unfold <b>Trust</b> and set <b>When using "
      "this certificate</b> to <b>Always Trust</b>; confirm with your password.</li></ol>"
      "</section>\n"
      "<section><h3>Windows</h3><ol>"
      "<li>Download <code>quillmere-ca.cer</code> and open it; choose <b>Install "
      "Certificate</b>.</li>"
      "<li>Pick <b>Current User</b>, then <b>Place all certificates in the following store</b>: "
      "<b>Trusted Root Certification Authorities</b>. Finish and answer <b>Yes</b> to the "
      "warning.</li></ol></section>\n"
      "<section><h3>Linux</h3><ol>"
      "<li>Download <code>quillmere-ca.crt</code>.</li>"
      "<li>Debian, Ubuntu: <code>sudo cp quillmere-ca.crt /usr/local/share/ca-certificates/ "
      "&amp;&amp; sudo update-ca-certificates</code>. Fedora: <code>sudo cp quillmere-ca.crt "
      "/etc/pki/ca-trust/source/anchors/ &amp;&amp; sudo update-ca-trust</code>.</li>"
      "<li>Chrome and Chromium on Linux keep their own list: <b>Settings &gt; Privacy and "
      "security &gt; Security &gt; Manage certificates &gt; Authorities &gt; Import</b>.</li>"
      "</ol></section>\n"
      "<section><h3>Firefox (its own store, on every system)</h3><ol>"
      "<li>Download <code>quillmere-ca.crt</code>.</li>"
      "<li>Open <b>Settings &gt; Privacy &amp; Security &gt; Certificates &gt; View "
      "Certificates &gt; Authorities &gt; Import</b>, pick the file and tick <b>Trust this CA "
      "to identify websites</b>.</li></ol></section>\n"
      "</div>\n"
      "<h3>Devices that cannot install it</h3>\n"
      "<p>TVs, game consoles and guests' phones: plain web pages are still filtered, and "
      "connections to blocked ad hosts are still refused. HTTPS pages are filtered only on "
      "devices that trust the certificate; on a device without it a filtered HTTPS site can "
      "fail with a certificate warning. Install the certificate, or ask whoever runs the "
      "router to leave that device out.</p>\n";

  out +=
      "<h2>Blocked today</h2>\n<table>\n<tr><th></th><th class=\"n\">This device</th>"
      "<th class=\"n\">Household</th></tr>\n";
  out += "<tr><td>Requests blocked</td><td class=\"n\">" + with_digits(view.device.blocked_today) +
         "</td><td class=\"n\">" + with_digits(view.household.blocked_today) + "</td></tr>\n";
  out += "<tr><td>HTTPS connections refused</td><td class=\"n\">" +
         with_digits(view.device.refused_today) + "</td><td class=\"n\">" +
         with_digits(view.household.refused_today) + "</td></tr>\n</table>\n";
  out += "<h3>Blocked per hour, last 24 hours</h3>\n";
  out += blocked_chart_svg(view);
  out += "<div class=\"cols\">\n<section><h3>Most blocked hosts: this device</h3>\n";
  host_list(&out, view.device.top_hosts);
  out += "</section>\n<section><h3>Most blocked hosts: household</h3>\n";
  host_list(&out, view.household.top_hosts);
  out +=
      "</section>\n</div>\n"
      "<p class=\"quiet\">Counts are kept in the router's memory since its last start, host "
      "names only, and start again at midnight.</p>\n"
      "</main>\n</body>\n</html>\n";
  return out;
}

int service_address_reply(ks_string *out, const service_call &call) {
  const std::string_view path = service_path(call.url);
  if (path == "/") {
    if (!http_accepts_html(call.header)) return ca_cert_reply(out, call.ca_pem);
    std::string der;
    const bool ca = !call.ca_pem.empty() && pem_certificate_der(call.ca_pem, &der) == 0;
    const std::string page =
        setup_page_html(household_view_for(call.client), ca, der_common_name(der));
    reply_with(out, "200 OK", "text/html; charset=utf-8", {}, page);
    return static_cast<int>(out->l);
  }
  const bool pem = path == SETUP_PATH_PEM;
  const bool der = path == SETUP_PATH_DER;
  const bool profile = path == SETUP_PATH_PROFILE;
  if (!pem && !der && !profile) {
    error_script_reply(out);
    return static_cast<int>(out->l);
  }
  std::string der_bytes;
  if (call.ca_pem.empty() || (!pem && pem_certificate_der(call.ca_pem, &der_bytes) != 0))
    return ca_cert_reply(out, {});
  if (pem) {
    reply_with(out, "200 OK", "application/x-x509-ca-cert", "quillmere-ca.crt", call.ca_pem);
  } else if (der) {
    reply_with(out, "200 OK", "application/pkix-cert", "quillmere-ca.cer", der_bytes);
  } else {
    reply_with(out, "200 OK", "application/x-apple-aspen-config", "quillmere.mobileconfig",
               apple_ca_profile(der_bytes));
  }
  return static_cast<int>(out->l);
}

bool service_serves_ca(const service_call &call) {
  if (call.ca_pem.empty()) return false;
  const std::string_view path = service_path(call.url);
  if (path == "/") return !http_accepts_html(call.header);
  return path == SETUP_PATH_PEM || path == SETUP_PATH_DER || path == SETUP_PATH_PROFILE;
}
