// The watchdog over the live sessions: the sweep that ends sessions past
// their time limits, and the shedding of idle keep-alive connections when
// descriptors run short (limits.h has the limits and the table it walks).
#pragma once

// Called by worker `index` at its quiescent point; sweeps the worker's share
// of the sessions when the clock has moved on since its last sweep.
void limits_sweep(int index);

// Ends up to `wanted` idle keep-alive connections, the longest idle first.
// The caller must be bound to a reclaim slot. Returns how many it ended.
int shed_idle_sessions(int wanted);
// The same from the listen thread, which binds the slot after the workers'
// for the walk.
int listener_shed_idle(int wanted);
