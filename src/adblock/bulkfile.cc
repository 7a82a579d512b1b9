#include "adblock/bulkfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"

namespace {

constexpr uint32_t XXTEA_DELTA = 0x9E3779B9;

uint32_t load_le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Key words from the key bytes; every byte after the first zero byte counts
// as zero, so that a key given as a C string and the same key padded with
// anything after its terminator are one key.
struct key_words {
  uint32_t k[4];

  explicit key_words(bulk_key key) {
    uint8_t bytes[BULK_KEY_SIZE] = {};
    for (size_t i = 0; i < BULK_KEY_SIZE; i++) {
      bytes[i] = key[i];
      if (key[i] == 0) break;
    }
    for (size_t i = 0; i < 4; i++) k[i] = load_le32(bytes + 4 * i);
    explicit_bzero(bytes, sizeof bytes);
  }
  ~key_words() { explicit_bzero(k, sizeof k); }
  key_words(const key_words &) = delete;
  key_words &operator=(const key_words &) = delete;
};

// Wipes a stack copy of the key when the call ends, whichever way it ends.
struct key_wipe {
  std::span<uint8_t> bytes;
  ~key_wipe() { explicit_bzero(bytes.data(), bytes.size()); }
};

uint32_t xxtea_mx(uint32_t sum, uint32_t y, uint32_t z, uint32_t p, uint32_t e, const uint32_t *k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

// Corrected Block TEA over n >= 2 words.
void xxtea_encipher(uint32_t *v, uint32_t n, const uint32_t *k) {
  uint32_t rounds = 6 + 52 / n;
  uint32_t sum = 0;
  uint32_t z = v[n - 1];
  uint32_t y;
  do {
    sum += XXTEA_DELTA;
    const uint32_t e = (sum >> 2) & 3;
    uint32_t p;
    for (p = 0; p < n - 1; p++) {
      y = v[p + 1];
      z = v[p] += xxtea_mx(sum, y, z, p, e, k);
    }
    y = v[0];
    z = v[n - 1] += xxtea_mx(sum, y, z, p, e, k);
  } while (--rounds != 0);
}

void xxtea_decipher(uint32_t *v, uint32_t n, const uint32_t *k) {
  uint32_t rounds = 6 + 52 / n;
  uint32_t sum = rounds * XXTEA_DELTA;
  uint32_t y = v[0];
  uint32_t z;
  do {
    const uint32_t e = (sum >> 2) & 3;
    uint32_t p;
    for (p = n - 1; p > 0; p--) {
      z = v[p - 1];
      y = v[p] -= xxtea_mx(sum, y, z, p, e, k);
    }
    z = v[n - 1];
    y = v[0] -= xxtea_mx(sum, y, z, p, e, k);
    sum -= XXTEA_DELTA;
  } while (--rounds != 0);
}

bool name_equals(const uint8_t *field, std::string_view name) {
  if (name.size() >= BULK_NAME_SIZE || name.find('\0') != std::string_view::npos) return false;
  return memcmp(field, name.data(), name.size()) == 0 && field[name.size()] == 0;
}

}  // namespace

void xxtea_encipher_words(std::span<uint32_t> v, bulk_key key) {
  if (v.size() < 2 || v.size() > UINT32_MAX) return;
  const key_words k(key);
  xxtea_encipher(v.data(), static_cast<uint32_t>(v.size()), k.k);
}

void xxtea_decipher_words(std::span<uint32_t> v, bulk_key key) {
  if (v.size() < 2 || v.size() > UINT32_MAX) return;
  const key_words k(key);
  xxtea_decipher(v.data(), static_cast<uint32_t>(v.size()), k.k);
}

void bulk_key_from_table(bulk_key_table table, std::span<uint8_t, BULK_KEY_SIZE> key) {
  for (size_t i = 0; i < BULK_KEY_SIZE; i++) key[i] = table[2 * i];
}

malloc_ptr<char> xxtea_decrypt(std::span<const uint8_t> data, bulk_key key, size_t *out_length) {
  const size_t length = data.size();
  if (length == 0) return nullptr;
  const key_words k(key);
  const size_t words = length / 4 + (length % 4 != 0);
  // One word cannot hold both text and its length trailer.
  if (words < 2 || words > UINT32_MAX) return nullptr;
  const auto n = static_cast<uint32_t>(words);

  malloc_ptr<uint32_t> v(static_cast<uint32_t *>(calloc(n, sizeof(uint32_t))));
  if (!v) return nullptr;
  const size_t whole = length / 4;
  for (size_t i = 0; i < whole; i++) v.get()[i] = load_le32(data.data() + 4 * i);
  if (whole < n) {
    uint8_t tail[4] = {};
    memcpy(tail, data.data() + 4 * whole, length - 4 * whole);
    v.get()[whole] = load_le32(tail);
  }
  xxtea_decipher(v.get(), n, k.k);

  const uint64_t plain_length = v.get()[n - 1];
  if (plain_length + 7 < 4 * uint64_t{n} || plain_length + 4 > 4 * uint64_t{n}) return nullptr;
  malloc_ptr<char> plain(static_cast<char *>(malloc(plain_length + 1)));
  if (!plain) return nullptr;
  for (size_t i = 0; i < plain_length; i++) {
    plain.get()[i] = static_cast<char>(v.get()[i / 4] >> (8 * (i % 4)));
  }
  plain.get()[plain_length] = 0;
  *out_length = plain_length;
  return plain;
}

malloc_ptr<uint8_t> xxtea_encrypt(std::span<const uint8_t> plain, bulk_key key,
                                  size_t *out_length) {
  const size_t length = plain.size();
  if (length == 0 || length > UINT32_MAX - 8) return nullptr;
  const key_words k(key);
  // The text's words, then the trailer: 4n - 7 <= length <= 4n - 4.
  const auto n = static_cast<uint32_t>(length / 4 + (length % 4 != 0) + 1);

  malloc_ptr<uint32_t> v(static_cast<uint32_t *>(calloc(n, sizeof(uint32_t))));
  if (!v) return nullptr;
  for (size_t i = 0; i < length; i++) v.get()[i / 4] |= uint32_t{plain[i]} << (8 * (i % 4));
  v.get()[n - 1] = static_cast<uint32_t>(length);
  xxtea_encipher(v.get(), n, k.k);

  malloc_ptr<uint8_t> out(static_cast<uint8_t *>(malloc(4 * size_t{n})));
  if (!out) return nullptr;
  for (uint32_t i = 0; i < n; i++) store_le32(out.get() + 4 * size_t{i}, v.get()[i]);
  *out_length = 4 * size_t{n};
  return out;
}

int bulk_find_entry(std::span<const uint8_t> plain, std::string_view name, ks_string *out) {
  const size_t size = plain.size();
  for (size_t at = 0;; at += BULK_HEADER_SIZE) {
    if (size - at < BULK_HEADER_SIZE) return BULK_MALFORMED;
    const uint8_t *header = plain.data() + at;
    const uint32_t magic = load_le32(header);
    const uint32_t length = load_le32(header + 4);
    const uint32_t offset = load_le32(header + 8);
    if (magic != BULK_MAGIC || length == 0) return BULK_MALFORMED;
    if (uint64_t{offset} + length > size) return BULK_MALFORMED;
    if (!name_equals(header + 12, name)) continue;

    if (length == UINT32_MAX) return BULK_NO_MEMORY;
    ks_resize(out, length + 1);
    if (out->s == nullptr || out->m < length + 1) return BULK_NO_MEMORY;
    memcpy(out->s, plain.data() + offset, length);
    out->l = length;
    out->s[length] = 0;
    return BULK_OK;
  }
}

int bulk_read_file(const char *path, const char *name, ks_string *out) {
  uint8_t key[BULK_KEY_SIZE];
  const key_wipe wipe{key};
  bulk_key_from_table(BUNDLE_KEY_TABLE, key);

  const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return BULK_OPEN;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_size < 0) return BULK_STAT;
  if (st.st_size > static_cast<off_t>(BULK_FILE_MAX)) return BULK_TOO_LARGE;

  auto data = malloc_array<uint8_t>(static_cast<size_t>(st.st_size) + 1);
  if (!data) return BULK_NO_MEMORY;
  // A file that shrank since fstat is deciphered as far as it goes.
  off_t n = 0;
  while (n != st.st_size) {
    QM_ASSERT(n < st.st_size, SRC_BULKFILE);
    const ssize_t got = read(fd.get(), data.get() + n, static_cast<size_t>(st.st_size - n));
    if (got < 0) {
      if (errno == EINTR) continue;
      return BULK_READ;
    }
    if (got == 0) break;
    n += got;
  }

  size_t plain_length = static_cast<size_t>(n);
  const malloc_ptr<char> plain =
      xxtea_decrypt({data.get(), static_cast<size_t>(n)}, key, &plain_length);
  data.reset();
  if (!plain) {
    fprintf(stderr, "data directory error olen=%d\n", static_cast<int>(plain_length));
    return BULK_DECRYPT;
  }
  return bulk_find_entry({reinterpret_cast<const uint8_t *>(plain.get()), plain_length}, name, out);
}

int bulk_pack(std::span<const bulk_entry> entries, ks_string *out) {
  uint64_t table = (entries.size() + 1) * uint64_t{BULK_HEADER_SIZE};
  uint64_t total = table;
  for (const bulk_entry &entry : entries) {
    if (entry.name.empty() || entry.name.size() >= BULK_NAME_SIZE ||
        entry.name.find('\0') != std::string_view::npos || entry.data.empty()) {
      return BULK_MALFORMED;
    }
    total += entry.data.size();
  }
  if (total >= UINT32_MAX) return BULK_NO_MEMORY;

  out->clear();
  ks_resize(out, static_cast<uint32_t>(total) + 1);
  if (out->s == nullptr || out->m < total + 1) return BULK_NO_MEMORY;
  memset(out->s, 0, table);
  auto *bytes = reinterpret_cast<uint8_t *>(out->s);
  uint64_t offset = table;
  for (size_t i = 0; i < entries.size(); i++) {
    uint8_t *header = bytes + i * BULK_HEADER_SIZE;
    const bulk_entry &entry = entries[i];
    store_le32(header, BULK_MAGIC);
    store_le32(header + 4, static_cast<uint32_t>(entry.data.size()));
    store_le32(header + 8, static_cast<uint32_t>(offset));
    memcpy(header + 12, entry.name.data(), entry.name.size());
    memcpy(bytes + offset, entry.data.data(), entry.data.size());
    offset += entry.data.size();
  }
  out->l = static_cast<uint32_t>(total);
  out->s[out->l] = 0;
  return BULK_OK;
}

int bulk_write(std::span<const bulk_entry> entries, bulk_key key, ks_string *out) {
  ks_string plain;
  const int rc = bulk_pack(entries, &plain);
  if (rc != BULK_OK) return rc;
  // The file is the text's words plus the trailer word.
  const uint64_t file_size = 4 * (uint64_t{plain.l} / 4 + (plain.l % 4 != 0) + 1);
  if (file_size > BULK_FILE_MAX) return BULK_TOO_LARGE;

  size_t length = 0;
  const malloc_ptr<uint8_t> enciphered =
      xxtea_encrypt({reinterpret_cast<const uint8_t *>(plain.s), plain.l}, key, &length);
  if (!enciphered) return BULK_NO_MEMORY;
  out->clear();
  ks_append(out, enciphered.get(), static_cast<uint32_t>(length));
  if (out->l != length) return BULK_NO_MEMORY;
  return BULK_OK;
}
