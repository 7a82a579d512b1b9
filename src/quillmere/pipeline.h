// The requests of one connection in flight: requests are judged one at a
// time, in order, and a reply of the proxy's own goes out only after the
// response to every earlier request has ended.
//
// Counted: requests forwarded upstream (by the request half) and final
// responses relayed to their end (by the response half); the difference is
// the responses still due. Per request forwarded, at its number %
// PIPELINE_MAX: its filter request, kept for the response-time decision until
// its response header arrives, and a bit when it was whitelisted (its
// response is relayed without a decision). A reply judged while responses
// were still due is held; whichever half sees the last of them end takes it
// out and sends it, and the client's side is not read until it has been
// sent. Once `unframed` is set (a response whose end cannot be followed is
// relayed, or the requests can no longer be followed) the connection is
// relayed untouched and a held reply is never sent: the connection ends with
// the upstream's end instead of a reply inside a body.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/buffers.h"
#include "http/filter_request.h"

// The most requests forwarded on one connection whose responses have not
// ended. A client that pipelines more makes the connection relayed
// untouched from that request on.
inline constexpr uint32_t PIPELINE_MAX = 8;

// A reply one half queues for the other half's writer.
struct queued_reply {
  const char *data = nullptr;
  int32_t length = 0;
  malloc_ptr<char> owned;  // set when `data` is a private copy
  // The connection ends once the reply is written (a request whose body is
  // never read, a request refused as malformed).
  uint8_t close_after = 0;
};
using reply_ptr = std::unique_ptr<queued_reply>;

// The session's filter request, kept from request time to response time.
using request_slot = atomic_owner<adblock_request, filter_request_deleter>;

struct pipeline {
  std::atomic<uint32_t> forwarded{0};
  std::atomic<uint32_t> completed{0};
  request_slot in_flight[PIPELINE_MAX];
  std::atomic<uint32_t> unjudged{0};
  // The same per request forwarded: a HEAD, whose response has no body
  // whatever its fields say.
  std::atomic<uint32_t> bodiless{0};
  // The request half stopped reading the client: PIPELINE_MAX responses are
  // due. Whoever sees one of them end (or the connection go unframed) takes
  // the mark and arms the client's side again.
  std::atomic<uint8_t> client_parked{0};
  // A 101 (or a CONNECT that succeeded) made the connection a tunnel: the
  // client's bytes are no longer requests either.
  std::atomic<uint8_t> tunnel{0};
  // A local reply was dropped because an earlier response cannot be
  // followed: the client waits for it in vain, so the connection ends once
  // that response has (limits.h, DROPPED_REPLY_QUIET_S).
  std::atomic<uint8_t> reply_dropped{0};
  atomic_owner<queued_reply> held_reply;
  std::atomic<uint8_t> unframed{0};

  // Requests forwarded whose responses have not ended.
  uint32_t due() const { return forwarded.load() - completed.load(); }
  uint32_t forwarded_count() const { return forwarded.load(); }
  // The filter request kept for response number `number`, and the held
  // reply, without taking them (for diagnostics and tests: another thread
  // may take them at any moment).
  const adblock_request *request_at(uint32_t number) const {
    return in_flight[number % PIPELINE_MAX].peek();
  }
  const queued_reply *held() const { return held_reply.peek(); }
  bool is_unframed() const { return unframed.load() != 0; }
  void set_unframed() { unframed.store(1); }

  // The request half forwards a request (`request` kept for its response;
  // `whitelisted`: its response is relayed without a decision). False, with
  // the connection unframed, when PIPELINE_MAX responses are due already.
  // Counted before its bytes go out: its response cannot come earlier.
  bool forward(filter_request_ptr request, bool whitelisted) {
    const uint32_t number = forwarded.load(std::memory_order_relaxed);
    if (number - completed.load() >= PIPELINE_MAX) {
      set_unframed();
      return false;
    }
    // The mark of the request PIPELINE_MAX before, should it have had one.
    const uint32_t mark = uint32_t{1} << (number % PIPELINE_MAX);
    if (whitelisted) {
      unjudged.fetch_or(mark);
    } else if (unjudged.load(std::memory_order_relaxed) & mark) {
      unjudged.fetch_and(~mark);
    }
    // Kept for the response-time decision (a slot whose response has ended).
    if (request) in_flight[number % PIPELINE_MAX].put(std::move(request));
    forwarded.store(number + 1);
    return true;
  }

  // The response half takes what it judges response number `number` with:
  // its filter request, and whether it was whitelisted (the mark is cleared).
  filter_request_ptr take_request(uint32_t number) {
    return in_flight[number % PIPELINE_MAX].take();
  }
  bool take_whitelisted(uint32_t number) {
    const uint32_t bit = uint32_t{1} << (number % PIPELINE_MAX);
    if ((unjudged.load() & bit) == 0) return false;
    unjudged.fetch_and(~bit);
    return true;
  }

  // Holds a reply while responses are due. Returns it back when the last of
  // them ended meanwhile (the caller sends it then); null when it is held.
  reply_ptr hold(reply_ptr reply) {
    held_reply.put(std::move(reply));
    if (due() != 0) return nullptr;
    return held_reply.take();
  }
  // Drops a held reply; whether there was one.
  bool drop_held() { return static_cast<bool>(held_reply.take()); }

  // A final response has ended and its last bytes are the writer's: one
  // response fewer is due. The reply held for the request after them when
  // that was the last one, otherwise null. A response no request asked for
  // (an upstream's own 408 before it closes) is not counted.
  reply_ptr response_ended() {
    // The reader of the next response may count it at the same time.
    uint32_t done = completed.load();
    uint32_t sent = 0;
    do {
      sent = forwarded.load();
      if (done == sent) return nullptr;
    } while (!completed.compare_exchange_weak(done, done + 1));
    if (done + 1 != sent) return nullptr;
    return held_reply.take();
  }

  // Releases everything still held (the session's end).
  void release_all() {
    held_reply.take();
    for (request_slot &slot : in_flight) slot.take();
  }
};
