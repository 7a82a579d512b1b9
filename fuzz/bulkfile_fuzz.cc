// The enciphered bundle: the input is tried as an enciphered file and as a
// deciphered bundle. The second is also enciphered and read back from a file
// through bulk_read_file, which must agree with the direct table walk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adblock/bulkfile.h"
#include "common/settings.h"

namespace {

bool write_all(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t key[BULK_KEY_SIZE];
  bulk_key_from_table(BUNDLE_KEY_TABLE, key);
  const std::span<const uint8_t> input(data, size);

  size_t plain_length = size;
  const malloc_ptr<char> plain = xxtea_decrypt(input, key, &plain_length);
  if (plain) {
    if (plain_length + 7 < 4 * ((size + 3) / 4) || plain.get()[plain_length] != 0) abort();
    ks_string out;
    (void)bulk_find_entry({reinterpret_cast<const uint8_t *>(plain.get()), plain_length},
                          BULK_RULES_ENTRY, &out);
  } else if (plain_length != size) {
    abort();  // the length is left alone on failure
  }

  ks_string direct;
  const int direct_rc = bulk_find_entry(input, BULK_RULES_ENTRY, &direct);
  if (size == 0) return 0;

  size_t enc_length = 0;
  const malloc_ptr<uint8_t> enc = xxtea_encrypt(input, key, &enc_length);
  if (!enc) abort();
  size_t back_length = 0;
  const malloc_ptr<char> back = xxtea_decrypt({enc.get(), enc_length}, key, &back_length);
  if (!back || back_length != size || memcmp(back.get(), data, size) != 0) abort();

  const int fd = memfd_create("bundle", MFD_CLOEXEC);
  if (fd < 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (write_all(fd, enc.get(), enc_length)) {
    ks_string read_back;
    const int rc = bulk_read_file(path, BULK_RULES_ENTRY, &read_back);
    if (enc_length <= BULK_FILE_MAX) {
      if (rc != direct_rc || read_back.view() != direct.view()) abort();
    } else if (rc != BULK_TOO_LARGE) {
      abort();
    }
  }
  close(fd);
  return 0;
}
