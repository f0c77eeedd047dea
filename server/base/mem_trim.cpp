// Freed-memory notes and the rate-limited trim (see mem_trim.h).
#include "base/mem_trim.h"

#include <atomic>
#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

std::atomic<uint64_t> g_freed_since_trim{0};
std::atomic<int64_t> g_last_trim_ms{0};

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void mem_map_large_blocks_alone() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, MEM_MAP_ALONE_BYTES);
#endif
}

void mem_trim_note_freed(uint64_t bytes) {
    g_freed_since_trim.fetch_add(bytes, std::memory_order_relaxed);
}

int mem_trim_if_due() {
    if (g_freed_since_trim.load(std::memory_order_relaxed) < MEM_TRIM_AFTER_BYTES) return 0;
    const int64_t now = steady_ms();
    int64_t last = g_last_trim_ms.load(std::memory_order_relaxed);
    if (last != 0 && now - last < MEM_TRIM_MIN_INTERVAL_MS) return 0;
    if (!g_last_trim_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return 0;
    g_freed_since_trim.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
    malloc_trim(0);
    return 1;
#else
    return 0;
#endif
}
