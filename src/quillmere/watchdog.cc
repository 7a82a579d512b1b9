#include "quillmere/watchdog.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/log.h"
#include "quillmere/config.h"
#include "quillmere/half_log.h"
#include "quillmere/limits.h"
#include "quillmere/reclaim.h"
#include "quillmere/session.h"
#include "quillmere/session_life.h"
#include "quillmere/upstream.h"

namespace {

thread_local uint32_t t_last_sweep = 0;

// Ranks of shed_idle_sessions (SHED_MIN_QUIET_S): the lower goes first.
enum shed_rank_kind : int { SHED_IDLE = 0, SHED_STALLED = 1, SHED_KEEP = 2 };

int shed_rank(const session *s, int32_t quiet) {
  if (session_is_idle(s)) {
    // Nothing under way between two requests, or nothing ever sent; a
    // response half relayed untouched may still carry a tunnel's bytes.
    const bool untouched = s->response.state.load(std::memory_order_acquire) == PROXY_DIRECT ||
                           s->pipeline.unframed.load(std::memory_order_relaxed) != 0;
    if (!untouched || quiet >= static_cast<int32_t>(SHED_MIN_QUIET_S)) return SHED_IDLE;
    return SHED_KEEP;
  }
  // A new connection still in its hello or its first header, before any
  // upstream was opened for it.
  if (s->opened_at.load(std::memory_order_relaxed) == 0 || s->upstream.fd.load() != 0)
    return SHED_KEEP;
  const int state = s->request.state.load(std::memory_order_acquire);
  if (state == PROXY_TLS_HELLO) return SHED_STALLED;
  if (state == PROXY_HTTP && s->header_since.load(std::memory_order_relaxed) != 0)
    return SHED_STALLED;
  return SHED_KEEP;
}

bool client_has_unread_bytes(const session *s) {
  int pending = 0;
  const int fd = s->client.fd.load();
  return fd > 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

}  // namespace

void limits_sweep(int index) {
  const uint32_t now = engine_clock_now();
  if (now == t_last_sweep || !session_table_ready()) return;
  t_last_sweep = now;
  if (index == 0) {
    (void)limits_trim_after_burst(gconfig.total_conn.load(std::memory_order_relaxed));
    (void)limits_trim_after_release(now);
  }
  const int high = session_table_high();
  const int workers = limits_worker_count();
  for (int fd = index % workers; fd < high; fd += workers) {
    session *s = session_table_at(fd);
    if (s == nullptr || !session_acquire(s)) continue;
    const proxy *which = nullptr;
    int seconds = 0;
    const char *limit = limit_reached(s, now, &which, &seconds);
    bool end = limit != nullptr;
    if (end) {
      log_printf(LEVEL_INFO, QM_HALF_FMT " %s time limit of %d s reached, close\n",
                 QM_HALF_ARGS(which), limit, seconds);
    } else {
      // A quiet intercepted session keeps its client's side only.
      end = upstream_release_when_quiet(s, now) < 0;
    }
    session_release(s, end, which);
  }
}

int shed_idle_sessions(int wanted) {
  if (!session_table_ready() || wanted <= 0) return 0;
  struct candidate {
    int rank;
    int32_t quiet;
    uint32_t seq;
    session *s;
  };
  const uint32_t now = engine_clock_now();
  std::vector<candidate> found;
  const int high = session_table_high();
  for (int fd = 0; fd < high; ++fd) {
    session *s = session_table_at(fd);
    if (s == nullptr || s->refcount.load(std::memory_order_acquire) < 0) continue;
    const int32_t quiet =
        engine_clock_elapsed(now, s->last_progress.load(std::memory_order_relaxed));
    const int rank = shed_rank(s, quiet);
    if (rank != SHED_KEEP) found.push_back({rank, quiet, s->table_seq, s});
  }
  const auto take = std::min(found.size(), static_cast<size_t>(wanted));
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(take), found.end(),
                    [](const candidate &a, const candidate &b) {
                      if (a.rank != b.rank) return a.rank < b.rank;
                      if (a.quiet != b.quiet) return a.quiet > b.quiet;
                      return static_cast<int32_t>(a.seq - b.seq) < 0;  // the older first
                    });
  int ended = 0;
  for (size_t i = 0; i < take; ++i) {
    session *s = found[i].s;
    // Records stay while the caller is bound: a session ended meanwhile is
    // only refused here.
    if (!session_acquire(s)) continue;
    int rank = shed_rank(s, found[i].quiet);
    // Bytes the client sent that nobody has read yet: closing would reset
    // the connection (and the request has arrived: it is no longer idle).
    if (rank == SHED_IDLE && client_has_unread_bytes(s)) rank = SHED_KEEP;
    if (rank != SHED_KEEP) {
      log_printf(LEVEL_INFO, QM_HALF_FMT " %s for %d s, closed: descriptors are short\n",
                 QM_HALF_ARGS(&s->request), rank == SHED_STALLED ? "stalled" : "idle",
                 found[i].quiet);
      ++ended;
    }
    session_release(s, rank != SHED_KEEP, &s->request);
  }
  return ended;
}
