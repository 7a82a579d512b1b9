// The installation's own CA: its certificate and the two private keys of the
// HTTPS engine, made once per installation so that no two share a CA.
//
//   DATA/certs/ca.crt          the CA certificate (PEM, mode 0644)
//   DATA/private/ca.key.pem    the CA key (ECDSA P-256, PKCS#8 PEM enciphered with
//                              AES-256-CBC under key_pass, 0600)
//   DATA/private/base.key.pem  the subject key of generated certificates (same form)
//
// "private/" is mode 0700. Files that exist are never replaced: an RSA CA
// or base key made before keeps working.
#pragma once

#include <string>
#include <string_view>

// The curve of the keys made (P-256: what every TLS client takes).
inline constexpr const char CA_KEY_CURVE[] = "P-256";
// The longest common name a certificate may carry (RFC 5280's upper bound).
inline constexpr size_t CA_COMMON_NAME_MAX = 64;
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

// The common name of a new installation's CA: "Quillmere CA" with the host
// name of the router and the date it was made (UTC), so that a device's
// certificate list tells this router's CA from another's. Host-name bytes
// other than letters, digits, '.', '-' and '_' become '-'; the host is
// shortened so that the whole stays within CA_COMMON_NAME_MAX.
std::string ca_common_name(std::string_view host_name, long long unix_time);

// `key` as a PKCS#8 PEM private key enciphered with AES-256-CBC under
// `pass`. 0, or -1.
struct evp_pkey_st;
[[nodiscard]] int key_write_encrypted_pem(evp_pkey_st *key, std::string_view pass,
                                          std::string *out);
