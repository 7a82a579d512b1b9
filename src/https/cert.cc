// Generated certificates and their cache.
#include "https/cert.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/settings.h"
#include "https/engine.h"

namespace {

// Not-before of every generated certificate (UTC): well before any clock a
// device may have.
constexpr time_t NOT_BEFORE = 1262304000;  // 2010-01-01 00:00:00
constexpr int SERIAL_BYTES = 16;
constexpr int MAX_NAME = 254;

std::atomic<int> generation_delay_ms{0};
std::atomic<unsigned> generations{0};

unsigned now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<unsigned>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// Host-name bytes only: the name goes into the configuration text of the
// alternative-name extension, where a comma would start another entry.
bool plain_host_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || (c == '*' && i == 0);
    if (!ok) return false;
  }
  return true;
}

bool is_ipv4(std::string_view name) {
  in_addr ip{};
  return inet_pton(AF_INET, std::string(name).c_str(), &ip) == 1;
}

x509_ptr cert_cache_get(https_engine *e, const std::string &name) {
  std::lock_guard<std::mutex> hold(e->certs.lock);
  const auto found = e->certs.by_name.find(name);
  if (found == e->certs.by_name.end()) return {};
  // Used now: to the front.
  e->certs.order.splice(e->certs.order.begin(), e->certs.order, found->second.use);
  return x509_share(found->second.cert.get());
}

// Keeps the certificate, the least recently used one going when the cache
// is full. When the name is there already (another thread made it
// meanwhile), the one cached stays and is returned.
x509_ptr cert_cache_put(https_engine *e, const std::string &name, x509_ptr cert) {
  std::lock_guard<std::mutex> hold(e->certs.lock);
  auto &c = e->certs;
  if (const auto found = c.by_name.find(name); found != c.by_name.end())
    return x509_share(found->second.cert.get());
  while (!c.order.empty() && c.by_name.size() >= CERT_CACHE_MAX) {
    c.by_name.erase(c.order.back());
    c.order.pop_back();
  }
  c.order.push_front(name);
  X509 *raw = cert.get();
  c.by_name.emplace(name, cert_cache::entry{std::move(cert), c.order.begin()});
  return x509_share(raw);
}

bool set_serial(X509 *x) {
  unsigned char bytes[SERIAL_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Positive, and with its second bit set always above 2^126.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
  bignum_ptr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) return false;
  return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

bool add_extension(X509 *x, X509V3_CTX *ctx, int nid, const std::string &value) {
  x509_extension_ptr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

// Generates the certificate for `cert_name`; null with the step's code in
// `*code`.
x509_ptr generate(https_engine *e, const std::string &cert_name, int *code) {
  x509_ptr x(X509_new());
  if (!x) {
    *code = -1;
    return {};
  }
  X509 *ca = e->ca_cert.get();
  const bool ec = EVP_PKEY_is_a(e->base_key.get(), "EC") == 1;
  x509_name_ptr subject(X509_NAME_new());
  const auto add = [&](const char *field, const std::string &value) {
    return X509_NAME_add_entry_by_txt(subject.get(), field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char *>(value.c_str()), -1,
                                      -1, 0) == 1;
  };
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca, x.get(), nullptr, nullptr, 0);
  const std::string san = (is_ipv4(cert_name) ? "IP:" : "DNS:") + cert_name;
  if (X509_set_version(x.get(), X509_VERSION_3) != 1)
    *code = -2;
  else if (!subject || !add("C", "CN") || !add("ST", "Beijing") || !add("L", "QM") ||
           !add("O", "Quillmere inc") || !add("CN", cert_name) ||
           X509_set_subject_name(x.get(), subject.get()) != 1)
    *code = -3;
  // The issuer is the CA file's subject, whatever it says.
  else if (X509_set_issuer_name(x.get(), X509_get_subject_name(ca)) != 1)
    *code = -3;
  else if (!set_serial(x.get()))
    *code = -4;
  else if (ASN1_TIME_set(X509_getm_notBefore(x.get()), NOT_BEFORE) == nullptr ||
           X509_set1_notAfter(x.get(), X509_get0_notAfter(ca)) != 1)
    *code = -5;
  else if (X509_set_pubkey(x.get(), e->base_key.get()) != 1)
    *code = -7;
  else if (!add_extension(x.get(), &ctx, NID_basic_constraints, "CA:FALSE"))
    *code = -6;
  else if (!add_extension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always"))
    *code = -8;
  // An ECDSA key only signs; an RSA key may also be used for key transport.
  else if (!add_extension(
               x.get(), &ctx, NID_key_usage,
               ec ? "critical,digitalSignature" : "critical,digitalSignature,keyEncipherment"))
    *code = -9;
  else if (!add_extension(x.get(), &ctx, NID_subject_alt_name, san))
    *code = -11;
  else if (!add_extension(x.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth"))
    *code = -12;
  else if (X509_sign(x.get(), e->ca_key.get(), EVP_sha256()) <= 0)
    *code = -20;
  else
    return x;
  ERR_clear_error();
  return {};
}

}  // namespace

void cert_queue_set_delay_for_tests(int milliseconds) { generation_delay_ms.store(milliseconds); }
unsigned cert_generations() { return generations.load(); }

std::string cert_name_for(std::string_view name) {
  if (name == QM_SERVICE_ADDRESS || is_ipv4(name)) return std::string(name);
  const size_t first = name.find('.');
  if (first == std::string_view::npos || first + 1 >= name.size()) return std::string(name);
  const std::string_view parent = name.substr(first + 1);
  const https_engine *e = ghttps.load();
  const public_suffix_list &suffixes =
      e != nullptr && e->suffixes ? *e->suffixes : public_suffixes_builtin();
  // "*.co.uk" would cover every name registered under it: browsers refuse it.
  if (suffixes.is_public_suffix(parent)) return std::string(name);
  std::string cert_name = "*.";
  cert_name += parent;
  return cert_name;
}

uint32_t cert_cache_size() {
  https_engine *e = ghttps.load();
  if (e == nullptr) return 0;
  std::lock_guard<std::mutex> hold(e->certs.lock);
  return static_cast<uint32_t>(e->certs.by_name.size());
}

int get_domain_cert(std::string_view name, x509_ptr *out, bool cache_only) {
  https_engine *e = ghttps.load();
  if (e == nullptr) return CERT_GENERATION_FAILED;
  const std::string cert_name = cert_name_for(name);
  const std::string requested(name);
  x509_ptr cert = cert_cache_get(e, cert_name);
  if (!cert) {
    if (cache_only) return CERT_NOT_CACHED;
    const unsigned start = now_ms();
    if (const int delay = generation_delay_ms.load(); delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    int code = -1;
    x509_ptr generated;
    if (plain_host_name(cert_name)) generated = generate(e, cert_name, &code);
    if (!generated) {
      log_printf(LEVEL_ERROR,
                 "https engine: generate cert failed. len=%d domain=%s cert_domain=%s\n", code,
                 requested.c_str(), cert_name.c_str());
      return CERT_GENERATION_FAILED;
    }
    generations.fetch_add(1);
    log_printf(LEVEL_INFO,
               "https engine: generate cert success. len=%d domain=%s cert_domain=%s timespec=%u\n",
               i2d_X509(generated.get(), nullptr), requested.c_str(), cert_name.c_str(),
               now_ms() - start);
    cert = cert_cache_put(e, cert_name, std::move(generated));
    if (!cert) return CERT_PARSE_FAILED;
  }
  if (out != nullptr) *out = std::move(cert);
  return CERT_OK;
}
