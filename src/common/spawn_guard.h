// Child processes against closing a socket alone.
//
// A child made by posix_spawn or fork holds a copy of every open descriptor
// of the process until it has execed (which closes the close-on-exec ones)
// or ended. A socket the engine closes meanwhile stays open in the child,
// and with it the socket's registrations in the engine's event sets, which
// name a session about to be freed. While no child can hold such copies,
// closing a socket's last descriptor is enough to take it out of every
// event set; while one may, the engine takes its sockets out explicitly
// first.
//
// Whoever starts a child process once the engine has started holds a
// spawn_guard from before the spawn until the child has been waited for
// (vfork-style spawns resume the parent before the child's close-on-exec
// descriptors are closed).
#pragma once

class spawn_guard {
 public:
  // Waits for the closes that began without seeing a child (a few calls'
  // time at most).
  spawn_guard();
  ~spawn_guard();
  spawn_guard(const spawn_guard &) = delete;
  spawn_guard &operator=(const spawn_guard &) = delete;
};

// For the engine's closes: true when no child can hold a copy, so that
// closing alone will do; the caller then calls close_alone_end() right after
// its close. False: the caller takes the socket out of its event sets first.
[[nodiscard]] bool close_alone_begin();
void close_alone_end();
