/*
 * Applies the header's allocator policy through mallopt; a reported core count of zero still gives
 * one arena.
 */
#include "common/memory_policy.hpp"

#include <malloc.h>

#include <thread>

namespace lista::memory {

void configureAllocator() {
  const unsigned cores = std::thread::hardware_concurrency();
  mallopt(M_ARENA_MAX, static_cast<int>(cores > 0 ? cores : 1));
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace lista::memory
