// Statistics counters, row-memory account and activity clock. Each of the
// last two has its own mutex and each mutex is a leaf: nothing else is
// locked or called while it is held.
//
// Counters: every thread that adds gets a shard of its own, a full set of
// counters that only that thread writes, so an add is a plain load and
// store on a line no other thread writes (every request raises two or three
// counters; one shared lock, or one shared line of atomics, made every
// connection worker queue on it). A shard's sequence number is odd while its
// thread is inside an add, so a snapshot copies each shard at a moment when
// no add is half done, and retries otherwise. When a thread ends, its shard
// is folded into the retired sums and freed, under the registry lock that
// snapshots also hold, so no addition is lost or counted twice.
#include "base/stats.h"

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <new>
#include <type_traits>

StatsAccount g_stats;
MemAccount g_mem;
ActivityClock g_activity;

namespace {

static_assert(std::is_standard_layout_v<ServerStats> && sizeof(ServerStats) % sizeof(int64_t) == 0,
              "ServerStats is an array of int64_t counters");
constexpr size_t kCounters = sizeof(ServerStats) / sizeof(int64_t);

int64_t* counter_at(ServerStats* s, size_t i) { return reinterpret_cast<int64_t*>(s) + i; }

// One thread's additions; written only by that thread.
struct alignas(64) StatsShard {
    std::atomic<uint32_t> seq{0};  // odd while an add is under way
    std::atomic<int64_t> c[kCounters] = {};
    StatsShard* next = nullptr;  // in g_shards.live; guarded by g_shards.lock
};

struct ShardRegistry {
    KyMutex lock;
    StatsShard* live GUARDED_BY(lock) = nullptr;
    // The sums of the shards of threads that have ended, and the adds of a
    // thread that could not get a shard.
    ServerStats retired GUARDED_BY(lock) = {};
};
ShardRegistry g_shards;

// Copies a shard at a moment when its thread is not inside an add.
void shard_copy(const StatsShard* s, int64_t out[kCounters]) {
    for (;;) {
        const uint32_t before = s->seq.load(std::memory_order_acquire);
        if ((before & 1u) == 0) {
            for (size_t i = 0; i < kCounters; i++) out[i] = s->c[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (s->seq.load(std::memory_order_relaxed) == before) return;
        }
        sched_yield();  // the owner was stopped inside its add
    }
}

// Owns the calling thread's shard: registers it on first use, folds it into
// the retired sums when the thread ends.
struct ShardHolder {
    StatsShard* shard = nullptr;
    bool failed = false;  // no memory for a shard: adds go to the retired sums

    StatsShard* get() {
        if (shard || failed) return shard;
        shard = new (std::nothrow) StatsShard;
        if (!shard) {
            failed = true;
            return nullptr;
        }
        KyMutexLock g(g_shards.lock);
        shard->next = g_shards.live;
        g_shards.live = shard;
        return shard;
    }

    ~ShardHolder() {
        if (!shard) return;
        KyMutexLock g(g_shards.lock);
        for (StatsShard** p = &g_shards.live; *p; p = &(*p)->next) {
            if (*p != shard) continue;
            *p = shard->next;
            break;
        }
        for (size_t i = 0; i < kCounters; i++)
            *counter_at(&g_shards.retired, i) += shard->c[i].load(std::memory_order_relaxed);
        delete shard;
        shard = nullptr;
    }
};
thread_local ShardHolder t_shard;

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

void stats_add(int64_t* counter, int64_t delta) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(counter);
    const uintptr_t base = reinterpret_cast<uintptr_t>(&g_stats.counters);
    if (at < base || at >= base + sizeof(ServerStats) || (at - base) % sizeof(int64_t) != 0) return;
    const size_t i = (at - base) / sizeof(int64_t);
    StatsShard* s = t_shard.get();
    if (!s) {
        KyMutexLock g(g_shards.lock);
        *counter_at(&g_shards.retired, i) += delta;
        return;
    }
    // Only this thread writes the shard: the odd sequence number tells a
    // snapshot to wait, the release store of the even one publishes the add.
    const uint32_t q = s->seq.load(std::memory_order_relaxed);
    s->seq.store(q + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    s->c[i].store(s->c[i].load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    s->seq.store(q + 2, std::memory_order_release);
}

void stats_snapshot(ServerStats* out) {
    if (!out) return;
    KyMutexLock g(g_shards.lock);
    ServerStats sum = g_shards.retired;
    for (const StatsShard* s = g_shards.live; s; s = s->next) {
        int64_t part[kCounters];
        shard_copy(s, part);
        for (size_t i = 0; i < kCounters; i++) *counter_at(&sum, i) += part[i];
    }
    *out = sum;
}

void mem_add(int64_t delta) {
    KyMutexLock g(g_mem.lock);
    if (delta >= 0) {
        g_mem.bytes += static_cast<uint64_t>(delta);
    } else {
        // Negate in unsigned arithmetic so INT64_MIN cannot overflow.
        uint64_t dec = 0 - static_cast<uint64_t>(delta);
        g_mem.bytes = dec > g_mem.bytes ? 0 : g_mem.bytes - dec;
    }
}

uint64_t mem_current() {
    KyMutexLock g(g_mem.lock);
    return g_mem.bytes;
}

void mark_activity() {
    int64_t now = now_seconds();
    // Every request of every connection lands here: within one second the
    // stored value is already now, so the lock is skipped (stores under the
    // lock are atomic, so this unlocked look is well defined).
    if (__atomic_load_n(&g_activity.last_activity_ts, __ATOMIC_RELAXED) == now) return;
    KyMutexLock g(g_activity.lock);
    __atomic_store_n(&g_activity.last_activity_ts, now, __ATOMIC_RELAXED);
}

int64_t seconds_since_activity() {
    int64_t now = now_seconds();
    int64_t last;
    {
        KyMutexLock g(g_activity.lock);
        last = g_activity.last_activity_ts;
    }
    if (last < 1) return 999999999;
    if (now <= last) return 0;
    return now - last;
}

void mark_auto_vacuum_run() {
    int64_t now = now_seconds();
    KyMutexLock g(g_activity.lock);
    g_activity.last_auto_vacuum_ts = now;
}

int64_t auto_vacuum_last_run_ts() {
    KyMutexLock g(g_activity.lock);
    return g_activity.last_auto_vacuum_ts;
}
