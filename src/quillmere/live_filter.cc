#include "quillmere/live_filter.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adblock/adblock.h"
#include "common/log.h"
#include "quillmere/reclaim.h"

namespace {

// One filter in force, now or before: the filter and the hold that requests
// copy. The filter is freed when the generation and every request holding
// it are gone.
struct generation {
  adblock_filter *filter = nullptr;
  std::shared_ptr<adblock_filter> hold;
};

// The reload thread's inbox. pthread objects: nothing here has a destructor
// that could run at exit while the thread still waits on it.
struct reload_state {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  bool pending = false;
  std::string why;
  // Filters whose last hold was dropped (often in a worker, as a request
  // ended), freed on the reload thread: freeing a whole filter takes time.
  std::vector<adblock_filter *> dead;
  bool running = false;
  filter_loader load = nullptr;
};

// Lives as long as the process: a worker may drop a hold during exit.
reload_state &state() {
  static reload_state *const s = std::make_unique<reload_state>().release();
  return *s;
}

std::atomic<generation *> g_current{nullptr};
std::atomic<int> g_alive{0};
std::atomic<int> g_reloads{0};

void free_filter(adblock_filter *filter) {
  adblock_filter_free(filter);
  g_alive.fetch_sub(1, std::memory_order_relaxed);
}


void drop_filter(adblock_filter *filter) {
  reload_state &s = state();
  pthread_mutex_lock(&s.lock);
  if (!s.running) {
    pthread_mutex_unlock(&s.lock);
    free_filter(filter);
    return;
  }
  s.dead.push_back(filter);
  pthread_cond_signal(&s.wake);
  pthread_mutex_unlock(&s.lock);
}

std::unique_ptr<generation> make_generation(adblock_filter *filter) {
  auto g = std::make_unique<generation>();
  g->filter = filter;
  g->hold = std::shared_ptr<adblock_filter>(filter, drop_filter);
  g_alive.fetch_add(1, std::memory_order_relaxed);
  return g;
}

// Gives the pages of a freed filter back to the system, so that a reload
// costs its peak only while it runs.
void return_free_memory() {
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

void reload_once(reload_state &s, const std::string &why) {
  log_printf(LEVEL_ERROR, "reload: loading the rule files (%s)\n", why.c_str());
  int accepted = 0;
  adblock_filter *filter = s.load(&accepted);
  if (filter == nullptr || accepted <= 0) {
    if (filter != nullptr) adblock_filter_free(filter);
    log_printf(LEVEL_ERROR, "reload: the rule files yield no rule, the running filter stays\n");
    g_reloads.fetch_add(1, std::memory_order_relaxed);
    return_free_memory();
    return;
  }
  std::unique_ptr<generation> old(
      g_current.exchange(make_generation(filter).release(), std::memory_order_seq_cst));
  // From here no worker can newly reach the old filter; once all of them
  // were quiescent, none holds it but through a request's hold.
  const uint32_t mark = reclaim_mark();
  log_printf(LEVEL_ERROR, "reload: the new filter is in force, %d rules\n", accepted);
  while (!reclaim_passed(mark)) usleep(RELOAD_GRACE_POLL_MS * 1000);
  old.reset();
  g_reloads.fetch_add(1, std::memory_order_relaxed);
}

void *reload_main(void *) {
  // A nice value of this thread alone (Linux applies it per thread).
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), RELOAD_NICENESS) != 0)
    log_printf(LEVEL_WARNING, "reload: cannot lower the priority: %s\n", strerror(errno));
  reload_state &s = state();
  for (;;) {
    std::vector<adblock_filter *> dead;
    std::string why;
    pthread_mutex_lock(&s.lock);
    while (!s.pending && s.dead.empty()) pthread_cond_wait(&s.wake, &s.lock);
    dead.swap(s.dead);
    const bool run = s.pending;
    s.pending = false;
    why.swap(s.why);
    pthread_mutex_unlock(&s.lock);

    // Filters no request holds any more; logged once their pages are back.
    for (adblock_filter *filter : dead) free_filter(filter);
    if (!dead.empty()) return_free_memory();
    for (size_t i = 0; i < dead.size(); ++i)
      log_printf(LEVEL_ERROR, "reload: a replaced filter is freed\n");
    if (run) reload_once(s, why);
  }
  return nullptr;
}

}  // namespace

void live_filter_install(adblock_filter *filter) {
  std::unique_ptr<generation> old(g_current.exchange(
      filter != nullptr ? make_generation(filter).release() : nullptr, std::memory_order_seq_cst));
  // Only before workers run, or in tests: nothing can hold the old one.
}

const adblock_filter *live_filter() {
  const generation *g = g_current.load(std::memory_order_acquire);
  return g != nullptr ? g->filter : nullptr;
}

const adblock_filter *live_filter_for(adblock_request *request) {
  const generation *g = g_current.load(std::memory_order_acquire);
  if (g == nullptr) return nullptr;
  request->filter_hold = g->hold;
  return g->filter;
}

int live_filter_start_reloader(filter_loader load) {
  reload_state &s = state();
  pthread_mutex_lock(&s.lock);
  if (s.running) {
    pthread_mutex_unlock(&s.lock);
    return 0;
  }
  s.load = load;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, reload_main, nullptr);
  pthread_attr_destroy(&attributes);
  s.running = rc == 0;
  pthread_mutex_unlock(&s.lock);
  if (rc != 0) {
    log_printf(LEVEL_ERROR, "reload: cannot start the reload thread: %s\n", strerror(rc));
    return -1;
  }
  return 0;
}

bool live_filter_request_reload(const char *why) {
  reload_state &s = state();
  pthread_mutex_lock(&s.lock);
  if (!s.running) {
    pthread_mutex_unlock(&s.lock);
    return false;
  }
  if (!s.pending) {
    s.why = why;
  } else if (s.why.find(why) == std::string::npos) {
    s.why += ", ";
    s.why += why;
  }
  s.pending = true;
  pthread_cond_signal(&s.wake);
  pthread_mutex_unlock(&s.lock);
  return true;
}

int live_filter_reloads_done() { return g_reloads.load(std::memory_order_relaxed); }
int live_filter_generations_alive() { return g_alive.load(std::memory_order_relaxed); }
