// Router-wide counters (router_stats.h), under one lock of their own that is
// never held while another is taken.
#include "base/router_stats.h"

#include "thread_annotations.h"

namespace {

KyMutex g_stats_lock;
RouterStats g_stats GUARDED_BY(g_stats_lock);

}  // namespace

void stats_add(int counter, int64_t delta) {
    if (counter < 0 || counter >= STAT_COUNT) return;
    KyMutexLock g(g_stats_lock);
    g_stats.v[counter] += delta;
}

RouterStats stats_snapshot() {
    KyMutexLock g(g_stats_lock);
    return g_stats;
}
