// Owners for objects of C libraries and for descriptors.
//
//   using pcre2_code_ptr = c_ptr<pcre2_code, pcre2_code_free>;
//
// Each module declares the aliases for the C types it uses next to the code
// that uses them, so that library headers stay out of the module's interface.
#pragma once

#include <unistd.h>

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

 private:
  int fd_ = -1;
};
