// Accepting paused for want of descriptors: the state the accepting workers
// and the end of a session share. While paused, the listen socket is out of
// the read set and its clients wait in the kernel's queue (never accepted
// only to be reset). Accepting resumes as soon as a session closes its
// sockets, or once ACCEPT_PAUSE_MS have passed (any descriptor the process
// freed some other way is then found), whichever comes first.
#pragma once

#include <cstdint>

[[nodiscard]] bool accept_paused();
// Takes the listen socket out of the read set (once until the next resume).
// Any worker.
void pause_accepting(int listen_fd);
// Puts the listen socket back: adding it reports the connections pending.
// Any thread.
void resume_accepting(int listen_fd);
// A worker's look at the pause after its wait: accepting resumes once the
// pause has lasted ACCEPT_PAUSE_MS (`now_us`: the monotonic clock in us).
void accept_pause_tick(int64_t now_us);
// How long a worker may sleep so that accept_pause_tick runs in time: its
// usual bound `wait_ms` while nothing is paused.
[[nodiscard]] int accept_pause_wait_ms(int wait_ms);

// A session closed its sockets: a paused listen socket goes back into the
// read set. Any thread.
void listener_descriptor_freed();
