// Freed-memory notes and the rate-limited trim (see mem_trim.h).
#include "base/mem_trim.h"

#include <atomic>
#include <chrono>

#include "thread_annotations.h"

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

namespace {

// Trims unless the last trim is within the interval; true when it trimmed.
bool trim_unless_recent() {
    const int64_t now = steady_ms();
    int64_t last = g_last_trim_ms.load(std::memory_order_relaxed);
    if (last != 0 && now - last < MEM_TRIM_MIN_INTERVAL_MS) return false;
    if (!g_last_trim_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
    g_freed_since_trim.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
    malloc_trim(0);
    return true;
#else
    return false;
#endif
}

// The count of answered requests at the last quiet check, at the last
// give_back and at the last trim after a burst (mem_trim_if_quiet).
struct QuietWatch {
    KyMutex mu;
    int64_t seen GUARDED_BY(mu) = 0;
    int64_t given_back GUARDED_BY(mu) = 0;
    int64_t trimmed GUARDED_BY(mu) = 0;
};
QuietWatch g_quiet;

}  // namespace

int mem_trim_if_due() {
    if (g_freed_since_trim.load(std::memory_order_relaxed) < MEM_TRIM_AFTER_BYTES) return 0;
    return trim_unless_recent() ? 1 : 0;
}

int mem_trim_if_quiet(int64_t served, void (*give_back)(void)) {
    KyMutexLock g(g_quiet.mu);
    const bool quiet = served == g_quiet.seen;
    g_quiet.seen = served;
    if (!quiet || served == g_quiet.trimmed) return 0;
    if (served != g_quiet.given_back) {
        g_quiet.given_back = served;
        if (give_back) give_back();
    }
    if (!trim_unless_recent()) return 0;  // tried again at the next quiet pass
    g_quiet.trimmed = served;
    return 1;
}
