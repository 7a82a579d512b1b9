// Blocks of rule texts named by 32-bit references, so that a rule record
// names its pre-check text or selector in four bytes rather than a pointer's
// eight: a reference is a block's slot in one process-wide table (its top
// 16 bits) and an offset in the block (its low 16 bits). Slots are taken and
// given back under a lock while filters are built and freed; reading a
// reference takes no lock, since a block's slot is filled before the filter
// (or the pattern) that names it is shared with another thread, and emptied
// only once nothing names it any more.
#pragma once

#include <atomic>
#include <cstdint>

// Slots in the table: at most this many blocks are alive at once (the
// filter's 64 KiB blocks, and one a pre-check being parsed). Slot 0 is never
// given out: reference 0 names no text.
inline constexpr uint32_t TEXT_BLOCK_SLOTS = 1u << 16;
inline constexpr uint32_t TEXT_BLOCK_OFFSET_BITS = 16;

extern std::atomic<const char *> g_text_blocks[TEXT_BLOCK_SLOTS];

// A free slot now naming `block`; 0 when every slot is taken.
uint32_t text_block_take(const char *block);
// The slot names nothing again.
void text_block_give_back(uint32_t slot);
// Slots taken now (for tests and figures).
uint32_t text_block_slots_in_use();

inline uint32_t text_ref(uint32_t slot, uint32_t offset) {
  return slot << TEXT_BLOCK_OFFSET_BITS | offset;
}
inline const char *text_at(uint32_t ref) {
  const char *block = g_text_blocks[ref >> TEXT_BLOCK_OFFSET_BITS].load(std::memory_order_relaxed);
  return block == nullptr ? nullptr : block + (ref & ((1u << TEXT_BLOCK_OFFSET_BITS) - 1));
}
