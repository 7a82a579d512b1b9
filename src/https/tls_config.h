// The TLS configurations of the engine's two sides and of the update client.
//
// Client-facing side: TLS 1.2 and 1.3, ECDHE key exchange and AEAD suites
// only, session tickets and a session cache for resumption, ALPN
// "http/1.1" (the only protocol the proxy reads inside TLS).
//
// Towards servers: TLS 1.2 at least and 1.3, ECDHE and AEAD suites only (no
// static RSA, no CBC), ALPN "http/1.1", and the library's full path
// validation against the trusted roots (name constraints, key usage and
// purpose, expiry, the name) at security level 2 (keys of 112 bits'
// strength or more: no RSA-1024, no SHA-1 signatures).
#pragma once

#include "https/ossl_owners.h"

// TLS 1.2 suites offered by both sides, strongest cheap ones first.
inline constexpr const char TLS12_CIPHERS[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
inline constexpr const char TLS13_SUITES[] =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
// Key exchange groups, cheapest first.
inline constexpr const char TLS_GROUPS[] = "X25519:P-256:P-384";
// Client-facing session cache: entries and lifetime (tickets live as long).
inline constexpr long TLS_SERVER_SESSIONS_MAX = 2048;
inline constexpr long TLS_SESSION_LIFETIME_S = 86400;

// Null on a failure (the library's error queue says why).
ssl_ctx_ptr tls_server_ctx_new();
ssl_ctx_ptr tls_client_ctx_new(X509_STORE *roots);
// Names the server for a client SSL: its SNI (not for an IP address) and the
// name the certificate must carry. 0, or -1 when the library refuses it.
[[nodiscard]] int tls_client_set_name(SSL *ssl, const char *name);
// The engine's own hooks on its two contexts (tls.cc): 0 or -1.
[[nodiscard]] int tls_engine_ctx_hooks(SSL_CTX *server, SSL_CTX *client);
