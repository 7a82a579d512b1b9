#include "quillmere/watchdog.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/log.h"
#include "quillmere/half_log.h"
#include "quillmere/limits.h"
#include "quillmere/reclaim.h"
#include "quillmere/session_life.h"

namespace {

thread_local uint32_t t_last_sweep = 0;

}  // namespace

void limits_sweep(int index) {
  const uint32_t now = engine_clock_now();
  if (now == t_last_sweep || limits_fd_limit() == 0) return;
  t_last_sweep = now;
  const int high = session_table_high();
  const int workers = limits_worker_count();
  for (int fd = index % workers; fd < high; fd += workers) {
    session *s = session_table_at(fd);
    if (s == nullptr || !session_acquire(s)) continue;
    const proxy *which = nullptr;
    int seconds = 0;
    const char *limit = limit_reached(s, now, &which, &seconds);
    if (limit != nullptr) {
      log_printf(LEVEL_INFO, QM_HALF_FMT " %s time limit of %d s reached, close\n",
                 QM_HALF_ARGS(which), limit, seconds);
    }
    session_release(s, limit != nullptr, which);
  }
}

int listener_shed_idle(int wanted) {
  reclaim_worker_enter(limits_worker_count());
  const int ended = shed_idle_sessions(wanted);
  reclaim_worker_enter(-1);
  return ended;
}

int shed_idle_sessions(int wanted) {
  if (limits_fd_limit() == 0 || wanted <= 0) return 0;
  struct candidate {
    uint32_t stamp;
    session *s;
  };
  std::vector<candidate> idle;
  const int high = session_table_high();
  for (int fd = 0; fd < high; ++fd) {
    session *s = session_table_at(fd);
    if (s == nullptr || s->refcount.load(std::memory_order_acquire) < 0 || !session_is_idle(s))
      continue;
    const uint32_t stamp = s->last_progress.load(std::memory_order_relaxed);
    // A response relayed directly may still be flowing: only a connection
    // quiet for a moment is taken for idle.
    if (limits_elapsed(engine_clock_now(), stamp) < static_cast<int32_t>(SHED_MIN_QUIET_S))
      continue;
    idle.push_back({stamp, s});
  }
  const auto take = std::min(idle.size(), static_cast<size_t>(wanted));
  const uint32_t now = engine_clock_now();
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(take), idle.end(),
                    [now](const candidate &a, const candidate &b) {
                      return limits_elapsed(now, a.stamp) > limits_elapsed(now, b.stamp);
                    });
  int ended = 0;
  for (size_t i = 0; i < take; ++i) {
    session *s = idle[i].s;
    // Records stay while the caller is bound: a session ended meanwhile is
    // only refused here.
    if (!session_acquire(s)) continue;
    const bool still_idle = session_is_idle(s);
    if (still_idle) {
      log_printf(LEVEL_INFO, QM_HALF_FMT " idle for %d s, closed: descriptors are short\n",
                 QM_HALF_ARGS(&s->request), limits_elapsed(now, idle[i].stamp));
      ++ended;
    }
    session_release(s, still_idle, &s->request);
  }
  return ended;
}
