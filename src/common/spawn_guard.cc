#include "common/spawn_guard.h"

#include <sched.h>

#include <atomic>

namespace {

// Children that may hold copies of the descriptors, and closes under way
// that saw none. Sequentially consistent on both sides: a close that read no
// child has announced itself before the guard reads the closes under way,
// so the guard waits for it; a close that begins after the guard announced
// its child sees it.
std::atomic<int> g_children{0};
std::atomic<int> g_closing_alone{0};

}  // namespace

spawn_guard::spawn_guard() {
  g_children.fetch_add(1, std::memory_order_seq_cst);
  while (g_closing_alone.load(std::memory_order_seq_cst) != 0) sched_yield();
}

spawn_guard::~spawn_guard() { g_children.fetch_sub(1, std::memory_order_seq_cst); }

bool close_alone_begin() {
  g_closing_alone.fetch_add(1, std::memory_order_seq_cst);
  if (g_children.load(std::memory_order_seq_cst) == 0) return true;
  g_closing_alone.fetch_sub(1, std::memory_order_seq_cst);
  return false;
}

void close_alone_end() { g_closing_alone.fetch_sub(1, std::memory_order_seq_cst); }
