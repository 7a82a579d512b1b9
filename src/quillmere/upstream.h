// The upstream connection of a session: connecting (again, after a
// retirement or a release), with a fresh TLS side for an intercepted
// session; and the release of an intercepted session's quiet upstream.
#pragma once

#include <cstdint>

struct session;
struct proxy;

// Starts the upstream connection of the request half: 0, or -1 (log written;
// the session is to end).
[[nodiscard]] int upstream_connect(session *s, proxy *half);
// The request half's connect that was under way has completed: logs it,
// marks the half connected and arms the response half's reading (a TLS
// upstream's, after its handshake's first step). 0, or -1 when the
// registration failed.
[[nodiscard]] int upstream_connected(session *s, proxy *half);

// An intercepted session whose upstream is up, with nothing in flight and
// no byte either way for the release spell (limits.h), gives its
// upstream back: a close-notify to the origin, the library's objects freed,
// the socket closed; the client's side stays as it is. Its next request
// connects again (upstream_connect), resuming the upstream session. Called
// by the sweep under a reference of its own; it takes both halves' read
// gates first (the request half's alone when the upstream was retired after
// a response: its TLS side is freed all the same), so that no worker reads
// either meanwhile, and hands the client's back. 1 when the upstream was released, 0 when not, -1
// when a gate could not be handed back (the session is to end).
[[nodiscard]] int upstream_release_when_quiet(session *s, uint32_t now);
