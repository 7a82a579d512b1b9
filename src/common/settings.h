// Build settings. Each can be overridden at configure time with
// -DCMAKE_CXX_FLAGS=-D<NAME>=<value>; the defaults are this project's own.
#pragma once

#include <cstdint>

// The proxy's own service address: a literal from a range reserved for
// benchmarking (RFC 2544), so no real server can answer on it. Browsing to it
// over plain HTTP downloads the local CA certificate.
#ifndef QM_SERVICE_ADDRESS
#define QM_SERVICE_ADDRESS "198.18.0.1"
#endif

// Pass phrase of the CA key and of the base key ("private/ca.key.pem",
// "private/base.key.pem"). quillmere-ca enciphers the keys it makes with it
// and the HTTPS engine reads them with it; an installation that wants its
// own builds both with another value.
#ifndef QM_KEY_PASS
#define QM_KEY_PASS "quillmere"
#endif

// A fixed common name for a CA made without a router's name (the tests'
// CAs). quillmere-ca names a new CA after the host and the day instead; the
// issuer of every generated certificate is whatever "certs/ca.crt" says.
#ifndef QM_CA_COMMON_NAME
#define QM_CA_COMMON_NAME "ca.quillmere.home.arpa"
#endif

// Host name whose certificate the HTTPS engine makes at start, so that the
// first connection to it needs no signature: the name the CA certificate is
// meant to be fetched from.
#ifndef QM_CERT_HOST_NAME
#define QM_CERT_HOST_NAME "cert.quillmere.home.arpa"
#endif

// Host named in the comment of the cross-domain policy reply.
#ifndef QM_CROSS_DOMAIN_HOST
#define QM_CROSS_DOMAIN_HOST "www.example.com"
#endif

// Key table of the enciphered rule bundle ("rules/qm.dat"): the 16 key bytes
// sit at the even positions 0, 2, ..., 30; the odd positions are filler. A
// rule server that publishes bundles builds with the same table.
#ifndef QM_BUNDLE_KEY_TABLE
#define QM_BUNDLE_KEY_TABLE                                                                       \
  {                                                                                               \
    0x51, 0x9c, 0x6d, 0x27, 0x3b, 0xe1, 0xa4, 0x58, 0x7e, 0x03, 0xc2, 0x91, 0x19, 0x6a, 0xd7,     \
        0x4f, 0x88, 0x2e, 0x05, 0xb3, 0xf0, 0x76, 0x3d, 0xca, 0x62, 0x14, 0xae, 0x8b, 0x97, 0x40, \
        0x2c, 0xe9                                                                                \
  }
#endif
inline constexpr uint8_t BUNDLE_KEY_TABLE[32] = QM_BUNDLE_KEY_TABLE;

// The update servers, each a host name with an optional ":PORT", reached over
// verified HTTPS: the rule server publishes the rule files and their digests,
// the download server the program image ("/downloads/ARCH") and its digest.
// Empty: that kind of update is off. Set with -DQM_RULE_SERVER=... and
// -DQM_DOWNLOAD_SERVER=... at configure time.
#ifndef QM_RULE_SERVER
#define QM_RULE_SERVER ""
#endif
#ifndef QM_DOWNLOAD_SERVER
#define QM_DOWNLOAD_SERVER ""
#endif

// Largest download accepted for a rule file and for the program image (a
// router's flash holds a few MiB); a longer body is refused and removed.
#ifndef QM_RULE_DOWNLOAD_LIMIT
#define QM_RULE_DOWNLOAD_LIMIT (16 * 1024 * 1024)
#endif
#ifndef QM_PROGRAM_DOWNLOAD_LIMIT
#define QM_PROGRAM_DOWNLOAD_LIMIT (8 * 1024 * 1024)
#endif

// The architecture this program was built for: named in the User-Agent and in
// the program image's download path, so that an installation only ever
// fetches an image it can run.
#ifndef QM_BUILD_ARCH
#if defined(__mips__) && defined(__MIPSEL__)
#define QM_BUILD_ARCH "mipsel"
#elif defined(__mips__)
#define QM_BUILD_ARCH "mips"
#elif defined(__x86_64__)
#define QM_BUILD_ARCH "x86_64"
#elif defined(__i386__)
#define QM_BUILD_ARCH "i386"
#elif defined(__aarch64__)
#define QM_BUILD_ARCH "aarch64"
#elif defined(__arm__)
#define QM_BUILD_ARCH "arm"
#else
#error "unknown architecture: configure with -DCMAKE_CXX_FLAGS=-DQM_BUILD_ARCH=\\\"name\\\""
#endif
#endif
