#include "quillmere/session_life.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "common/log.h"
#include "common/spawn_guard.h"
#include "quillmere/accept_pause.h"
#include "quillmere/config.h"
#include "quillmere/event_sets.h"
#include "quillmere/limits.h"
#include "quillmere/reclaim.h"
#include "quillmere/socket.h"
#include "quillmere/tls_side.h"

namespace {

// Connection-tracking socket options (linux/netfilter_ipv4.h and
// netfilter_ipv6/ip6_tables.h, whose includes clash with the C library's).
constexpr int SO_ORIGINAL_DST_OPTION = 80;
constexpr int IP6T_SO_ORIGINAL_DST_OPTION = 80;

// Marks a destroyed session: late acquires stay below 1.
constexpr int32_t REFCOUNT_DEAD = -65535;

int live_count() { return gconfig.total_conn.load(std::memory_order_relaxed); }

}  // namespace

void close_session_socket(int fd, bool in_write_set) {
  if (fd <= 0) return;
  // Closing a socket's last descriptor takes it out of every event set
  // within close() itself (the kernel drops its registrations as the socket
  // is released, before close returns): no wait that starts afterwards can
  // report it, and a wait that fetched an event for it before is one the
  // reclaim of the session record already waits out (reclaim.h). Nothing
  // else holds a session socket's descriptor: workers touch a socket only
  // under a reference of its session, and the session ends when the last
  // reference goes. A descriptor number that a new connection gets next is
  // a new socket with registrations of its own. The one copy there can be
  // is a child process's, between its spawn and its exec (spawn_guard.h):
  // then the registrations go first, explicitly, as before.
  if (close_alone_begin()) {
    close(fd);
    close_alone_end();
    return;
  }
  event_set_remove(gengine.read_epoll, fd);
  if (in_write_set) event_set_remove(gengine.write_epoll, fd);
  close(fd);
}

session *session_create(int fd, const sockaddr *address, bool read_now) {
  session *s = session_new();
  if (s == nullptr) {
    close(fd);
    log_printf(LEVEL_ERROR, "session_create error\n");
    return nullptr;
  }
  s->client.fd = fd;
  sockaddr_to_text(address, s->client.addr, &s->client.port);
  if (get_original_dst(fd, s->upstream.addr, &s->upstream.port) != 0) {
    log_printf(LEVEL_ERROR, "%s:%d accepted, but can't get dst ip. total conn:%d\n", s->client.addr,
               s->client.port, live_count());
    close(s->client.fd.exchange(0));
    reclaim_session(s);
    return nullptr;
  }
  // A connection addressed to the proxy itself has the listening port as its
  // destination: any other port was redirected, and needs no look at the
  // local address.
  if (s->upstream.port == gconfig.port &&
      addressed_to_proxy(fd, s->upstream.addr, s->upstream.port)) {
    log_printf(LEVEL_WARNING, "%s:%d accepted, but it was not redirected. total conn:%d\n",
               s->client.addr, s->client.port, live_count());
    close(s->client.fd.exchange(0));
    reclaim_session(s);
    return nullptr;
  }
  const int live = gconfig.total_conn.fetch_add(1) + 1;
  log_printf(LEVEL_INFO, "%s:%d connect to %s:%d ready. total conn:%d\n", s->client.addr,
             s->client.port, s->upstream.addr, s->upstream.port, live);
  // Watched for its time limits from now on.
  session_table_add(s, fd);
  // Once armed, a worker may end the session at any moment; nothing here
  // touches it afterwards. A session that cannot be armed would never be
  // served: it ends at once.
  const int registered = read_now ? register_read_disarmed(s, HALF_REQUEST, fd)
                                  : arm_read(s, HALF_REQUEST, fd, EPOLL_OP_ADD);
  if (registered != 0) {
    s->refcount.store(1);
    session_release(s, true, &s->request);
    return nullptr;
  }
  return s;
}

bool session_acquire(session *s) {
  if (s->refcount.fetch_add(1, std::memory_order_acquire) + 1 < 1) return false;
  if (s->closing.load(std::memory_order_acquire) != 0) {
    // Ending already: whoever holds the last reference destroys it.
    session_release(s, false);
    return false;
  }
  return true;
}

void session_release(session *s, bool close, const proxy *handled) {
  if (close) s->closing.fetch_add(1, std::memory_order_acq_rel);
  if (s->refcount.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) return;
  if (s->closing.load(std::memory_order_acquire) == 0) return;
  // Only the thread that moves the count from 0 to dead destroys: an event
  // may have acquired the session again in the meantime.
  int32_t expected = 0;
  if (!s->refcount.compare_exchange_strong(expected, REFCOUNT_DEAD, std::memory_order_acq_rel))
    return;
  session_destroy(s, handled != nullptr ? handled : &s->request);
}

void session_destroy(session *s, const proxy *handled) {
  s->refcount.store(REFCOUNT_DEAD, std::memory_order_release);
  session_table_remove(s);
  const int live = gconfig.total_conn.fetch_sub(1) - 1;
  log_printf(LEVEL_INFO, "%s:%d connect to %s:%d close. total conn:%d\n", handled->src->addr,
             handled->src->port, handled->dst->addr, handled->dst->port, live);

  tls_session_end(s);
  // Out of the event sets with their closing (close_session_socket), before
  // the record goes to the reclaimer.
  close_session_socket(s->upstream.fd.exchange(0), s->request.out.registered != 0);
  close_session_socket(s->retired_upstream.exchange(0));
  close_session_socket(s->client.fd.exchange(0), s->response.out.registered != 0);
  // Accepting paused for want of descriptors may resume.
  listener_descriptor_freed();
  tls_session_free(s);
  s->filter_request.take();
  s->pipeline.release_all();
  for (proxy *half : {&s->request, &s->response}) {
    half->msg.drop_next();
    proxy_reset_message(half);
    half->out.reply.take();
    half->out.owned.reset();
    half->out.held.reset();
    half->pipe.release();
  }
  reclaim_session(s);
}

bool addressed_to_proxy(int fd, const char *dst_text, uint16_t dst_port) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) return false;
  char text[ADDR_TEXT_SIZE] = {};
  uint16_t port = 0;
  sockaddr_to_text(reinterpret_cast<sockaddr *>(&local), text, &port);
  // An IPv4 client on the IPv6 socket has a mapped local address.
  constexpr std::string_view mapped = "::ffff:";
  std::string_view local_text = text;
  if (local_text.starts_with(mapped) && local_text.find('.') != std::string_view::npos)
    local_text.remove_prefix(mapped.size());
  return port == dst_port && local_text == dst_text;
}

int get_original_dst(int fd, char *text, uint16_t *port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  bool found = false;
  if (gconfig.ipv6)
    found = getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST_OPTION, &address, &length) == 0;
  if (!found) {
    length = sizeof address;
    if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST_OPTION, &address, &length) != 0) return -1;
  }
  sockaddr_to_text(reinterpret_cast<sockaddr *>(&address), text, port);
  return 0;
}

int arm_upstream_read(session *s) {
  const int fd = s->upstream.fd.load();
  if (s->upstream_gate.load(std::memory_order_acquire) == 0)
    return arm_read(s, HALF_RESPONSE, fd, EPOLL_OP_ADD);
  // The response half still writes what it made of the previous upstream;
  // its writer arms this one when it is done, unless it finished meanwhile.
  if (register_read_disarmed(s, HALF_RESPONSE, fd) != 0) return -1;
  const uint8_t before = s->upstream_gate.fetch_or(GATE_PENDING, std::memory_order_acq_rel);
  if (before & GATE_BUSY) return 0;
  s->upstream_gate.store(0, std::memory_order_release);
  return arm_read(s, HALF_RESPONSE, fd, EPOLL_OP_MOD);
}

void retire_upstream(session *s) {
  // Set before the request half can see the upstream gone and connect anew.
  s->upstream_gate.fetch_or(GATE_BUSY, std::memory_order_acq_rel);
  const int fd = s->upstream.fd.exchange(0);
  if (fd > 0) {
    // Its read registration goes now, so that the hang-up below reaches no
    // reader of the next upstream. Its write registration stays: should the
    // request half still be writing to it, that write now fails and ends the
    // session instead of waiting for an event that would never come.
    event_set_remove(gengine.read_epoll, fd);
    shutdown(fd, SHUT_RDWR);
    close_session_socket(s->retired_upstream.exchange(fd));
  }
  s->request.connected.store(0);
}

namespace {

// The record made anew around the next message's bytes, which stay in its
// buffer: they begin the next message where they lie. Apart from the reset
// of every keep-alive message, which has none.
[[gnu::noinline]] void renew_keeping_next(message *m) {
  message::next_start next = m->leave_next();
  std::destroy_at(m);
  std::construct_at(m);
  m->begin_with(std::move(next));
}

}  // namespace

void proxy_reset_message(proxy *half) {
  body_budget_release(half);
  // The record is made anew in place: its destructor releases what it owns,
  // the buffer first (an assignment from a fresh one would move every part
  // and destroy the temporary too, on every keep-alive request).
  message &m = half->msg;
  if (m.next_size() > 0) {
    renew_keeping_next(&m);
    return;
  }
  m.release_buffer();
  std::destroy_at(&m);
  std::construct_at(&m);
}
