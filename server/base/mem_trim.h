// Handing freed heap memory back to the system. Large frees (a closed
// cursor's key snapshot) leave the allocator holding the pages unless it is
// asked to give them up; that request walks the whole heap, so it is made
// off the request path (by the memory upkeep thread), and only once enough
// has been freed since the last one and at most once a second.
#pragma once

#include <cstdint>

// Bytes freed since the last trim; add after a large free. Any thread.
void mem_trim_note_freed(uint64_t bytes);
// Trims when at least MEM_TRIM_AFTER_BYTES were noted since the last trim
// and the last one is at least MEM_TRIM_MIN_INTERVAL_MS old; 1 when it
// trimmed, else 0.
int mem_trim_if_due();

constexpr uint64_t MEM_TRIM_AFTER_BYTES = 8ull << 20;
constexpr int64_t MEM_TRIM_MIN_INTERVAL_MS = 1000;
