#include "quillmere/upstream.h"

#include <poll.h>

#include "common/log.h"
#include "quillmere/config.h"
#include "quillmere/limits.h"
#include "quillmere/session_life.h"
#include "quillmere/socket.h"
#include "quillmere/tls_side.h"

namespace {

// Whether a connect that was under way has completed by now: a nearby
// upstream often answers before connect() even returns. A failure is left to
// the write set, which reports it. Only a TLS upstream is asked: its writer
// starts with the handshake, which must know. A plain upstream's first send
// tells as much for no call of its own (write_worker.cc).
bool connected_meanwhile(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) == 0 && (p.revents & POLLOUT);
}

int live_count() { return gconfig.total_conn.load(std::memory_order_relaxed); }

}  // namespace

int upstream_connect(session *s, proxy *half) {
  // The request half's reader and writer alternate, so nothing can still be
  // using a socket the response half shut down.
  close_session_socket(s->retired_upstream.exchange(0));
  half->out.registered = 0;
  s->connect_since.store(0, std::memory_order_relaxed);
  // An intercepted session's next upstream gets a handshake of its own.
  if (tls_renew_upstream(s) != 0) return -1;
  int fd = 0;
  s->upstream.keepalive.store(0, std::memory_order_relaxed);
  const connect_result rc = socket_connect(half->dst->addr, half->dst->port, &fd);
  if (rc == CONNECT_FAILED) {
    log_printf(LEVEL_INFO, "%s:%d connect to %s:%d failed. total conn:%d\n", half->src->addr,
               half->src->port, half->dst->addr, half->dst->port, live_count());
    return -1;
  }
  half->dst->fd.store(fd);
  if (rc == CONNECT_IN_PROGRESS) {
    log_printf(LEVEL_INFO, "%s:%d connect to %s:%d inprogress. total conn:%d\n", half->src->addr,
               half->src->port, half->dst->addr, half->dst->port, live_count());
    // Otherwise the first send, or the write set, reports the outcome.
    if (!s->upstream.tls.handshaking() || !connected_meanwhile(fd)) {
      s->connect_since.store(engine_clock_now(), std::memory_order_relaxed);
      return 0;
    }
  }
  return upstream_connected(s, half);
}

int upstream_connected(session *s, proxy *half) {
  log_printf(LEVEL_INFO, "%s:%d connect to %s:%d success. total conn:%d\n", half->src->addr,
             half->src->port, half->dst->addr, half->dst->port, live_count());
  half->connected.store(1);
  s->connect_since.store(0, std::memory_order_relaxed);
  // An upstream that starts with its TLS handshake is read once the
  // handshake's first step has been written (tls_write_step).
  if (s->upstream.tls.handshaking()) return 0;
  return arm_upstream_read(s);
}
