#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/c_ptr.h"

namespace {

int g_ring_fd = -1;
uint32_t g_ring_max = RING_LOG_MAX_BYTES;
// Offset of the next ring-log message; messages reserve their bytes here, so
// that threads never write over each other's lines.
std::atomic<uint32_t> g_ring_next{0};

// Opens `path` without following a symbolic link, and only when it is a file
// the ring log may trust (see log.h): the process runs as root and the path
// lies in /tmp, where any local user can plant a file.
int open_trusted_ring_file(const char *path, int flags) {
  unique_fd fd(open(path, flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_nlink != 1)
    return -1;
  return fd.release();
}

// Where a message of `length` bytes goes: after the previous one, or at the
// start of the file when it would pass the bound.
uint32_t reserve_ring_bytes(uint32_t length) {
  uint32_t at = g_ring_next.load(std::memory_order_relaxed);
  uint32_t start;
  do {
    start = at + length > g_ring_max ? 0 : at;
  } while (!g_ring_next.compare_exchange_weak(at, start + length, std::memory_order_relaxed));
  return start;
}

void ring_write(const char *bytes, int length) {
  if (length <= 0) return;
  uint32_t count = static_cast<uint32_t>(length);
  if (count > g_ring_max) count = g_ring_max;  // a message longer than the ring keeps its start
  (void)!pwrite(g_ring_fd, bytes, count, reserve_ring_bytes(count));
}

}  // namespace

log_settings glog;

void log_configure(int32_t level, bool to_syslog) {
  glog.level = level;
  glog.to_syslog = to_syslog ? 1 : 0;
}

int log_syslog_priority(int32_t level) {
  switch (level) {
    case LEVEL_DEBUG:
      return LOG_DEBUG;
    case LEVEL_INFO:
      return LOG_INFO;
    case LEVEL_AD:
      return LOG_NOTICE;
    case LEVEL_WARNING:
      return LOG_WARNING;
    default:
      return level < LEVEL_DEBUG ? LOG_DEBUG : LOG_ERR;
  }
}

void log_emit(int32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  if (glog.to_syslog != 0) {
    vsyslog(log_syslog_priority(level), format, ap);
  } else {
    vfprintf(stdout, format, ap);
    fflush(stdout);
  }
  va_end(ap);
}

int ring_log_fd() { return g_ring_fd; }

int ring_log_save_old_at(const char *path, const char *old_path, unsigned settle_seconds,
                         uint32_t max_bytes) {
  if (settle_seconds > 0) sleep(settle_seconds);
  // Remove whatever is there (a planted link included) and create the copy
  // exclusively, so that the write cannot be redirected. Only root may read
  // it: it holds the clients' URLs.
  unlink(old_path);
  unique_fd old_fd(open(old_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!old_fd) return -1;
  unique_fd ring(open_trusted_ring_file(path, O_RDONLY | O_NONBLOCK));
  if (!ring) return -2;
  char block[4096];
  for (uint32_t copied = 0; copied < max_bytes;) {
    const size_t want = std::min<size_t>(sizeof block, max_bytes - copied);
    ssize_t n = read(ring.get(), block, want);
    if (n == 0) return 0;
    if (n < 0) return errno == EAGAIN ? 0 : -3;
    if (write(old_fd.get(), block, static_cast<size_t>(n)) != n) return 0;
    copied += static_cast<uint32_t>(n);
  }
  return 0;
}

int ring_log_save_old() {
  return ring_log_save_old_at(RING_LOG_PATH, RING_LOG_OLD_PATH, RING_LOG_SETTLE_SECONDS);
}

int ring_log_open_at(const char *path, const char *old_path, unsigned settle_seconds,
                     uint32_t max_bytes) {
  g_ring_fd = -1;
  if (access(path, W_OK) != 0) return -1;
  int saved = ring_log_save_old_at(path, old_path, settle_seconds, max_bytes);
  if (saved != 0) fprintf(stderr, "save old ring log failed err=%d\n", saved);
  // Non-blocking, so that a FIFO planted at the path cannot stall the start;
  // the trust check then refuses it.
  int fd = open_trusted_ring_file(path, O_WRONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(max_bytes)) {
    (void)!ftruncate(fd, max_bytes);
  }
  g_ring_fd = fd;
  g_ring_max = max_bytes;
  g_ring_next.store(0, std::memory_order_relaxed);
  ring_log_printf("new_ring_log pid=%d\n", static_cast<int>(getpid()));
  fprintf(stderr, "ring log started\n");
  return fd;
}

int ring_log_open() {
  return ring_log_open_at(RING_LOG_PATH, RING_LOG_OLD_PATH, RING_LOG_SETTLE_SECONDS);
}

void ring_log_close() {
  if (g_ring_fd >= 0) close(g_ring_fd);
  g_ring_fd = -1;
}

int ring_log_printf(const char *format, ...) {
  if (g_ring_fd == -1) return 0;
  char small[4096];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n <= 0) return n;
  if (static_cast<size_t>(n) < sizeof small) {
    ring_write(small, n);
    return n;
  }
  auto large = malloc_array<char>(static_cast<size_t>(n) + 1);
  if (!large) return 0;
  va_start(ap, format);
  vsnprintf(large.get(), static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  ring_write(large.get(), n);
  return n;
}

void qm_assert_fail(const char *expr, const char *path, const char *function, int line) {
  fprintf(stderr, "Assertion failed: %s (%s: %s: %d)\n", expr, path, function, line);
  fflush(stderr);
  abort();
}

void qm_fatal_check_fail(int line) {
  log_printf(LEVEL_ERROR, "assert failed line=%d\n", line);
  // Other threads may still run: exit() would destroy what they use.
  fflush(nullptr);
  _exit(1);
}
