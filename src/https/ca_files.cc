#include "https/ca_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/c_ptr.h"
#include "https/ossl_owners.h"

namespace {

constexpr time_t CA_NOT_BEFORE = 1262304000;  // 2010-01-01 00:00:00 UTC
constexpr int SERIAL_BYTES = 16;

std::string join(const char *data_path, const char *relative) {
  std::string path(data_path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += '/';
  path += relative;
  return path;
}

std::string errno_text() { return strerror(errno); }

std::string ssl_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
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
  OPENSSL_cleanse(buffer, sizeof buffer);
  return true;
}

// A positive serial of SERIAL_BYTES * 8 - 1 bits whose second bit is set,
// so it never repeats in practice and is always far above any small number.
bool random_serial(X509 *x) {
  unsigned char bytes[SERIAL_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
  bignum_ptr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

// `subject` ("C=.., ST=.., ..., CN=..") as a name; the CN goes in as given.
x509_name_ptr subject_of(std::string_view common_name) {
  x509_name_ptr name(X509_NAME_new());
  if (!name) return {};
  const std::pair<const char *, std::string> fields[] = {{"C", "CN"},
                                                         {"ST", "Beijing"},
                                                         {"L", "QM"},
                                                         {"O", "Quillmere inc"},
                                                         {"CN", std::string(common_name)}};
  for (const auto &[field, value] : fields)
    if (X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1,
                                   0) != 1)
      return {};
  return name;
}

bool add_extension(X509 *x, X509V3_CTX *ctx, int nid, const char *value) {
  x509_extension_ptr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

bool make_ca_cert(EVP_PKEY *ca_key, std::string_view common_name, std::string *pem) {
  x509_ptr x(X509_new());
  x509_name_ptr subject = subject_of(common_name);
  if (!x || !subject) return false;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  ASN1_TIME *not_after = X509_getm_notAfter(x.get());
  const bool ok =
      X509_set_version(x.get(), X509_VERSION_3) == 1 && random_serial(x.get()) &&
      X509_set_subject_name(x.get(), subject.get()) == 1 &&
      X509_set_issuer_name(x.get(), subject.get()) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(x.get()), CA_NOT_BEFORE) != nullptr &&
      ASN1_TIME_set_string_X509(not_after, (std::string(CA_NOT_AFTER) + "Z").c_str()) == 1 &&
      X509_set_pubkey(x.get(), ca_key) == 1 &&
      add_extension(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
      add_extension(x.get(), &ctx, NID_subject_key_identifier, "hash") &&
      add_extension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
      add_extension(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
      X509_sign(x.get(), ca_key, EVP_sha256()) > 0;
  if (!ok) return false;
  bio_ptr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), x.get()) != 1) return false;
  char *data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  pem->assign(data, static_cast<size_t>(length));
  return true;
}

// Makes a key file, or reads the one that is there into `key`.
int key_file(const std::string &path, bool make, std::string_view pass, evp_pkey_ptr *key,
             std::string *messages) {
  const std::string pass_text(pass);
  if (!make) {
    std::string text;
    if (!read_small_file(path, &text, messages)) return CA_FILES_KEY;
    bio_ptr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (in)
      key->reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr,
                                         const_cast<char *>(pass_text.c_str())));
    OPENSSL_cleanse(text.data(), text.size());
    if (!*key) {
      *messages += "cannot read the key " + path + " with the pass phrase: " + ssl_text() + "\n";
      return CA_FILES_KEY;
    }
    return 0;
  }
  std::string pem;
  key->reset(EVP_EC_gen(CA_KEY_CURVE));
  if (!*key || key_write_encrypted_pem(key->get(), pass, &pem) != 0) {
    *messages += "cannot make the key " + path + ": " + ssl_text() + "\n";
    return CA_FILES_KEY;
  }
  const bool written = write_new_file(path, pem, 0600, messages);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!written) return CA_FILES_KEY;
  *messages += "made " + path + "\n";
  return 0;
}

}  // namespace

std::string ca_subject_name(std::string_view common_name) {
  std::string name = "C=CN, ST=Beijing, L=QM, O=Quillmere inc, CN=";
  name += common_name;
  return name;
}

std::string ca_common_name(std::string_view host_name, long long unix_time) {
  const time_t when = static_cast<time_t>(unix_time);
  tm utc{};
  char date[16] = "";
  if (gmtime_r(&when, &utc) != nullptr) strftime(date, sizeof date, "%Y-%m-%d", &utc);
  const std::string head = "Quillmere CA ";
  const size_t room = CA_COMMON_NAME_MAX - head.size() - 1 - strlen(date);
  std::string host;
  for (char c : host_name.substr(0, room)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    host += plain ? c : '-';
  }
  if (host.empty()) host = "router";
  return head + host + " " + date;
}

int key_write_encrypted_pem(evp_pkey_st *key, std::string_view pass, std::string *out) {
  bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio) return -1;
  std::string pass_text(pass);
  const int ok =
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass_text.data(),
                                    static_cast<int>(pass_text.size()), nullptr, nullptr);
  if (ok != 1) return -1;
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  out->assign(data, static_cast<size_t>(length));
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

  if (RAND_status() != 1) {
    *messages += "cannot seed the random generator\n";
    return CA_FILES_SEED;
  }
  if (common_name.empty() || common_name.size() > CA_COMMON_NAME_MAX) {
    *messages += "the CA's common name must have 1 to 64 bytes\n";
    return CA_FILES_CERT;
  }
  if (!have_crt || !have_ca_key) {
    evp_pkey_ptr ca_key;
    int rc = key_file(ca_key_path, !have_ca_key, pass, &ca_key, messages);
    if (rc != 0) return rc;
    std::string pem;
    if (!make_ca_cert(ca_key.get(), common_name, &pem)) {
      *messages += "cannot make the CA certificate: " + ssl_text() + "\n";
      return CA_FILES_CERT;
    }
    if (!write_new_file(ca_crt, pem, 0644, messages)) return CA_FILES_CERT;
    *messages += "made " + ca_crt + "\n";
  }
  if (!have_base_key) {
    evp_pkey_ptr base_key;
    const int rc = key_file(base_key_path, true, pass, &base_key, messages);
    if (rc != 0) return rc;
  }
  return CA_FILES_MADE;
}
