/*
 * Gives out table slots under one lock, reusing the slot returned last before taking a fresh one.
 * Fresh numbers start at 1, which leaves 0 to mean "table full" to takers and "nothing to return"
 * to givers.
 */
#include "adblock/text_blocks.h"

#include <mutex>
#include <vector>

std::atomic<const char *> g_text_blocks[TEXT_BLOCK_SLOTS];

namespace {

std::mutex g_slots_lock;
std::vector<uint16_t> g_free_slots;  // given back, reused first
uint32_t g_next_slot = 1;            // never given out yet from here on

}  // namespace

uint32_t text_block_take(const char *block) {
  std::lock_guard<std::mutex> hold(g_slots_lock);
  uint32_t slot = 0;
  if (!g_free_slots.empty()) {
    slot = g_free_slots.back();
    g_free_slots.pop_back();
  } else if (g_next_slot < TEXT_BLOCK_SLOTS) {
    slot = g_next_slot++;
  } else {
    return 0;
  }
  g_text_blocks[slot].store(block, std::memory_order_relaxed);
  return slot;
}

void text_block_give_back(uint32_t slot) {
  if (slot == 0) return;
  std::lock_guard<std::mutex> hold(g_slots_lock);
  g_text_blocks[slot].store(nullptr, std::memory_order_relaxed);
  g_free_slots.push_back(static_cast<uint16_t>(slot));
}

uint32_t text_block_slots_in_use() {
  std::lock_guard<std::mutex> hold(g_slots_lock);
  // With slots 1 to 3 given out and one returned: 4 - 1 - 1 = 2.
  return g_next_slot - 1 - static_cast<uint32_t>(g_free_slots.size());
}
