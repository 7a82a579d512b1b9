// The installation's own CA: its certificate and the two private keys of the
// HTTPS engine, made once per installation so that no two share a CA.
//
//   DATA/certs/ca.crt          the CA certificate (PEM, mode 0644)
//   DATA/private/ca.key.pem    the CA key (RSA 2048, PEM enciphered with key_pass, 0600)
//   DATA/private/base.key.pem  the subject key of generated certificates (same form)
//
// "private/" is mode 0700. Files that exist are never replaced.
#pragma once

#include <string>
#include <string_view>

inline constexpr int CA_KEY_BITS = 2048;
// Not-after of the CA certificate (UTC, the writer's form).
inline constexpr const char CA_NOT_AFTER[] = "20491231235959";
// Every file the engine loads must stay below this many bytes.
inline constexpr int CA_FILE_MAX = 4096;

enum ca_files_result : int {
  CA_FILES_MADE = 1,        // at least one file was made
  CA_FILES_PRESENT = 0,     // all three were there already
  CA_FILES_SEED = -1,       // the random generator could not be seeded
  CA_FILES_DIRECTORY = -2,  // a directory could not be made or has the wrong mode
  CA_FILES_KEY = -3,        // a key could not be made, read or written
  CA_FILES_CERT = -4,       // the certificate could not be made or written
  CA_FILES_ORPHAN = -5,     // "certs/ca.crt" is there without its key
};

// Makes whatever of the three files is missing, with `pass` as the keys'
// pass phrase and `common_name` as the CA's common name. A CA key that is
// there without its certificate gets a new certificate; a certificate without
// its key is refused (CA_FILES_ORPHAN), since nothing could sign for it.
// `messages` receives one line per file made, or the reason of a failure.
[[nodiscard]] int ca_files_make(const char *data_path, std::string_view pass,
                                std::string_view common_name, std::string *messages);

// The subject (and issuer) text the CA certificate carries for `common_name`.
std::string ca_subject_name(std::string_view common_name);

// Writes `key` (an mbedtls_pk_context) as a PEM RSA private key enciphered
// with AES-256-CBC under `pass` (the traditional PEM encryption that mbed TLS
// and OpenSSL both read). 0, or a negative mbed TLS code.
struct mbedtls_pk_context;
[[nodiscard]] int pk_write_encrypted_pem(mbedtls_pk_context *key, std::string_view pass,
                                         int (*f_rng)(void *, unsigned char *, size_t), void *p_rng,
                                         std::string *out);
