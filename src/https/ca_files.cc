#include "https/ca_files.h"

#include <fcntl.h>
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/c_ptr.h"
#include "https/mbed_owners.h"

namespace {

constexpr const char CA_PERSONALIZATION[] = "quillmere-ca";
constexpr const char CA_NOT_BEFORE[] = "20100101000000";
constexpr int SERIAL_BYTES = 16;

std::string join(const char *data_path, const char *relative) {
  std::string path(data_path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += '/';
  path += relative;
  return path;
}

std::string errno_text() { return strerror(errno); }

std::string mbed_text(int rc) {
  char text[32];
  snprintf(text, sizeof text, "-0x%04x", static_cast<unsigned>(-rc));
  return text;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A directory with exactly `mode`; one that is there with looser bits is
// tightened, a symbolic link or a non-directory is refused.
bool make_directory(const std::string &path, mode_t mode, std::string *messages) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    *messages += "cannot make " + path + ": " + errno_text() + "\n";
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *messages += path + " is not a directory\n";
    return false;
  }
  if ((st.st_mode & 07777) != mode && chmod(path.c_str(), mode) != 0) {
    *messages += "cannot set the mode of " + path + ": " + errno_text() + "\n";
    return false;
  }
  return true;
}

// Creates `path` with `mode` and writes `data` whole; never replaces a file.
bool write_new_file(const std::string &path, std::string_view data, mode_t mode,
                    std::string *messages) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    *messages += "cannot create " + path + ": " + errno_text() + "\n";
    return false;
  }
  bool ok = fchmod(fd.get(), mode) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    const ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd.get()) == 0;
  if (!ok) {
    *messages += "cannot write " + path + ": " + errno_text() + "\n";
    fd.reset();
    unlink(path.c_str());
    return false;
  }
  return true;
}

bool read_small_file(const std::string &path, std::string *out, std::string *messages) {
  const unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[CA_FILE_MAX];
  ssize_t n = fd ? read(fd.get(), buffer, sizeof buffer) : -1;
  if (n <= 0 || n >= CA_FILE_MAX) {
    *messages += "cannot read " + path + "\n";
    return false;
  }
  out->assign(buffer, static_cast<size_t>(n));
  return true;
}

int make_rsa_key(mbedtls_pk_context *key, mbedtls_ctr_drbg_context *drbg) {
  int rc = mbedtls_pk_setup(key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
  if (rc != 0) return rc;
  return mbedtls_rsa_gen_key(mbedtls_pk_rsa(*key), mbedtls_ctr_drbg_random, drbg, CA_KEY_BITS,
                             65537);
}

// A positive serial of SERIAL_BYTES * 8 - 1 bits whose top bit is set, so it
// never repeats in practice and is always far above any small number.
int random_serial(mbedtls_mpi *serial, mbedtls_ctr_drbg_context *drbg) {
  unsigned char bytes[SERIAL_BYTES];
  const int rc = mbedtls_ctr_drbg_random(drbg, bytes, sizeof bytes);
  if (rc != 0) return rc;
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
  return mbedtls_mpi_read_binary(serial, bytes, sizeof bytes);
}

int make_ca_cert(mbedtls_pk_context *ca_key, std::string_view common_name,
                 mbedtls_ctr_drbg_context *drbg, std::string *pem) {
  crt_writer_owner writer;
  mpi_owner serial;
  const std::string subject = ca_subject_name(common_name);
  mbedtls_x509write_crt_set_version(writer.get(), MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(writer.get(), MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(writer.get(), ca_key);
  mbedtls_x509write_crt_set_issuer_key(writer.get(), ca_key);
  int rc = random_serial(serial.get(), drbg);
  if (rc == 0) rc = mbedtls_x509write_crt_set_serial(writer.get(), serial.get());
  if (rc == 0) rc = mbedtls_x509write_crt_set_subject_name(writer.get(), subject.c_str());
  if (rc == 0) rc = mbedtls_x509write_crt_set_issuer_name(writer.get(), subject.c_str());
  if (rc == 0) rc = mbedtls_x509write_crt_set_validity(writer.get(), CA_NOT_BEFORE, CA_NOT_AFTER);
  // A CA's basic constraints are written critical.
  if (rc == 0) rc = mbedtls_x509write_crt_set_basic_constraints(writer.get(), 1, -1);
  if (rc == 0) rc = mbedtls_x509write_crt_set_subject_key_identifier(writer.get());
  if (rc == 0) rc = mbedtls_x509write_crt_set_authority_key_identifier(writer.get());
  if (rc == 0)
    rc = mbedtls_x509write_crt_set_key_usage(
        writer.get(), MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN);
  if (rc != 0) return rc;
  unsigned char buffer[CA_FILE_MAX];
  rc =
      mbedtls_x509write_crt_pem(writer.get(), buffer, sizeof buffer, mbedtls_ctr_drbg_random, drbg);
  if (rc != 0) return rc;
  pem->assign(reinterpret_cast<const char *>(buffer));
  return 0;
}

// Makes a key file, or reads the one that is there into `key`.
int key_file(const std::string &path, bool make, std::string_view pass,
             mbedtls_ctr_drbg_context *drbg, mbedtls_pk_context *key, std::string *messages) {
  if (!make) {
    std::string text;
    if (!read_small_file(path, &text, messages)) return CA_FILES_KEY;
    const int rc = mbedtls_pk_parse_key(
        key, reinterpret_cast<const unsigned char *>(text.c_str()), text.size() + 1,
        reinterpret_cast<const unsigned char *>(pass.data()), pass.size());
    if (rc != 0) {
      *messages += "cannot read the key " + path + " with the pass phrase: " + mbed_text(rc) + "\n";
      return CA_FILES_KEY;
    }
    return 0;
  }
  std::string pem;
  int rc = make_rsa_key(key, drbg);
  if (rc == 0) rc = pk_write_encrypted_pem(key, pass, mbedtls_ctr_drbg_random, drbg, &pem);
  if (rc != 0) {
    *messages += "cannot make the key " + path + ": " + mbed_text(rc) + "\n";
    return CA_FILES_KEY;
  }
  if (!write_new_file(path, pem, 0600, messages)) return CA_FILES_KEY;
  *messages += "made " + path + "\n";
  return 0;
}

}  // namespace

std::string ca_subject_name(std::string_view common_name) {
  std::string name = "C=CN, ST=Beijing, L=QM, O=Quillmere inc, CN=";
  name += common_name;
  return name;
}

int pk_write_encrypted_pem(mbedtls_pk_context *key, std::string_view pass,
                           int (*f_rng)(void *, unsigned char *, size_t), void *p_rng,
                           std::string *out) {
  unsigned char der_buffer[CA_FILE_MAX];
  const int der_len = mbedtls_pk_write_key_der(key, der_buffer, sizeof der_buffer);
  if (der_len < 0) return der_len;
  const unsigned char *der = der_buffer + sizeof der_buffer - der_len;

  unsigned char iv[16];
  int rc = f_rng(p_rng, iv, sizeof iv);
  if (rc != 0) return rc;

  // The traditional PEM key derivation (one MD5 round per 16 key bytes over
  // the previous block, the pass phrase and the first 8 IV bytes as salt):
  // what both mbed TLS and OpenSSL read in a "DEK-Info" header.
  const mbedtls_md_info_t *md5 = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
  unsigned char aes_key[32];
  std::string material(pass);
  material.append(reinterpret_cast<const char *>(iv), 8);
  rc = mbedtls_md(md5, reinterpret_cast<const unsigned char *>(material.data()), material.size(),
                  aes_key);
  if (rc != 0) return rc;
  std::string second(reinterpret_cast<const char *>(aes_key), 16);
  second += material;
  rc = mbedtls_md(md5, reinterpret_cast<const unsigned char *>(second.data()), second.size(),
                  aes_key + 16);
  if (rc != 0) return rc;

  const int padded_len = (der_len / 16 + 1) * 16;
  unsigned char plain[CA_FILE_MAX + 16];
  unsigned char cipher[CA_FILE_MAX + 16];
  memcpy(plain, der, static_cast<size_t>(der_len));
  memset(plain + der_len, padded_len - der_len, static_cast<size_t>(padded_len - der_len));
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  unsigned char chain_iv[16];
  memcpy(chain_iv, iv, sizeof iv);
  rc = mbedtls_aes_setkey_enc(&aes, aes_key, 256);
  if (rc == 0)
    rc = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, static_cast<size_t>(padded_len), chain_iv,
                               plain, cipher);
  mbedtls_aes_free(&aes);
  mbedtls_platform_zeroize(plain, sizeof plain);
  mbedtls_platform_zeroize(der_buffer, sizeof der_buffer);
  mbedtls_platform_zeroize(aes_key, sizeof aes_key);
  if (rc != 0) return rc;

  unsigned char base64[2 * CA_FILE_MAX];
  size_t base64_len = 0;
  rc = mbedtls_base64_encode(base64, sizeof base64, &base64_len, cipher,
                             static_cast<size_t>(padded_len));
  if (rc != 0) return rc;

  char iv_hex[33];
  for (int i = 0; i < 16; ++i) snprintf(iv_hex + 2 * i, 3, "%02X", iv[i]);
  // The traditional PEM form of an enciphered RSA key (RFC 1421 headers),
  // which both mbed TLS and OpenSSL read.
  constexpr const char *label = "RSA PRIVATE KEY";
  out->assign("-----BEGIN ");
  *out += label;
  *out += "-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,";
  *out += iv_hex;
  *out += "\n\n";
  for (size_t at = 0; at < base64_len; at += 64) {
    out->append(reinterpret_cast<const char *>(base64) + at, std::min<size_t>(64, base64_len - at));
    *out += '\n';
  }
  *out += "-----END ";
  *out += label;
  *out += "-----\n";
  return 0;
}

int ca_files_make(const char *data_path, std::string_view pass, std::string_view common_name,
                  std::string *messages) {
  const std::string certs = join(data_path, "certs");
  const std::string private_dir = join(data_path, "private");
  const std::string ca_crt = join(data_path, "certs/ca.crt");
  const std::string ca_key_path = join(data_path, "private/ca.key.pem");
  const std::string base_key_path = join(data_path, "private/base.key.pem");

  const bool have_crt = exists(ca_crt);
  const bool have_ca_key = exists(ca_key_path);
  const bool have_base_key = exists(base_key_path);
  if (have_crt && !have_ca_key) {
    *messages += ca_crt + " is there without its key " + ca_key_path +
                 "; remove the certificate to make a new CA\n";
    return CA_FILES_ORPHAN;
  }
  if (!make_directory(data_path, 0755, messages) && !exists(data_path)) return CA_FILES_DIRECTORY;
  if (!make_directory(certs, 0755, messages) || !make_directory(private_dir, 0700, messages))
    return CA_FILES_DIRECTORY;
  if (have_crt && have_ca_key && have_base_key) return CA_FILES_PRESENT;

  entropy_owner entropy;
  drbg_owner drbg;
  if (mbedtls_ctr_drbg_seed(drbg.get(), mbedtls_entropy_func, entropy.get(),
                            reinterpret_cast<const unsigned char *>(CA_PERSONALIZATION),
                            sizeof CA_PERSONALIZATION - 1) != 0) {
    *messages += "cannot seed the random generator\n";
    return CA_FILES_SEED;
  }
  if (!have_crt || !have_ca_key) {
    pk_owner ca_key;
    int rc = key_file(ca_key_path, !have_ca_key, pass, drbg.get(), ca_key.get(), messages);
    if (rc != 0) return rc;
    std::string pem;
    rc = make_ca_cert(ca_key.get(), common_name, drbg.get(), &pem);
    if (rc != 0) {
      *messages += "cannot make the CA certificate: " + mbed_text(rc) + "\n";
      return CA_FILES_CERT;
    }
    if (!write_new_file(ca_crt, pem, 0644, messages)) return CA_FILES_CERT;
    *messages += "made " + ca_crt + "\n";
  }
  if (!have_base_key) {
    pk_owner base_key;
    const int rc = key_file(base_key_path, true, pass, drbg.get(), base_key.get(), messages);
    if (rc != 0) return rc;
  }
  return CA_FILES_MADE;
}
