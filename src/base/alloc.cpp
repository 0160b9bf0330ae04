#include "base/alloc.hpp"

#include <malloc.h>

namespace radu::alloc {

void keep_large_blocks_on_heap() {
  // Blocks up to 32 MiB come from the heap; up to 64 MiB of free memory at
  // its top stays mapped for the next transfer.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Before the blocking pool starts its threads, so that none gets a heap
  // of its own.
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace radu::alloc
