#include "quillmere/upstream.h"

#include <poll.h>
#include <sys/ioctl.h>

#include "common/log.h"
#include "quillmere/config.h"
#include "quillmere/event_sets.h"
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

// Whether a socket holds bytes nobody has read yet.
bool socket_has_bytes(int fd) {
  int pending = 0;
  return fd > 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

// The cheap part, without the gates: an intercepted session with both sides
// up, quiet for the spell.
bool may_release(const session *s, uint32_t now) {
  if (s->closing.load(std::memory_order_acquire) != 0) return false;
  if (!s->upstream.tls.up() || !s->client.tls.up()) return false;
  return engine_clock_elapsed(now, s->last_progress.load(std::memory_order_relaxed)) >=
         upstream_release_quiet_s();
}

bool half_at_rest(const proxy *half) {
  return half->state.load() == PROXY_NEW && half->msg.len == 0 && half->msg.next_size() == 0 &&
         half->out.writer_bits() == 0 && half->out.reply.peek() == nullptr &&
         half->gate.hangup.load(std::memory_order_relaxed) == 0 &&
         half->gate.drained.load(std::memory_order_relaxed) != 0;
}

bool peer_at_rest(peer *p) {
  tls_context *c = p->tls.context.peek();
  return c != nullptr && p->tls.queued == 0 && !tls_holds_bytes(c) &&
         !socket_has_bytes(p->fd.load());
}

// The upstream is connected, or was shut down after a response (retired:
// the next request connects again); not a connect under way.
bool upstream_settled(const session *s) {
  const bool connected = s->request.connected.load() != 0;
  return s->upstream.fd.load() > 0 ? connected : !connected;
}

// With both halves' gates held: nothing is in flight either way, and
// nothing waits to be read on either side (a request that arrived, or the
// origin's alert or close, goes to its reader as usual).
bool nothing_in_flight(session *s) {
  const ::pipeline &line = s->pipeline;
  return half_at_rest(&s->request) && half_at_rest(&s->response) && upstream_settled(s) &&
         s->request.stream_left == 0 && s->response.following == 0 && line.due() == 0 &&
         s->response.responses_read == line.forwarded_count() &&
         line.held_reply.peek() == nullptr && line.client_parked.load() == 0 &&
         line.unframed.load() == 0 && line.tunnel.load() == 0 && line.reply_dropped.load() == 0 &&
         s->response_since.load(std::memory_order_relaxed) == 0 &&
         s->upstream_gate.load(std::memory_order_acquire) == 0 && peer_at_rest(&s->client) &&
         peer_at_rest(&s->upstream);
}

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

int upstream_release_when_quiet(session *s, uint32_t now) {
  if (!may_release(s, now)) return 0;
  // Both readers are armed while the session is at rest; a worker that is
  // reading either has work, and the session is not quiet.
  if (!take_armed_reader(s, HALF_REQUEST)) return 0;
  const int client_fd = s->client.fd.load();
  // Held by the request half, the upstream socket can neither come (only its
  // reader connects) nor go (only the response half's reader retires it).
  // A retired upstream has no reader: its response half is not armed.
  const bool retired = s->upstream.fd.load() == 0;
  if (!retired && !take_armed_reader(s, HALF_RESPONSE))
    return arm_read(s, HALF_REQUEST, client_fd, EPOLL_OP_MOD) != 0 ? -1 : 0;
  // Only the sweep's own reference: no worker is inside a handler of the
  // session. One that armed a reader a moment ago may still be finishing
  // that arming (the kernel's look at the socket) until it lets go, and an
  // event's handler takes its reference before it touches a socket.
  const bool alone = s->refcount.load(std::memory_order_acquire) == 1;
  if (!alone || !may_release(s, now) || !nothing_in_flight(s)) {
    // Handed back as they were; an event that came meanwhile is looked at
    // again by the kernel.
    if (!retired && arm_read(s, HALF_RESPONSE, s->upstream.fd.load(), EPOLL_OP_MOD) != 0) return -1;
    return arm_read(s, HALF_REQUEST, client_fd, EPOLL_OP_MOD) != 0 ? -1 : 0;
  }
  log_printf(LEVEL_INFO, "%s:%d upstream %s:%d released after %d s quiet [%s]\n", s->client.addr,
             s->client.port, s->upstream.addr, s->upstream.port,
             engine_clock_elapsed(now, s->last_progress.load(std::memory_order_relaxed)),
             s->upstream.server_name);
  tls_release_upstream(s);
  // No worker can use the socket now: both readers are held here, both
  // writers are idle (no write registration is armed) and no handler runs.
  // Its number may go to the next connection at once.
  s->request.connected.store(0);
  close_session_socket(s->upstream.fd.exchange(0), s->request.out.registered != 0);
  close_session_socket(s->retired_upstream.exchange(0));
  s->request.out.registered = 0;
  // The response half stays unarmed until the next upstream is registered
  // (arm_upstream_read): an event of the old socket fetched before it left
  // the set finds the gate closed and is dropped.
  if (!retired) {
    s->response.gate.drained.store(1, std::memory_order_relaxed);
    s->response.gate.hangup.store(0, std::memory_order_relaxed);
  }
  limits_note_released();
  return arm_read(s, HALF_REQUEST, client_fd, EPOLL_OP_MOD) != 0 ? -1 : 1;
}
