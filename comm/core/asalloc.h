// The communication library's counted allocator: zero-filled blocks whose
// sizes the caller gives back when it frees them, so that the library can
// report at its exit how much is still allocated.
#pragma once
#include <cstdint>

extern "C" {
// A zero-filled block of size bytes, or NULL (size 0: a warning line and no
// count; no memory: a checkpoint).
void* as_alloc(uint32_t size);
// Releases a block from as_alloc with the size that was asked for; returns 0.
// Size 0: a warning line and the block is kept.
uint16_t as_free(void* block, uint32_t size);
}

namespace zc {

// The allocator's counters (read under ASLibCS).
struct AllocCounters {
  uint32_t allocations;  // as_aloc_cnt
  uint32_t releases;     // as_free_cnt
  uint32_t amount;       // asamount: bytes allocated and not yet released
  uint32_t maximum;      // asmaximum: the highest amount reached
};
AllocCounters alloc_counters();

// A block as as_alloc's of `size` bytes, with room to grow in place to at
// least `room` bytes (grow_block); counted as `size` bytes.
void* alloc_with_room(uint32_t size, uint32_t room);
// Resizes a block of as_alloc or alloc_with_room from `size` to `new_size`
// bytes in place where its room allows, bytes past `size` zero; from then on
// it counts, and is freed, as `new_size`. False where the room is too small:
// the block stays as it was.
bool grow_block(void* block, uint32_t size, uint32_t new_size);

// Test hook: the next `count` allocations fail as if the system had no memory.
void fail_next_allocations_for_test(uint32_t count);

}  // namespace zc
