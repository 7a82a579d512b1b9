#include "quillmere/accept_pause.h"

#include <sys/epoll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "quillmere/event_sets.h"
#include "quillmere/limits.h"

namespace {

// The flag is read on every session's end, without the lock. Pausing and
// resuming change it and the registration together under the lock: a resume
// that ran between a pause's flag and its removal would otherwise add the
// socket back first and leave it removed for good.
std::atomic<bool> g_accept_paused{false};
std::mutex g_pause_lock;
int64_t g_paused_at_us = 0;  // under g_pause_lock

int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

bool accept_paused() { return g_accept_paused.load(std::memory_order_acquire); }

void pause_accepting(int listen_fd) {
  const std::lock_guard<std::mutex> hold(g_pause_lock);
  if (gengine.read_epoll < 0 || g_accept_paused.load(std::memory_order_relaxed)) return;
  if (listen_unregister(listen_fd) != 0) return;
  g_paused_at_us = monotonic_us();
  g_accept_paused.store(true, std::memory_order_release);
}

void resume_accepting(int listen_fd) {
  if (!accept_paused()) return;
  const std::lock_guard<std::mutex> hold(g_pause_lock);
  if (!g_accept_paused.load(std::memory_order_relaxed)) return;
  g_accept_paused.store(false, std::memory_order_release);
  // A failure is logged; the socket then stays out until the next try.
  if (listen_register(listen_fd) != 0) g_accept_paused.store(true, std::memory_order_release);
}

void accept_pause_tick(int64_t now_us) {
  if (!accept_paused()) return;
  int64_t since = 0;
  {
    const std::lock_guard<std::mutex> hold(g_pause_lock);
    since = g_paused_at_us;
  }
  if (now_us - since >= static_cast<int64_t>(ACCEPT_PAUSE_MS) * 1000)
    resume_accepting(gengine.listen_fd);
}

int accept_pause_wait_ms(int wait_ms) {
  return accept_paused() && wait_ms > ACCEPT_PAUSE_MS ? ACCEPT_PAUSE_MS : wait_ms;
}

void listener_descriptor_freed() {
  if (!g_accept_paused.load(std::memory_order_relaxed)) return;
  resume_accepting(gengine.listen_fd);
}
