// Owners of the buffers a relayed message lives in, beside the C library
// owners of c_ptr.h:
//
//   malloc_ptr<char> + malloc_resize  a gathered message that grows in place
//   owned_text                        a zero-terminated copy of a header field
//   atomic_owner<T>                   a record that one thread hands another
//
// A buffer only one thread at a time can reach has a plain unique owner. Where
// two threads race for a pointer, it sits in an atomic_owner: whoever takes it
// out (atomic exchange) owns it from then on, and its owner releases it.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "common/c_ptr.h"
#include "common/ks_string.h"

// Resizes the storage of `buffer` to `count` elements, keeping its contents
// (realloc; an empty owner gets new storage). False when memory ran out: the
// buffer is then unchanged.
template <typename T>
[[nodiscard]] bool malloc_resize(malloc_ptr<T> &buffer, size_t count) {
  void *grown = realloc(buffer.get(), count * sizeof(T));
  if (grown == nullptr) return false;
  (void)buffer.release();  // realloc released or kept it; `grown` is the storage now
  buffer.reset(static_cast<T *>(grown));
  return true;
}

// A zero-terminated text of its own (malloc'ed), or none.
class owned_text {
 public:
  owned_text() = default;
  // Takes over `text` (zero-terminated, or null).
  explicit owned_text(malloc_ptr<char> text) : text_(std::move(text)) {}
  // A copy of `count` bytes at `bytes` with a zero after them (copy_span);
  // none when memory ran out.
  static owned_text copy(const char *bytes, int count) {
    return owned_text(copy_span(bytes, count));
  }

  // The text, null when there is none.
  const char *get() const { return text_.get(); }
  // The text, empty when there is none.
  const char *c_str() const { return text_ ? text_.get() : ""; }
  std::string_view view() const {
    return text_ ? std::string_view(text_.get()) : std::string_view();
  }
  explicit operator bool() const { return text_ != nullptr; }
  void reset() { text_.reset(); }

 private:
  malloc_ptr<char> text_;
};

// A slot through which one thread hands a record to another. It owns what it
// holds: put and take move the ownership in and out by atomic exchange, and
// whatever is left in the slot is released with it.
template <typename T, typename Deleter = std::default_delete<T>>
class atomic_owner {
 public:
  using owner = std::unique_ptr<T, Deleter>;

  atomic_owner() = default;
  ~atomic_owner() { owner(slot_.load(std::memory_order_acquire)); }
  atomic_owner(const atomic_owner &) = delete;
  atomic_owner &operator=(const atomic_owner &) = delete;

  // Puts `value` in; returns what the slot held before.
  owner put(owner value, std::memory_order order = std::memory_order_seq_cst) {
    return owner(slot_.exchange(value.release(), order));
  }
  // Takes the record out, leaving the slot empty.
  owner take(std::memory_order order = std::memory_order_seq_cst) {
    return owner(slot_.exchange(nullptr, order));
  }
  // The record in the slot, without taking it (for tests and diagnostics:
  // another thread may take it at any moment).
  T *peek() const { return slot_.load(); }

 private:
  std::atomic<T *> slot_{nullptr};
};
