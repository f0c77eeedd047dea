// Handing freed heap memory back to the system. Large frees (a closed
// cursor's key snapshot) leave the allocator holding the pages unless it is
// asked to give them up; that request walks the whole heap, so it is made
// off the request path (by the memory upkeep thread), and only once enough
// has been freed since the last one and at most once a second.
#pragma once

#include <cstdint>

// Makes the allocator map every block of MEM_MAP_ALONE_BYTES or more on its
// own, so that freeing it gives its pages straight back. Left to move its
// threshold up (as it does after the first such free), the allocator takes
// large temporaries from the arena of the thread asking, and a build on
// several threads (an index's values and file text, a fill's tables) leaves
// each worker's arena holding them after they are freed: tens of bytes per
// row of the table, beyond the reach of a trim. Once, at start, before other
// threads run.
void mem_map_large_blocks_alone();
// Bytes freed since the last trim; add after a large free. Any thread.
void mem_trim_note_freed(uint64_t bytes);
// Trims when at least MEM_TRIM_AFTER_BYTES were noted since the last trim
// and the last one is at least MEM_TRIM_MIN_INTERVAL_MS old; 1 when it
// trimmed, else 0.
int mem_trim_if_due();

// Trims once a burst of requests has ended. served is a count that every
// answered request raises (the caller reads it once per pass, a few times a
// second): when it has not moved since the pass before but moved since the
// last trim, the burst is over, and what its requests freed in the
// connection workers' heaps (their request, parse and reply buffers) goes
// back to the system at once rather than staying at the burst's peak. The
// interval of mem_trim_if_due holds for both (a trim it holds back is made
// at a later quiet pass). give_back (may be nullptr) runs first, once per
// burst, to free what is kept for the next burst's sake. 1 when it trimmed,
// else 0. Never on a request's thread: the trim walks every heap.
int mem_trim_if_quiet(int64_t served, void (*give_back)(void));

constexpr uint64_t MEM_TRIM_AFTER_BYTES = 8ull << 20;
constexpr int MEM_MAP_ALONE_BYTES = 128 << 10;
constexpr int64_t MEM_TRIM_MIN_INTERVAL_MS = 1000;
