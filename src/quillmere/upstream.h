// The upstream connection of a session: connecting (again, after a
// retirement), with a fresh TLS side for an intercepted session.
#pragma once

struct session;
struct proxy;

// Starts the upstream connection of the request half: 0, or -1 (log written;
// the session is to end).
[[nodiscard]] int upstream_connect(session *s, proxy *half);
