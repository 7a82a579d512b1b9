// The filter in force, and reloading it in place.
//
// Workers judge with whatever filter is current when they judge. A reload
// builds a whole new filter beside the running one on a thread of its own,
// at a lower CPU priority, and swaps it in with one atomic store; the old one
// is freed once no worker can still reach it: workers only read the current
// pointer between two of their quiescent points (reclaim.h), and a request
// that keeps the filter's rules for its response (replace and insert rules)
// holds the filter through adblock_request::filter_hold until it is released.
// A reload whose rule files yield no rule at all keeps the running filter.
#pragma once

struct adblock_filter;
struct adblock_request;

// Start-up, before any worker: `filter` (finished) becomes the one in force,
// and the one before it is freed (null: none in force; for tests).
void live_filter_install(adblock_filter *filter);

// The filter in force. Valid until the calling worker's next quiescent
// point; null before live_filter_install.
const adblock_filter *live_filter();

// The filter in force, held by `request` for as long as the request lives
// (until adblock_request_release).
const adblock_filter *live_filter_for(adblock_request *request);

// What a reload loads: a new, finished filter and the count of rules it
// accepted. Runs on the reload thread.
using filter_loader = adblock_filter *(*)(int *accepted);

// Starts the reload thread. 0, or -1 when it could not start (reloads are
// then done by restarting, as before).
int live_filter_start_reloader(filter_loader load);

// Asks for a reload (any thread; several requests before the thread gets to
// them make one reload). `why` is logged. false when there is no reload
// thread.
bool live_filter_request_reload(const char *why);

// Reloads finished since start (swapped in, or kept the running filter), and
// filters built but not yet freed (for tests and diagnostics).
int live_filter_reloads_done();
int live_filter_generations_alive();

// The reload thread's niceness: building a filter takes seconds of CPU on a
// router, and traffic keeps its speed meanwhile.
inline constexpr int RELOAD_NICENESS = 10;
// How often the reload thread looks whether the workers have all passed a
// quiescent point since a swap (idle workers pass one every QUIESCENT_POLL_MS).
inline constexpr int RELOAD_GRACE_POLL_MS = 20;
