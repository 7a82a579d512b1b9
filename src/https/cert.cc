// Generated certificates and their cache.
#include "https/cert.h"

#include <arpa/inet.h>
#include <mbedtls/asn1write.h>
#include <mbedtls/oid.h>
#include <mbedtls/x509_crt.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"
#include "https/engine.h"

namespace {

constexpr const char NOT_BEFORE[] = "20100101000000";
// PEM of one generated certificate: about 1.4 KiB with a short name, under
// 2.2 KiB with the longest name a hello can carry.
constexpr int CERT_PEM_MAX = 4096;
constexpr int SERIAL_BYTES = 16;
constexpr int MAX_NAME = 254;

unsigned now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<unsigned>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// Host-name bytes only: the name goes into the writer's distinguished-name
// text, where a comma or an equals sign would start a new attribute.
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

const cert_entry *cert_cache_get(https_engine *e, const std::string &name) {
  hashmapLock(e->cert_cache.get());
  const auto *entry =
      static_cast<const cert_entry *>(hashmapGet(e->cert_cache.get(), name.c_str()));
  hashmapUnlock(e->cert_cache.get());
  return entry;
}

// Keeps the entry unless the cache is full; returns the entry now cached
// under the name (the given one, or null when it was not kept).
const cert_entry *cert_cache_put(https_engine *e, std::unique_ptr<cert_entry> entry) {
  const cert_entry *kept = nullptr;
  hashmapLock(e->cert_cache.get());
  if (e->cert_cache->size < CERT_CACHE_MAX) {
    cert_entry *raw = entry.get();
    e->entries.push_back(std::move(entry));
    errno = 0;
    if (hashmapPut(e->cert_cache.get(), raw->name.c_str(), raw) != nullptr || errno != ENOMEM)
      kept = raw;
    if (kept == nullptr) e->entries.pop_back();
  }
  hashmapUnlock(e->cert_cache.get());
  return kept;
}

int set_serial(mbedtls_x509write_cert *writer, mbedtls_ctr_drbg_context *drbg) {
  unsigned char bytes[SERIAL_BYTES];
  mpi_owner serial;
  int rc = mbedtls_ctr_drbg_random(drbg, bytes, sizeof bytes);
  // Positive, and with its second bit set always above 2^126.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
  if (rc == 0) rc = mbedtls_mpi_read_binary(serial.get(), bytes, sizeof bytes);
  if (rc == 0) rc = mbedtls_x509write_crt_set_serial(writer, serial.get());
  return rc;
}

// Generates the certificate for `cert_name`; the PEM, or empty with the step
// code in `*code`.
std::string generate(https_engine *e, const std::string &cert_name, int *code) {
  crt_writer_owner writer;
  mbedtls_x509write_cert *w = writer.get();
  const std::string subject = "C=CN, ST=Beijing, L=QM, O=Quillmere inc, CN=" + cert_name;
  const mbedtls_x509_time &end = e->ca_cert.get()->valid_to;
  char not_after[16];
  snprintf(not_after, sizeof not_after, "%04d%02d%02d%02d%02d%02d", end.year, end.mon, end.day,
           end.hour, end.min, end.sec);

  mbedtls_x509write_crt_set_version(w, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(w, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(w, e->base_key.get());
  mbedtls_x509write_crt_set_issuer_key(w, e->ca_key.get());
  in_addr ip{};
  const bool is_ip = inet_pton(AF_INET, cert_name.c_str(), &ip) == 1;
  const unsigned char *ip_bytes = reinterpret_cast<const unsigned char *>(&ip);
  const list_item san =
      is_ip ? list_item{MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7, {ip_bytes, 4}}
            : list_item{
                  MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2,
                  {reinterpret_cast<const unsigned char *>(cert_name.data()), cert_name.size()}};
  static const unsigned char CLIENT_AUTH[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
  static const unsigned char SERVER_AUTH[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
  // Written backwards: serverAuth ends up first.
  const list_item eku[] = {{MBEDTLS_ASN1_OID, CLIENT_AUTH}, {MBEDTLS_ASN1_OID, SERVER_AUTH}};

  if (mbedtls_x509write_crt_set_issuer_name(w, e->issuer.c_str()) != 0)
    *code = -2;
  else if (mbedtls_x509write_crt_set_subject_name(w, subject.c_str()) != 0)
    *code = -3;
  else if (set_serial(w, e->drbg.get()) != 0)
    *code = -4;
  else if (mbedtls_x509write_crt_set_validity(w, NOT_BEFORE, not_after) != 0)
    *code = -5;
  else if (mbedtls_x509write_crt_set_basic_constraints(w, 0, -1) != 0)
    *code = -6;
  else if (mbedtls_x509write_crt_set_authority_key_identifier(w) != 0)
    *code = -8;
  else if (mbedtls_x509write_crt_set_key_usage(
               w, MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_ENCIPHERMENT) != 0)
    *code = -9;
  else if (crt_add_list_extension(
               w,
               {reinterpret_cast<const unsigned char *>(MBEDTLS_OID_SUBJECT_ALT_NAME),
                MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME)},
               {&san, 1}) != 0)
    *code = -11;
  else if (crt_add_list_extension(
               w,
               {reinterpret_cast<const unsigned char *>(MBEDTLS_OID_EXTENDED_KEY_USAGE),
                MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE)},
               eku) != 0)
    *code = -12;
  else {
    unsigned char pem[CERT_PEM_MAX] = {};
    if (mbedtls_x509write_crt_pem(w, pem, sizeof pem - 1, mbedtls_ctr_drbg_random, e->drbg.get()) !=
        0) {
      *code = -20;
      return {};
    }
    std::string text(reinterpret_cast<const char *>(pem));
    *code = static_cast<int>(text.size());
    return text;
  }
  return {};
}

}  // namespace

int crt_add_list_extension(mbedtls_x509write_cert *writer, std::span<const unsigned char> oid,
                           std::span<const list_item> items) {
  unsigned char buffer[2048];
  unsigned char *p = buffer + sizeof buffer;
  size_t length = 0;
  int rc;
  for (const list_item &item : items) {
    size_t one = 0;
    if ((rc = mbedtls_asn1_write_raw_buffer(&p, buffer, item.bytes.data(), item.bytes.size())) < 0)
      return rc;
    one += static_cast<size_t>(rc);
    if ((rc = mbedtls_asn1_write_len(&p, buffer, one)) < 0) return rc;
    one += static_cast<size_t>(rc);
    if ((rc = mbedtls_asn1_write_tag(&p, buffer, item.tag)) < 0) return rc;
    one += static_cast<size_t>(rc);
    length += one;
  }
  if ((rc = mbedtls_asn1_write_len(&p, buffer, length)) < 0) return rc;
  length += static_cast<size_t>(rc);
  if ((rc = mbedtls_asn1_write_tag(&p, buffer, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) <
      0)
    return rc;
  length += static_cast<size_t>(rc);
  return mbedtls_x509write_crt_set_extension(writer, reinterpret_cast<const char *>(oid.data()),
                                             oid.size(), 0, p, length);
}

std::string cert_name_for(std::string_view name) {
  if (name == QM_SERVICE_ADDRESS) return std::string(name);
  const size_t first = name.find('.');
  if (first == std::string_view::npos || name.find('.', first + 1) == std::string_view::npos)
    return std::string(name);
  std::string cert_name = "*";
  cert_name += name.substr(first);
  return cert_name;
}

uint32_t cert_cache_size() {
  https_engine *e = ghttps.load();
  if (e == nullptr) return 0;
  hashmapLock(e->cert_cache.get());
  const uint32_t size = e->cert_cache->size;
  hashmapUnlock(e->cert_cache.get());
  return size;
}

int get_domain_cert(std::string_view name, mbedtls_x509_crt *out, bool cache_only) {
  https_engine *e = ghttps.load();
  if (e == nullptr) return CERT_GENERATION_FAILED;
  const std::string cert_name = cert_name_for(name);
  const std::string requested(name);
  const cert_entry *entry = cert_cache_get(e, cert_name);
  std::string der;
  if (entry == nullptr) {
    if (cache_only) return CERT_NOT_CACHED;
    const unsigned start = now_ms();
    int code = -1;
    std::string generated;
    if (plain_host_name(cert_name)) generated = generate(e, cert_name, &code);
    if (generated.empty()) {
      log_printf(LEVEL_ERROR,
                 "https engine: generate cert failed. len=%d domain=%s cert_domain=%s\n", code,
                 requested.c_str(), cert_name.c_str());
      return CERT_GENERATION_FAILED;
    }
    log_printf(LEVEL_INFO,
               "https engine: generate cert success. len=%d domain=%s cert_domain=%s timespec=%u\n",
               static_cast<int>(generated.size()), requested.c_str(), cert_name.c_str(),
               now_ms() - start);
    // Decoded once here: every handshake with the name parses the DER, not
    // the base64 text.
    crt_owner decoded;
    const int rc = mbedtls_x509_crt_parse(
        decoded.get(), reinterpret_cast<const unsigned char *>(generated.c_str()),
        generated.size() + 1);
    if (rc != 0) {
      log_printf(LEVEL_ERROR,
                 "https engine: mbedtls_x509_crt_parse failed. ret=%d len=%d buff=%s\n", rc,
                 static_cast<int>(generated.size()), generated.c_str());
      return CERT_PARSE_FAILED;
    }
    der.assign(reinterpret_cast<const char *>(decoded.get()->raw.p), decoded.get()->raw.len);
    auto fresh = std::make_unique<cert_entry>();
    fresh->name = cert_name;
    fresh->der = der;
    entry = cert_cache_put(e, std::move(fresh));
  }
  const std::string &kept_der = entry != nullptr ? entry->der : der;
  if (out != nullptr) {
    const int rc = mbedtls_x509_crt_parse_der(
        out, reinterpret_cast<const unsigned char *>(kept_der.data()), kept_der.size());
    if (rc != 0) {
      log_printf(LEVEL_ERROR, "https engine: mbedtls_x509_crt_parse_der failed. ret=%d len=%d\n",
                 rc, static_cast<int>(kept_der.size()));
      return CERT_PARSE_FAILED;
    }
  }
  return CERT_OK;
}
