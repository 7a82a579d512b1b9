#include "https/tls_config.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

constexpr unsigned char HTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// "http/1.1" when the client offers it; a client that offers only other
// protocols gets no ALPN answer and may go on without one.
int select_http11(SSL *, const unsigned char **out, unsigned char *out_length,
                  const unsigned char *offered, unsigned int offered_length, void *) {
  unsigned char *chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, HTTP11, sizeof HTTP11, offered, offered_length) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

bool common_setup(SSL_CTX *ctx) {
  constexpr uint64_t options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  SSL_CTX_set_options(ctx, options);
  // Idle sessions give their record buffers back; a write may go out in
  // parts, each retried from wherever the caller's bytes now are.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_security_level(ctx, 2);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, TLS13_SUITES) == 1 &&
         SSL_CTX_set1_groups_list(ctx, TLS_GROUPS) == 1;
}

}  // namespace

ssl_ctx_ptr tls_server_ctx_new() {
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !common_setup(ctx.get())) return {};
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx.get(), TLS_SERVER_SESSIONS_MAX);
  SSL_CTX_set_timeout(ctx.get(), TLS_SESSION_LIFETIME_S);
  static const unsigned char id[] = "quillmere";
  if (SSL_CTX_set_session_id_context(ctx.get(), id, sizeof id - 1) != 1) return {};
  // One ticket per handshake: a browser uses one per connection anyway.
  if (SSL_CTX_set_num_tickets(ctx.get(), 1) != 1) return {};
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_http11, nullptr);
  return ctx;
}

ssl_ctx_ptr tls_client_ctx_new(X509_STORE *roots) {
  if (roots == nullptr) return {};
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !common_setup(ctx.get())) return {};
  SSL_CTX_set1_cert_store(ctx.get(), roots);
  // The handshake itself fails on a chain or a name that does not verify,
  // before any application byte is sent.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_alpn_protos(ctx.get(), HTTP11, sizeof HTTP11) != 0) return {};
  return ctx;
}

int tls_client_set_name(SSL *ssl, const char *name) {
  if (name == nullptr || name[0] == '\0' || strlen(name) > 253) return -1;
  unsigned char address[16];
  if (inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1 ? 0 : -1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, name) != 1) return -1;
  return SSL_set1_host(ssl, name) == 1 ? 0 : -1;
}
