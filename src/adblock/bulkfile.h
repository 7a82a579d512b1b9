// The enciphered rule bundle ("rules/qm.dat"): an entry table and the entries'
// data, enciphered as one block with XXTEA, the plaintext length in the last
// word. The reader is what the proxy uses; the writer serves the bundle tool
// and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/c_ptr.h"
#include "common/ks_string.h"

// Results of bulk_read_file (and of the writer, where they apply).
enum bulk_result : int {
  BULK_OK = 0,
  BULK_OPEN = -1,       // the file cannot be opened for reading
  BULK_STAT = -2,       // its status cannot be read
  BULK_TOO_LARGE = -3,  // larger than BULK_FILE_MAX
  BULK_NO_MEMORY = -4,
  BULK_READ = -5,       // a read error
  BULK_DECRYPT = -6,    // the length trailer is out of range
  BULK_MALFORMED = -7,  // bad entry table, or no entry of that name
};

inline constexpr size_t BULK_FILE_MAX = 1048576;  // bytes of an enciphered file
inline constexpr uint32_t BULK_MAGIC = 0x28485913;
inline constexpr size_t BULK_HEADER_SIZE = 140;  // magic, length, offset, name
inline constexpr size_t BULK_NAME_SIZE = 128;    // zero-terminated
inline constexpr size_t BULK_KEY_SIZE = 16;
inline constexpr size_t BULK_KEY_TABLE_SIZE = 32;  // key bytes at the even positions
inline constexpr const char BULK_RULES_ENTRY[] = "1.txt";

using bulk_key = std::span<const uint8_t, BULK_KEY_SIZE>;
using bulk_key_table = std::span<const uint8_t, BULK_KEY_TABLE_SIZE>;

// Reads, deciphers and unpacks the bundle at `path` with the built-in key
// table and stores the data of the entry `name` in `out`. Returns a bulk_result.
[[nodiscard]] int bulk_read_file(const char *path, const char *name, ks_string *out);
// The same with another key table (tests, tools).
[[nodiscard]] int bulk_read_file(const char *path, const char *name, ks_string *out,
                                 bulk_key_table table);

// The key bytes of a table: the bytes at positions 0, 2, ..., 30.
void bulk_key_from_table(bulk_key_table table, std::span<uint8_t, BULK_KEY_SIZE> key);

// XXTEA (Corrected Block TEA) in place over whole words; fewer than two
// words are left as they are.
void xxtea_encipher_words(std::span<uint32_t> v, bulk_key key);
void xxtea_decipher_words(std::span<uint32_t> v, bulk_key key);

// Deciphers `data` (zero-padded to whole little-endian words). Returns the
// plaintext, zero-terminated (terminator not counted), and stores its length
// in `out_length`; null when it does not decipher to a valid length trailer,
// with `out_length` unchanged.
malloc_ptr<char> xxtea_decrypt(std::span<const uint8_t> data, bulk_key key, size_t *out_length);
// The inverse: appends the length trailer and enciphers. Null for an empty
// plaintext (a trailer needs at least one word before it) or on allocation
// failure. The result has `*out_length` bytes, a multiple of 4.
malloc_ptr<uint8_t> xxtea_encrypt(std::span<const uint8_t> plain, bulk_key key, size_t *out_length);

// Looks up `name` in the entry table of a deciphered bundle and copies its
// data into `out`: BULK_OK, BULK_MALFORMED or BULK_NO_MEMORY.
[[nodiscard]] int bulk_find_entry(std::span<const uint8_t> plain, std::string_view name,
                                  ks_string *out);

struct bulk_entry {
  std::string_view name;          // 1 to BULK_NAME_SIZE - 1 bytes, no zero byte
  std::span<const uint8_t> data;  // never empty
};

// Builds a plaintext bundle: the entry table, a zero header that ends it, and
// the entries' data in order. BULK_OK, BULK_MALFORMED for an unusable name or
// empty data, BULK_NO_MEMORY.
[[nodiscard]] int bulk_pack(std::span<const bulk_entry> entries, ks_string *out);
// Packs and enciphers: `out` receives the file's bytes. BULK_TOO_LARGE when
// the file would exceed BULK_FILE_MAX; otherwise as bulk_pack.
[[nodiscard]] int bulk_write(std::span<const bulk_entry> entries, bulk_key key, ks_string *out);
