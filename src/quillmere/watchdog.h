// What walks the live sessions and ends some of them: each worker's sweep
// for the time limits, once a second at its quiescent point, and the
// shedding of idle and stalled connections when descriptors run short. Both
// find sessions through the table of limits.h, take a reference like any
// event would, and ask for the end of a session (session_life.h).
#pragma once

// Called by worker `index` at its quiescent point; sweeps the worker's share
// of the sessions when the clock has moved on since its last sweep (worker 0
// also gives memory back after a burst, TRIM_AFTER_FALL).
void limits_sweep(int index);

// Ends up to `wanted` connections that can be shed (SHED_MIN_QUIET_S), in
// that order. The caller must be bound to a reclaim slot (the accepting
// worker is). Returns how many it ended.
int shed_idle_sessions(int wanted);
