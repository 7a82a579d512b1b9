// The upstream connection of a session: connecting (again, after a
// retirement), with a fresh TLS side for an intercepted session.
#pragma once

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
