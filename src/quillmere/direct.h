// A half that relays bytes as they arrive, and why. The half's mode is one
// word of named flags (half_mode) with a printer, for log lines and test
// failures; every way into direct relaying goes through go_direct with its
// reason, which decides what else is relayed untouched from then on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quillmere/session.h"
#include "quillmere/worker_results.h"

// Why a half went direct (proxy::why).
enum direct_reason : uint8_t {
  DIRECT_NONE = 0,
  DIRECT_NOT_HTTP,           // the client speaks no HTTP: both directions, for good
  DIRECT_RESPONSE_NOT_HTTP,  // an upstream's bytes that do not start a response
  DIRECT_UNFRAMED,           // the connection is relayed untouched already
  DIRECT_HEADER_TOO_BIG,     // no header end within the bound
  DIRECT_BAD_HEADER,         // a header that does not parse
  DIRECT_LARGE_BODY,         // a request body too large to inspect
  DIRECT_LARGE_CHUNKED,      // a chunked request body past that bound: the connection too
  DIRECT_SUPER_PASS,         // a rule relays the request without a decision
  DIRECT_BODY_BUDGET,        // the body memory budget is in use
  DIRECT_CANNOT_FRAME,       // a request that cannot be framed: both directions, for good
  DIRECT_EXPECT_CHUNKS,      // chunks behind Expect: 100-continue: the connection too
  DIRECT_PIPELINE_FULL,      // more than PIPELINE_MAX responses due: the connection too
  DIRECT_UNFOLLOWABLE,       // a response whose end cannot be followed: the connection too
  DIRECT_BAD_ENCODING,       // compressed data and framing disagree: both directions, for good
  DIRECT_ENDED_INSIDE,       // the origin ended inside a gathered response: the connection too
  DIRECT_FOLLOW_BODY,        // a response body relayed as it arrives, followed to its end
  DIRECT_TLS_RELAY,          // a TLS connection not intercepted: both halves, contexts dropped
};
const char *direct_reason_name(int reason);

// The half goes direct for `why`; what it gathered is forwarded first.
// READ_FORWARD.
read_result go_direct(proxy *half, direct_reason why);
// The half alone goes direct, for this message. READ_FORWARD.
inline read_result go_direct(proxy *half) { return go_direct(half, DIRECT_NONE); }

// Bits of a half's mode.
inline constexpr uint32_t MODE_DIRECT = 1u << 0;       // bytes relayed as they arrive
inline constexpr uint32_t MODE_FOLLOWING = 1u << 1;    // a relayed body followed to its end
inline constexpr uint32_t MODE_UNFRAMED = 1u << 2;     // the connection is relayed untouched
inline constexpr uint32_t MODE_TLS = 1u << 3;          // the source is read through TLS
inline constexpr uint32_t MODE_STREAMING = 1u << 4;    // a request body relayed after its head
inline constexpr uint32_t MODE_UNTIL_CLOSE = 1u << 5;  // the response ends with the connection
inline constexpr uint32_t MODE_PIPED = 1u << 6;        // the relay pipe is open
inline constexpr uint32_t MODE_REWRITE = 1u << 7;      // the response is gathered for rewriting
inline constexpr uint32_t MODE_HELD_REPLY = 1u << 8;   // a reply waits for earlier responses
inline constexpr uint32_t MODE_PIPELINED = 1u << 9;    // bytes of the next message wait

// The mode of `half` as it stands (read by the half's own worker; the
// shared parts are loaded once each).
uint32_t half_mode(const proxy *half);
// The mode's flags by name, "direct|following", or "-"; cut to `size`.
const char *half_mode_text(uint32_t mode, char *out, size_t size);
inline constexpr size_t HALF_MODE_TEXT_SIZE = 128;
