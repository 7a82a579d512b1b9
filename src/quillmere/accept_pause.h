// Accepting paused for want of descriptors: the state the listen thread and
// the end of a session share. While paused, the listen socket is out of the
// listen set and its clients wait in the kernel's queue (never accepted only
// to be reset); a session that closes its sockets meanwhile wakes the listen
// thread through an eventfd, so that it looks at its queue again.
#pragma once

// Makes the wake-up descriptor: its number, or -1. Listen thread, once.
int accept_wake_open();
// Reads the wake-up away after it fired. Listen thread.
void accept_wake_drain();
[[nodiscard]] bool accept_paused();
// Takes the listen socket out of the listen set (once). Listen thread.
void pause_accepting(int listen_fd);
// Puts the listen socket back: adding it reports the connections pending.
// Listen thread.
void resume_accepting(int listen_fd);

// A session closed its sockets: a paused listen thread looks at its queue
// again. Any thread.
void listener_descriptor_freed();
