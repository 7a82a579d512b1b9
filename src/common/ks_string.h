// Growable, zero-terminated byte buffer used for all text assembly.
//
// Invariant while `s` is non-null: l < m and s[l] == 0. Capacities set by the
// growth rule are powers of two. The buffer owns its storage: it is move-only
// and frees `s` in its destructor. Callers empty it for reuse with `l = 0`.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/c_ptr.h"

struct ks_string {
  uint32_t l = 0;     // bytes in use, terminating zero not counted
  uint32_t m = 0;     // bytes allocated for s
  char *s = nullptr;  // storage from malloc/realloc, null until first growth

  ks_string() = default;
  ks_string(std::string_view text);  // NOLINT: convenient in tests and tools
  // Inline, and no call at all for a buffer that never grew: a request
  // makes and drops dozens of them.
  ~ks_string() {
    if (s != nullptr) free(s);
  }
  ks_string(ks_string &&other) noexcept;
  ks_string &operator=(ks_string &&other) noexcept;
  ks_string(const ks_string &) = delete;
  ks_string &operator=(const ks_string &) = delete;

  std::string_view view() const { return {s ? s : "", l}; }
  const char *c_str() const { return s ? s : ""; }
  bool empty() const { return l == 0; }
  // Sets the length to 0 and re-terminates; storage is kept.
  void clear() {
    l = 0;
    if (s) s[0] = 0;
  }
  // Frees the storage and zeroes all three fields.
  void release() {
    if (s != nullptr) free(s);
    s = nullptr;
    l = m = 0;
  }
};

using ks_reader = char *(*)(char *dest, int room, FILE *stream);

// Smallest power of two >= n in 32 bits (0 when it does not fit).
uint32_t ks_round_pow2(uint32_t n);

void ks_resize(ks_string *ks, uint32_t size);
void ks_append(ks_string *ks, const void *bytes, uint32_t count);
inline void ks_append(ks_string *ks, std::string_view text) {
  ks_append(ks, text.data(), static_cast<uint32_t>(text.size()));
}
int ks_vprintf(ks_string *ks, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
int ks_printf(ks_string *ks, const char *format, ...) __attribute__((format(printf, 2, 3)));
int ks_getline(ks_string *ks, ks_reader reader, FILE *stream);
void ks_trim(ks_string *ks);
void ks_reverse(ks_string *ks);
void ks_unescape_u(ks_string *ks);

// Helpers on plain strings and byte spans.
int copy_bounded(char *dest, int size, const char *source, int count);
int prefix_equal_nocase(const char *literal, const char *bytes, int count);
// A copy of `count` bytes with a zero after them; null when memory ran out.
malloc_ptr<char> copy_span(const char *bytes, int count);
const char *find_crlf(const char *bytes, int count);
int strip_trailing_char(char *text, char ch);
