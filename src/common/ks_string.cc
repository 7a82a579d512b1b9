#include "common/ks_string.h"

#include <strings.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Reallocates to exactly `capacity` bytes; on failure reports `wanted` to the
// system log and leaves the buffer as it was.
bool ks_grow_to(ks_string *ks, uint32_t capacity, uint32_t wanted) {
  if (capacity == 0) {
    syslog(LOG_NOTICE, "ks_resize failed size=%d\n", static_cast<int>(wanted));
    return false;
  }
  auto *p = static_cast<char *>(realloc(ks->s, capacity));
  if (p == nullptr) {
    syslog(LOG_NOTICE, "ks_resize failed size=%d\n", static_cast<int>(wanted));
    return false;
  }
  if (ks->s == nullptr) p[0] = 0;
  ks->s = p;
  ks->m = capacity;
  return true;
}

}  // namespace

ks_string::ks_string(std::string_view text) { ks_append(this, text); }

ks_string::ks_string(ks_string &&other) noexcept : l(other.l), m(other.m), s(other.s) {
  other.l = other.m = 0;
  other.s = nullptr;
}

ks_string &ks_string::operator=(ks_string &&other) noexcept {
  if (this != &other) {
    free(s);
    l = other.l;
    m = other.m;
    s = other.s;
    other.l = other.m = 0;
    other.s = nullptr;
  }
  return *this;
}

uint32_t ks_round_pow2(uint32_t n) {
  if (n <= 1) return 1;
  uint32_t v = n - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;  // wraps to 0 above 2^31
}

void ks_resize(ks_string *ks, uint32_t size) {
  if (ks->m >= size) return;
  ks_grow_to(ks, ks_round_pow2(size), size);
}

void ks_append(ks_string *ks, const void *bytes, uint32_t count) {
  uint64_t need = uint64_t{ks->l} + count + 1;
  if (need > UINT32_MAX) return;
  ks_resize(ks, static_cast<uint32_t>(need));
  if (ks->s == nullptr) return;
  if (ks->m < need) count = ks->m - ks->l - 1;  // growth failed: keep what fits
  if (count > 0) memcpy(ks->s + ks->l, bytes, count);
  ks->l += count;
  ks->s[ks->l] = 0;
}

int ks_vprintf(ks_string *ks, const char *format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  uint32_t room = ks->s ? ks->m - ks->l : 0;
  int n = vsnprintf(ks->s ? ks->s + ks->l : nullptr, room, format, ap);
  if (n < 0) {
    va_end(again);
    if (ks->s) ks->s[ks->l] = 0;
    return n;
  }
  if (room < static_cast<uint32_t>(n) + 1) {
    uint64_t want = uint64_t{ks->l} + n + 2;
    if (want > UINT32_MAX ||
        !ks_grow_to(ks, ks_round_pow2(static_cast<uint32_t>(want)), static_cast<uint32_t>(want))) {
      va_end(again);
      if (ks->s) ks->s[ks->l] = 0;  // the truncated first pass is not kept
      return 0;
    }
    vsnprintf(ks->s + ks->l, ks->m - ks->l, format, again);
  }
  va_end(again);
  ks->l += n;
  return n;
}

int ks_printf(ks_string *ks, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = ks_vprintf(ks, format, ap);
  va_end(ap);
  return n;
}

int ks_getline(ks_string *ks, ks_reader reader, FILE *stream) {
  const uint32_t l0 = ks->l;
  for (;;) {
    if (ks->m - ks->l < 200 && ks->m <= UINT32_MAX - 200) {
      ks_grow_to(ks, ks_round_pow2(ks->m + 200), ks->m + 200);
    }
    if (ks->s == nullptr || ks->m - ks->l < 2) break;  // no room left to read into
    if (reader(ks->s + ks->l, static_cast<int>(ks->m - ks->l), stream) == nullptr) break;
    ks->l += static_cast<uint32_t>(strlen(ks->s + ks->l));
    if (ks->l != l0 && ks->s[ks->l - 1] == '\n') break;
  }
  if (ks->l == l0) {
    if (ks->s) ks->s[ks->l] = 0;
    return -1;
  }
  // A carriage return goes only as part of a CR LF line end.
  if (ks->s[ks->l - 1] == '\n') {
    ks->l--;
    if (ks->l > l0 && ks->s[ks->l - 1] == '\r') ks->l--;
  }
  ks->s[ks->l] = 0;
  return 0;
}

void ks_trim(ks_string *ks) {
  if (ks->s == nullptr) return;
  uint32_t start = 0;
  while (start < ks->l && is_space(ks->s[start])) start++;
  uint32_t end = ks->l;
  while (end > start && is_space(ks->s[end - 1])) end--;
  if (start > 0) memmove(ks->s, ks->s + start, end - start);
  ks->l = end - start;
  ks->s[ks->l] = 0;
}

void ks_reverse(ks_string *ks) {
  if (ks->s == nullptr || ks->l < 2) return;
  for (uint32_t i = 0, j = ks->l - 1; i < j; i++, j--) {
    char t = ks->s[i];
    ks->s[i] = ks->s[j];
    ks->s[j] = t;
  }
}

void ks_unescape_u(ks_string *ks) {
  if (ks->s == nullptr) return;
  uint32_t i = 0;
  while (ks->l >= 6 && i <= ks->l - 6) {
    if (ks->s[i] == '\\' && ks->s[i + 1] == 'u') {
      char *end = nullptr;
      long value = strtol(ks->s + i + 2, &end, 16);
      if (end == ks->s + i + 6) {
        ks->s[i] = static_cast<char>((value >> 8) & 0xff);
        ks->s[i + 1] = static_cast<char>(value & 0xff);
        memmove(ks->s + i + 2, ks->s + i + 6, ks->l - (i + 6) + 1);
        ks->l -= 4;
        i += 2;
        continue;
      }
    }
    i++;
  }
  ks->s[ks->l] = 0;
}

int copy_bounded(char *dest, int size, const char *source, int count) {
  if (size <= 0 || count <= 0) return 0;
  int k = count < size - 1 ? count : size - 1;
  memcpy(dest, source, k);
  dest[k] = 0;
  return k;
}

int prefix_equal_nocase(const char *literal, const char *bytes, int count) {
  const size_t literal_len = strlen(literal);
  size_t k = count > 0 ? static_cast<size_t>(count) : 0;
  if (k > literal_len) k = literal_len;
  // As strcasecmp of the literal against the first k bytes: a NUL among
  // them ends the bytes, and a literal longer than k sorts after them.
  const int order = strncasecmp(literal, bytes, k);
  if (order != 0 || k == literal_len) return order;
  return static_cast<unsigned char>(literal[k]);
}

malloc_ptr<char> copy_span(const char *bytes, int count) {
  if (count < 0) count = 0;
  malloc_ptr<char> p = malloc_array<char>(static_cast<size_t>(count) + 1);
  if (!p) return p;
  if (count > 0) memcpy(p.get(), bytes, count);
  p.get()[count] = 0;
  return p;
}

const char *find_crlf(const char *bytes, int count) {
  if (count < 2) return nullptr;
  // memchr skips a line's ordinary bytes many at a time.
  const char *const last = bytes + count - 1;  // a CR here has no LF after it
  for (const char *p = bytes; p < last;) {
    const auto *cr = static_cast<const char *>(memchr(p, '\r', static_cast<size_t>(last - p)));
    if (cr == nullptr) return nullptr;
    if (cr[1] == '\n') return cr;
    p = cr + 1;
  }
  return nullptr;
}

int strip_trailing_char(char *text, char ch) {
  size_t n = strlen(text);
  if (n == 0 || text[n - 1] != ch) return 0;
  text[n - 1] = 0;
  return 1;
}
