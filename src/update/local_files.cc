/*
 * Computes MD5 digests as text from memory, a descriptor or a path, and creates the temporary
 * files that downloads are written to. md5_of_file opens the path and leaves the reading to
 * md5_of_fd; digests and random file names are both spelled by to_hex. Failures come back as an
 * empty string or -1, and two empty digests compare equal, so callers must test for them first.
 */
#include "update/local_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/c_ptr.h"
#include "common/text.h"
#include "https/ossl_owners.h"

namespace {

// Random names tried for a temporary file before giving up.
constexpr int TEMP_NAME_ATTEMPTS = 8;

std::string to_hex(const unsigned char *bytes, size_t count) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text.push_back(DIGITS[bytes[i] >> 4]);
    text.push_back(DIGITS[bytes[i] & 15]);
  }
  return text;
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return "";
  return to_hex(digest, length);
}

std::string md5_of_fd(int fd) {
  evp_md_ctx_ptr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return "";
  unsigned char buffer[16384];
  off_t offset = 0;
  for (;;) {
    // pread with its own offset leaves the descriptor's position alone, so a file just written
    // through it is digested from its start without a seek.
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buffer, static_cast<size_t>(n)) != 1) return "";
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) return "";
  return to_hex(digest, length);
}

std::string md5_of_file(const char *path) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  return md5_of_fd(fd.get());
}

bool is_digest_text(std::string_view text) {
  if (text.size() != MD5_TEXT_LENGTH) return false;
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

int create_temp_beside(const char *destination, std::string *temp_path) {
  const std::string dest(destination);
  const size_t slash = dest.rfind('/');
  // The directory keeps its slash: "/a/b.txt" gives "/a/" and "b.txt", hence "/a/.b.txt.update-"
  // and twelve hex digits. Staying in that directory lets rename replace the destination, which it
  // cannot do across file systems.
  const std::string directory = slash == std::string::npos ? "./" : dest.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    std::string path = directory + "." + base + ".update-" + to_hex(random, sizeof random);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *temp_path = path;
      return fd;
    }
    // Only a name already taken is worth another try.
    if (errno != EEXIST) return -1;
  }
  return -1;
}
