// The TLS sides of a session's peers outside the interception flow: what
// the upstream connect and the end of a session do with them. Below both;
// the flow itself (hello, certificate, handshakes) is in tls_flow.h.
#pragma once

struct session;

// A new upstream connection of an intercepted session (after a retirement,
// or after a release) needs a handshake of its own: 0, or -1 (the session
// ends).
[[nodiscard]] int tls_renew_upstream(session *s);
// The upstream's side of an idle intercepted session is given back: a
// close-notify to the origin, then its context is freed and the side is
// TLS_SIDE_RELEASED. The caller holds both halves (upstream.h) and closes
// the socket after it.
void tls_release_upstream(session *s);

// The session ends: each TLS side that is up says so to its peer first.
void tls_session_end(session *s);
// Releases both peers' contexts.
void tls_session_free(session *s);
