#include "quillmere/direct.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "quillmere/half_log.h"

namespace {

// What a reason relays untouched besides the half's current message.
constexpr uint8_t EFFECT_UNFRAME = 1;      // the rest of the connection
constexpr uint8_t EFFECT_NUDGE_OTHER = 2;  // the other half's next message too
constexpr uint8_t EFFECT_DROP_HELD = 4;    // a held reply can no longer go out
constexpr uint8_t EFFECT_FOLLOW = 8;       // the body is followed to its end
constexpr uint8_t EFFECT_TLS = 16;         // both halves, both TLS sides dropped

struct reason_row {
  const char *name;
  uint8_t effects;
};

constexpr reason_row REASONS[] = {
    {"none", 0},
    {"not http", EFFECT_UNFRAME | EFFECT_NUDGE_OTHER},
    {"response not http", 0},
    {"unframed", 0},
    {"header too big", 0},
    {"bad header", 0},
    {"large body", 0},
    {"large chunked body", EFFECT_UNFRAME},
    {"super pass", 0},
    {"body budget", 0},
    {"cannot frame", EFFECT_UNFRAME | EFFECT_NUDGE_OTHER},
    {"expect before chunks", EFFECT_UNFRAME},
    {"pipeline full", EFFECT_UNFRAME},
    {"unfollowable response", EFFECT_UNFRAME | EFFECT_DROP_HELD},
    {"bad encoding", EFFECT_UNFRAME | EFFECT_DROP_HELD | EFFECT_NUDGE_OTHER},
    {"ended inside a message", EFFECT_UNFRAME},
    {"follow body", EFFECT_FOLLOW},
    {"tls relay", EFFECT_TLS},
};
constexpr int REASON_COUNT = static_cast<int>(sizeof REASONS / sizeof REASONS[0]);
static_assert(REASON_COUNT == DIRECT_TLS_RELAY + 1, "a row per direct_reason");

proxy *other_half(proxy *half) {
  session *s = half->owner;
  return half == &s->request ? &s->response : &s->request;
}

}  // namespace

const char *direct_reason_name(int reason) {
  if (reason < 0 || reason >= REASON_COUNT) return "unknown";
  return REASONS[reason].name;
}

read_result go_direct(proxy *half, direct_reason why) {
  session *s = half->owner;
  const uint8_t effects = REASONS[why].effects;
  half->why = why;
  if (effects & EFFECT_FOLLOW) half->following = 1;
  if (effects & EFFECT_DROP_HELD) half->following = 0;
  if (effects & EFFECT_TLS) {
    half->src->tls.drop();
    half->dst->tls.drop();
  }
  half->state.store(PROXY_DIRECT);
  if (effects & EFFECT_UNFRAME) s->pipeline.set_unframed();
  if ((effects & EFFECT_DROP_HELD) && s->pipeline.drop_held()) {
    log_printf(LEVEL_WARNING,
               QM_HALF_FMT
               " held reply dropped: this response cannot be followed to its end, "
               "the connection ends with it\n",
               QM_HALF_ARGS(half));
  }
  proxy *other = other_half(half);
  if (effects & EFFECT_TLS) {
    other->why = why;
    other->state.store(PROXY_DIRECT);
  } else if (effects & EFFECT_NUDGE_OTHER) {
    // Only when the other half is still idle: a transition of its own wins.
    int32_t idle = PROXY_NEW;
    if (other->state.compare_exchange_strong(idle, PROXY_DIRECT)) other->why = why;
  }
  if (glog.level <= LEVEL_DEBUG) {
    char mode[HALF_MODE_TEXT_SIZE];
    log_printf(LEVEL_DEBUG, QM_HALF_FMT " direct: %s, mode %s\n", QM_HALF_ARGS(half),
               direct_reason_name(why), half_mode_text(half_mode(half), mode, sizeof mode));
  }
  return READ_FORWARD;
}

uint32_t half_mode(const proxy *half) {
  const session *s = half->owner;
  uint32_t mode = 0;
  if (half->state.load(std::memory_order_relaxed) == PROXY_DIRECT) mode |= MODE_DIRECT;
  if (half->following) mode |= MODE_FOLLOWING;
  if (s != nullptr && s->pipeline.is_unframed()) mode |= MODE_UNFRAMED;
  if (half->src != nullptr && half->src->tls.up(std::memory_order_relaxed)) mode |= MODE_TLS;
  if (half->stream_left > 0) mode |= MODE_STREAMING;
  if (half->msg.until_close) mode |= MODE_UNTIL_CLOSE;
  if (half->pipe.is_open()) mode |= MODE_PIPED;
  if (half->msg.modify) mode |= MODE_REWRITE;
  if (s != nullptr && s->pipeline.held_reply.peek() != nullptr) mode |= MODE_HELD_REPLY;
  if (half->msg.next_size() > 0) mode |= MODE_PIPELINED;
  return mode;
}

const char *half_mode_text(uint32_t mode, char *out, size_t size) {
  static const char *const names[] = {"direct",     "following",   "unframed", "tls",
                                      "streaming",  "until-close", "piped",    "rewrite",
                                      "held-reply", "pipelined"};
  if (size == 0) return out;
  out[0] = 0;
  size_t used = 0;
  for (size_t bit = 0; bit < sizeof names / sizeof names[0]; ++bit) {
    if ((mode & (uint32_t{1} << bit)) == 0) continue;
    const int n = snprintf(out + used, size - used, "%s%s", used ? "|" : "", names[bit]);
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      out[used] = 0;  // a name that does not fit is left out whole
      break;
    }
    used += static_cast<size_t>(n);
  }
  if (used == 0) snprintf(out, size, "-");
  return out;
}
