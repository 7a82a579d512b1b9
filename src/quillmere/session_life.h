// Sessions: their creation from an accepted socket, their reference protocol
// and end, and the upstream socket's registration and retirement. The records
// themselves are in session.h; the upstream connect is in upstream.h.
#pragma once

#include <cstdint>

#include "quillmere/session.h"

struct sockaddr;

// Creates the session of an accepted socket and arms it for reading; null when
// it could not be created (the socket is then closed). With `read_now` the
// socket is registered with its reader not armed: the caller reads it at
// once, as the worker of its first event would (worker.h, serve_accepted).
session *session_create(int fd, const sockaddr *address, bool read_now = false);
// Ends a session: closes its sockets (after taking them out of the event
// sets), releases everything it owns and hands the record to the reclaimer.
void session_destroy(session *s, const proxy *handled);
// True when the caller now holds a reference; false for a session that is
// destroyed or ending (the caller then drops the event without releasing).
[[nodiscard]] bool session_acquire(session *s);
// Drops the caller's reference, requesting the end first when `close` is
// set; the last reference of an ending session destroys it.
void session_release(session *s, bool close, const proxy *handled = nullptr);

// Whether a connection's destination is the socket it was accepted on: a
// client that reached the proxy's port without redirection. Forwarding it
// would make the proxy connect to itself, again and again.
[[nodiscard]] bool addressed_to_proxy(int fd, const char *dst_text, uint16_t dst_port);
// Original destination of a redirected connection: 0, or -1.
[[nodiscard]] int get_original_dst(int fd, char *text, uint16_t *port);
// Arms the response half's reading of the (new) upstream socket, or leaves
// that to the response half's writer when it still works on the old one.
// 0, or -1 when the registration failed.
[[nodiscard]] int arm_upstream_read(session *s);
// Shuts the upstream socket down and keeps it for closing later; the next
// forwarded request connects again. Called by the response half's reader.
void retire_upstream(session *s);
// Releases the half's message state (context, header texts, body, the
// request being judged) and zeroes it for the next message.
void proxy_reset_message(proxy *half);
// Closes a session socket, which takes it out of the event sets; while a
// child process may hold a copy of it (spawn_guard.h) it is taken out of the
// read set (and the write set, with `in_write_set`) explicitly first. 0 is no
// socket.
void close_session_socket(int fd, bool in_write_set = true);
