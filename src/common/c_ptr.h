// Owners for objects of C libraries and for descriptors.
//
//   using pcre2_code_ptr = c_ptr<pcre2_code, pcre2_code_free>;
//
// Each module declares the aliases for the C types it uses next to the code
// that uses them, so that library headers stay out of the module's interface.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>

template <typename T, void (*Free)(T *)>
struct c_deleter {
  void operator()(T *p) const {
    if (p != nullptr) Free(p);
  }
};

template <typename T, void (*Free)(T *)>
using c_ptr = std::unique_ptr<T, c_deleter<T, Free>>;

struct free_deleter {
  void operator()(void *p) const { free(p); }
};

// Storage from malloc/realloc (what the C libraries and the byte buffers use).
template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

template <typename T>
malloc_ptr<T> malloc_array(size_t count) {
  return malloc_ptr<T>(static_cast<T *>(malloc(count * sizeof(T))));
}

// A descriptor closed by its destructor; -1 means none.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, for a caller that must know whether it worked (a file just
  // written, which must be closed before it is renamed or run): 0, or -1
  // with errno set. Nothing to close is 0.
  [[nodiscard]] int close() {
    const int fd = release();
    return fd < 0 ? 0 : ::close(fd);
  }

 private:
  int fd_ = -1;
};

// A malloc'ed block that either of two threads may release: taken out of its
// field by an atomic exchange, so that it is freed once; freed by the
// destructor when still there.
template <typename T>
class atomic_malloc_ptr {
 public:
  atomic_malloc_ptr() = default;
  ~atomic_malloc_ptr() { reset(); }
  atomic_malloc_ptr(const atomic_malloc_ptr &) = delete;
  atomic_malloc_ptr &operator=(const atomic_malloc_ptr &) = delete;

  T *get() const { return p_.load(); }
  // Frees what was held and holds `p` (null: nothing).
  void reset(T *p = nullptr) { free(p_.exchange(p)); }

 private:
  std::atomic<T *> p_{nullptr};
};
