#include "quillmere/unframed.h"

#include "common/log.h"
#include "quillmere/direct.h"
#include "quillmere/event_sets.h"
#include "quillmere/half_log.h"
#include "quillmere/session.h"

read_result relay_unframed(proxy *half) {
  session *s = half->owner;
  half->following = 0;
  s->pipeline.unframed.store(1);
  if (s->pipeline.held_reply.take()) {
    log_printf(LEVEL_WARNING,
               QM_HALF_FMT
               " held reply dropped: this response cannot be followed to its end, "
               "the connection ends with it\n",
               QM_HALF_ARGS(half));
    s->pipeline.reply_dropped.store(1);
  }
  // The responses are not counted from here on: a client parked for a full
  // pipeline would wait for good.
  if (unpark_client(s) != 0) return READ_END;
  return go_direct(half);
}

int unpark_client(session *s) {
  if (s->pipeline.client_parked.load() == 0 || s->pipeline.client_parked.exchange(0) == 0) return 0;
  log_printf(LEVEL_DEBUG, QM_HALF_FMT " pipeline has room, client read again\n",
             QM_HALF_ARGS(&s->request));
  return arm_read(s, HALF_REQUEST, s->client.fd.load(), EPOLL_OP_MOD);
}
