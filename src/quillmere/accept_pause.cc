#include "quillmere/accept_pause.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "quillmere/event_sets.h"

namespace {

std::atomic<bool> g_accept_paused{false};
int g_wake_fd = -1;

}  // namespace

int accept_wake_open() {
  g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return g_wake_fd;
}

void accept_wake_drain() {
  uint64_t count = 0;
  (void)!read(g_wake_fd, &count, sizeof count);
}

bool accept_paused() { return g_accept_paused.load(); }

void pause_accepting(int listen_fd) {
  if (gengine.listen_epoll < 0 || g_accept_paused.exchange(true)) return;
  if (epoll_ctl(gengine.listen_epoll, EPOLL_CTL_DEL, listen_fd, nullptr) != 0)
    log_printf(LEVEL_WARNING, "listen epoll_ctl error: %s\n", strerror(errno));
}

void resume_accepting(int listen_fd) {
  if (!g_accept_paused.exchange(false)) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = listen_fd;
  if (epoll_ctl(gengine.listen_epoll, EPOLL_CTL_ADD, listen_fd, &ev) != 0)
    log_printf(LEVEL_WARNING, "listen epoll_ctl error: %s\n", strerror(errno));
}

void listener_descriptor_freed() {
  if (!g_accept_paused.load(std::memory_order_relaxed) || g_wake_fd < 0) return;
  const uint64_t one = 1;
  (void)!write(g_wake_fd, &one, sizeof one);
}
