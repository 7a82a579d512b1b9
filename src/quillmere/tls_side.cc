#include "quillmere/tls_side.h"

#include <sys/socket.h>

#include <utility>

#include "https/tls.h"
#include "quillmere/session.h"

int tls_renew_upstream(session *s) {
  const bool released = s->upstream.tls.state.load() == TLS_SIDE_RELEASED;
  if (!s->client.tls.up() ||
      (!released && (s->upstream.tls.context.peek() == nullptr || !s->upstream.tls.up())))
    return 0;
  tls_context_ptr fresh;
  if (tls_prepare_client(&fresh, {&s->upstream.fd, s->upstream.addr, s->upstream.port},
                         s->upstream.server_name) != TLS_PREPARED)
    return -1;
  s->upstream.tls.state.store(TLS_SIDE_HANDSHAKE);
  s->upstream.tls.write_wait.store(0);
  s->upstream.tls.context.put(std::move(fresh));
  s->response.state.store(PROXY_HANDSHAKE);
  return 0;
}

void tls_release_upstream(session *s) {
  tls_side &side = s->upstream.tls;
  // Signed, so that the origin sees a clean end and the session it gave
  // stays good for the resumption.
  tls_close_notify(side.context.peek());
  side.state.store(TLS_SIDE_RELEASED);
  side.write_wait.store(0);
  side.drained = 1;
  side.end_queued = 0;
  side.context.take();
}

void tls_session_end(session *s) {
  for (peer *p : {&s->client, &s->upstream}) {
    const int fd = p->fd.load();
    if (fd <= 0 || !p->tls.up()) continue;
    // An end the other side did not sign is not passed on as a clean one.
    peer *other = p == &s->client ? &s->upstream : &s->client;
    if (tls_ended_unclean(other->tls.context.peek())) continue;
    // A connection about to be reset (what a failure on the other side
    // becomes) must not look like a clean end.
    linger hard{};
    socklen_t size = sizeof hard;
    if (getsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, &size) == 0 && hard.l_onoff != 0 &&
        hard.l_linger == 0)
      continue;
    tls_close_notify(p->tls.context.peek());
  }
}

// What the sessions used goes back to the system with the engine's own
// trims, after a burst and once the workers are quiet (limits.h).
void tls_session_free(session *s) {
  s->client.tls.drop();
  s->upstream.tls.drop();
}
