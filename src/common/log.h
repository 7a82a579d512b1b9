// Level-gated log, the ring log, and the two invariant conventions.
//
// The log keeps its own settings: the process sets them once from its
// configuration before any other thread starts (log_configure), so that the
// libraries below the engine log without knowing the process configuration.
#pragma once

#include <cstdint>

enum log_level {
  LEVEL_DEBUG = 0,
  LEVEL_INFO = 1,
  LEVEL_AD = 2,
  LEVEL_WARNING = 3,
  LEVEL_ERROR = 4,
};

struct log_settings {
  int32_t level = LEVEL_DEBUG;  // messages below this level are suppressed
  int32_t to_syslog = 0;        // 1: the system log (daemon mode), 0: standard output
};
extern log_settings glog;

// Sets both; called by the start-up sequence (and by tests and tools).
void log_configure(int32_t level, bool to_syslog);

// Emits the message when glog.level <= level: to standard output, or to the
// system log in daemon mode, at the level's priority (log_syslog_priority).
// Formats carry their own "\n". The macro keeps the level test first so that
// suppressed arguments are never evaluated.
void log_emit(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
#define log_printf(message_level, ...)                                         \
  do {                                                                         \
    if (glog.level <= (message_level)) log_emit((message_level), __VA_ARGS__); \
  } while (0)

// The system log's priority of a level: ERROR err, WARNING warning, AD
// notice, INFO info, DEBUG debug.
int log_syslog_priority(int32_t level);

// Ring log: a trace file under /tmp that exists only when someone created it.
inline constexpr const char RING_LOG_PATH[] = "/tmp/ring_qm_log";
inline constexpr const char RING_LOG_OLD_PATH[] = "/tmp/ring_qm_log_old";

// Size bound of the ring log and of its old copy, in bytes. Both lie in /tmp,
// which is memory on a router; a busy proxy writes about 7 MB a second to it.
#ifndef QM_RING_LOG_MAX_BYTES
#define QM_RING_LOG_MAX_BYTES (4 * 1024 * 1024)
#endif
inline constexpr uint32_t RING_LOG_MAX_BYTES = QM_RING_LOG_MAX_BYTES;

// Seconds ring_log_save_old waits before copying, so that a previous run
// that is still ending can write its last lines.
inline constexpr unsigned RING_LOG_SETTLE_SECONDS = 2;

// The ring log receives every client's URLs, so only a file the process's own
// user made on purpose is used: a regular file, owned by the effective user
// (root for the daemon), with one link. Anything else leaves it off.
//
// /tmp is memory on a router: the ring log and its old copy never grow past
// RING_LOG_MAX_BYTES. Writing wraps to the start of the
// file, as a ring does, and a file found longer is cut to that size.

// Opens the ring log (once, before any thread exists); returns its descriptor
// or -1 when the ring log stays off.
int ring_log_open();
// Copies the current ring log to RING_LOG_OLD_PATH (mode 0600, at most
// RING_LOG_MAX_BYTES): 0, -1 (no copy made), -2 (no ring log it may read) or
// -3 (a read failed).
int ring_log_save_old();
// The same two at other paths, with another wait and size (tests use a
// temporary directory, no wait and small sizes).
int ring_log_open_at(const char *path, const char *old_path, unsigned settle_seconds,
                     uint32_t max_bytes = RING_LOG_MAX_BYTES);
int ring_log_save_old_at(const char *path, const char *old_path, unsigned settle_seconds,
                         uint32_t max_bytes = RING_LOG_MAX_BYTES);
// Closes the ring log and turns it off (tests only: the process never does).
void ring_log_close();
// Descriptor in use, -1 when off.
int ring_log_fd();
int ring_log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Programming errors: prints "Assertion failed: %s (%s: %s: %d)\n" with the
// expression, the module's source path, the function and the line, then aborts.
[[noreturn]] void qm_assert_fail(const char *expr, const char *path, const char *function,
                                 int line);
#define QM_ASSERT(expr, path) ((expr) ? (void)0 : qm_assert_fail(#expr, (path), __func__, __LINE__))

// Data invariants: logs "assert failed line=%d\n" at LEVEL_ERROR and exits 1.
[[noreturn]] void qm_fatal_check_fail(int line);
#define QM_FATAL_CHECK(cond) ((cond) ? (void)0 : qm_fatal_check_fail(__LINE__))

// Source paths named by assertion messages.
inline constexpr const char SRC_PROXY[] = "src/quillmere/proxy";
inline constexpr const char SRC_ADBLOCK[] = "src/adblock/adblock";
inline constexpr const char SRC_BULKFILE[] = "src/adblock/bulkfile";
inline constexpr const char SRC_HTTPS[] = "src/https/https";
inline constexpr const char SRC_HASHMAP[] = "src/common/hashmap";
