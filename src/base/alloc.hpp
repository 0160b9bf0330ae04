// Allocator settings for a process that moves large buffers (chunks of up to
// 8 MiB) over and over: glibc would map each such block afresh and unmap it on
// free, so every transfer paid a page fault per 4 KiB of its buffer. Kept on
// the heap instead, freed blocks are reused; whoever holds many of them gives
// the memory back with malloc_trim once the work is done. All threads share
// one heap: glibc gives threads heaps of their own (up to eight per CPU),
// and the free space at the top of such a heap, up to the trim threshold,
// stays resident for good, malloc_trim included, so every new pool thread
// that handled chunks added to the process's size.
#pragma once

namespace radu::alloc {

// Raises glibc's mmap and trim thresholds above the largest chunk and keeps
// every thread on the one main heap.
void keep_large_blocks_on_heap();

}  // namespace radu::alloc
